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

# A layer's static library is linked whole into libZETP11.so.
function(zet_register_layer target)
  set_property(GLOBAL APPEND PROPERTY ZET_P11_LAYERS ${target})
endfunction()

# zet_add_gtest(NAME SOURCES a.cpp ... [LIBS lib ...] [LABELS label ...] [ENVIRONMENT VAR=value ...])
function(zet_add_gtest name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS;LABELS;ENVIRONMENT" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest_main GTest::gmock Threads::Threads)
  set(_labels unit)
  if(A_LABELS)
    set(_labels ${A_LABELS})
  endif()
  set(_props LABELS "${_labels}")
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
