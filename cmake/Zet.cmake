# Helpers shared by every folder of the project.

# True when folder LAYER takes part in this build (ZET_LAYERS empty = all).
function(zet_layer_enabled layer out)
  if(ZET_LAYERS STREQUAL "")
    set(${out} TRUE PARENT_SCOPE)
  elseif(layer IN_LIST ZET_LAYERS)
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

# add_subdirectory(DIR) when DIR has a CMakeLists.txt and LAYER is enabled.
function(zet_add_folder layer dir)
  zet_layer_enabled(${layer} _on)
  if(_on AND EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt")
    add_subdirectory(${dir})
  endif()
endfunction()

# A layer's static library is linked whole into libZETP11.so; it is compiled as part of the
# library, with the library's path root (below).
function(zet_register_layer target)
  set_property(GLOBAL APPEND PROPERTY ZET_P11_LAYERS ${target})
  set_property(TARGET ${target} PROPERTY ZET_LIBRARY_PATHS ON)
endfunction()

# The root of the fixed paths (ZetPaths.cpp) is compiled twice, and each program that links the
# services gets one of them:
#   zet_paths_library: ZET_PATH_ROOT, for libZETP11.so and every target that sets the property
#                      ZET_LIBRARY_PATHS (the layers do); "" by default, i.e. the machine's paths;
#   zet_paths_tests:   ZET_TEST_PATH_ROOT (a folder of the build tree), for everything else: the
#                      test programs, benchmarks and fuzz targets, which thus never touch the
#                      machine's own files, whatever the library's root is.
# zet_add_path_roots(SERVICES_TARGET ZETPATHS_SOURCE) makes both and links the right one through
# the services library.
function(zet_add_path_roots services source)
  add_library(zet_paths_library STATIC ${source})
  target_include_directories(zet_paths_library PRIVATE ${PROJECT_SOURCE_DIR}/p11)
  target_compile_definitions(zet_paths_library PRIVATE ZET_PATH_ROOT="${ZET_PATH_ROOT}")
  add_library(zet_paths_tests STATIC EXCLUDE_FROM_ALL ${source})
  target_include_directories(zet_paths_tests PRIVATE ${PROJECT_SOURCE_DIR}/p11)
  # Test code that builds paths below the root itself sees the same macro.
  target_compile_definitions(zet_paths_tests PUBLIC ZET_PATH_ROOT="${ZET_TEST_PATH_ROOT}")
  # Evaluated for the program being linked (or the library being compiled), not for the services.
  target_link_libraries(${services} INTERFACE
    "$<IF:$<BOOL:$<TARGET_PROPERTY:ZET_LIBRARY_PATHS>>,zet_paths_library,zet_paths_tests>")
endfunction()

# Generous bounds, so that a test that hangs fails instead of stalling ctest. The
# ThreadSanitizer build's code runs several times slower (a Qt window test that takes 0.3 s in
# the sanitizer build took 60 to 120 s there beside other work): its unit tests get longer.
set(ZET_UNIT_TIMEOUT 120)
if(ZET_TSAN)
  set(ZET_UNIT_TIMEOUT 300)
endif()
set(ZET_BENCH_TIMEOUT 300)

# CTest's timeout kills a test without a trace. zet_test_deadlines() gives every test of the
# calling folder that has a TIMEOUT an earlier deadline of its own, ZET_BENCH_DEADLINE in its
# environment (the TIMEOUT less an eighth of it, at least 20 s less): the card bench's watchdog
# (tests/cardsim/bench.sh) then prints every thread's stack of the hung processes and stops them
# while CTest still waits. Called anywhere in a folder (zet_add_gtest calls it), it runs once at
# the folder's end, over every test the folder added.
function(zet_test_deadlines)
  get_property(_deferred DIRECTORY PROPERTY ZET_TEST_DEADLINES)
  if(NOT _deferred)
    set_property(DIRECTORY PROPERTY ZET_TEST_DEADLINES ON)
    cmake_language(DEFER CALL _zet_apply_test_deadlines)
  endif()
endfunction()

function(_zet_apply_test_deadlines)
  get_property(_tests DIRECTORY PROPERTY TESTS)
  foreach(_test ${_tests})
    get_test_property(${_test} TIMEOUT _timeout)
    if(NOT _timeout MATCHES "^[0-9]+$")
      continue()
    endif()
    math(EXPR _margin "${_timeout} / 8")
    if(_margin LESS 20)
      set(_margin 20)
    endif()
    math(EXPR _deadline "${_timeout} - ${_margin}")
    if(_deadline GREATER 0)
      set_property(TEST ${_test} APPEND PROPERTY ENVIRONMENT "ZET_BENCH_DEADLINE=${_deadline}")
    endif()
  endforeach()
endfunction()

# zet_add_skipped_tests(REASON NAME ...): tests that cannot run in this build, registered so that
# CTest lists them as skipped with REASON in their output.
function(zet_add_skipped_tests reason)
  foreach(_name ${ARGN})
    add_test(NAME ${_name} COMMAND sh -c "echo \"$0\"; exit 77" "${_name}: skipped: ${reason}")
    set_tests_properties(${_name} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT ${ZET_UNIT_TIMEOUT})
  endforeach()
endfunction()

# Why tests that load libZETP11.so itself do not run when the library keeps the machine's paths.
set(ZET_SYSTEM_PATHS_SKIP
    "libZETP11 of this build uses the machine's own /tmp, /etc and /usr/local/lib (ZET_PATH_ROOT is empty); configure with -DZET_PATH_ROOT=<build>/root, as ./run.sh does, to run it")

# zet_add_gtest(NAME SOURCES a.cpp ... [LIBS lib ...] [LABELS label ...] [ENVIRONMENT VAR=value ...]
#               [TIMEOUT seconds])
# Every case gets a CTest timeout: TIMEOUT, else ZET_BENCH_TIMEOUT for the labels bench and
# bench_inner, else ZET_UNIT_TIMEOUT. A program that links libZETP11 (LIBS ZETP11) uses the
# library's own paths; where those are the machine's (ZET_PATH_ROOT empty) it is listed as skipped.
function(zet_add_gtest name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;LIBS;LABELS;ENVIRONMENT" ${ARGN})
  zet_test_deadlines()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest_main GTest::gmock Threads::Threads)
  set(_labels unit)
  if(A_LABELS)
    set(_labels ${A_LABELS})
  endif()
  set(_timeout ${ZET_UNIT_TIMEOUT})
  if("bench" IN_LIST _labels OR "bench_inner" IN_LIST _labels)
    set(_timeout ${ZET_BENCH_TIMEOUT})
  endif()
  if(A_TIMEOUT)
    set(_timeout ${A_TIMEOUT})
  endif()
  if("ZETP11" IN_LIST A_LIBS AND ZET_PATH_ROOT STREQUAL "")
    zet_add_skipped_tests("${ZET_SYSTEM_PATHS_SKIP}" ${name})
    set_tests_properties(${name} PROPERTIES LABELS "${_labels}")
    return()
  endif()
  set(_props LABELS "${_labels}" TIMEOUT ${_timeout})
  if(A_ENVIRONMENT)
    list(APPEND _props ENVIRONMENT "${A_ENVIRONMENT}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES ${_props})
endfunction()

# zet_add_fuzzer(NAME SOURCES a.cpp ... [LIBS lib ...]): a libFuzzer target, only in a ZET_FUZZ build.
function(zet_add_fuzzer name)
  if(NOT ZET_FUZZ)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${A_LIBS})
endfunction()

if(ZET_FUZZ)
  # Every object of a fuzz build carries the fuzzer's coverage instrumentation.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

find_package(Threads REQUIRED)
