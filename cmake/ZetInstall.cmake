# What `cmake --install BUILD [--prefix P]` puts on a machine, as a packager installs it (DESTDIR
# is honoured throughout; the fixed load paths lie below ZET_PATH_ROOT, which is empty in a
# packager's build):
#   <libdir>/libZETP11.so.3.1, its soname link libZETP11.so.3 and the link libZETP11.so;
#   <root>/usr/lib/x64-korvel/libZETP11.so and <root>/usr/lib/libZETP11.so, links to the soname
#     link: where the PIN tool and its administrator-card service load the library;
#   <includedir>/zet/zet_talk.h and nimba_card.h, the C headers of the exported reader and
#     card-command functions, and <libdir>/pkgconfig/zetp11.pc;
#   <ZET_P11KIT_MODULE_DIR>/zetp11.module, which registers the library with p11-kit;
#   <libdir>/libzetPinDialog.so.1.0.0 with its soname link, the link libZetPinDialog.so there and
#     at <root>/usr/local/lib/ (the name libZETP11 loads the dialogs by), and
#     <root>/usr/lib/x86-korvel/libzetPinDialog.so (the PIN tool's);
#   <bindir>/CalvorantRUVOdaz and <bindir>/ifdenrol, their manual pages in <mandir>/man1.
# Every path is installed once: where the prefix makes two names one (the dialog link of the
# default prefix /usr/local/lib is also the fixed one), the second is left out, so the build's
# install_manifest.txt lists each path once and `xargs rm < install_manifest.txt` removes it all.
# No translation file is installed: none exists yet. Nothing of the tests is installed.
include(GNUInstallDirs)
set(_zet_install_script "${CMAKE_CURRENT_LIST_DIR}/ZetInstallLinks.cmake")

# p11-kit's folder of module files, as p11-kit itself reports it; relative paths lie below the
# prefix.
set(_zet_p11kit_default "${CMAKE_INSTALL_DATADIR}/p11-kit/modules")
find_program(ZET_PKG_CONFIG pkg-config)
if(ZET_PKG_CONFIG)
  execute_process(COMMAND ${ZET_PKG_CONFIG} --variable=p11_module_configs p11-kit-1
                  OUTPUT_VARIABLE _zet_p11kit_dir OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE _zet_p11kit_rc)
  if(_zet_p11kit_rc EQUAL 0 AND NOT _zet_p11kit_dir STREQUAL "")
    set(_zet_p11kit_default "${_zet_p11kit_dir}")
  endif()
endif()
set(ZET_P11KIT_MODULE_DIR "${_zet_p11kit_default}" CACHE STRING
    "Folder of p11-kit's module files, relative to the prefix or absolute")

# The fixed paths the deliverables load each other from (the loaders' own names).
set(ZET_TOOL_LIBZETP11_LINKS "${ZET_PATH_ROOT}/usr/lib/x64-korvel/libZETP11.so"
    "${ZET_PATH_ROOT}/usr/lib/libZETP11.so")
set(ZET_DIALOG_LOAD_LINK "${ZET_PATH_ROOT}/usr/local/lib/libZetPinDialog.so")
set(ZET_TOOL_DIALOG_LINK "${ZET_PATH_ROOT}/usr/lib/x86-korvel/libzetPinDialog.so")

# install(CODE) that makes the symbolic links LINK -> TARGET of the list "LINK>TARGET;...": each
# LINK absolute or below the prefix, each TARGET a file name or a path below the prefix.
function(zet_install_links)
  string(REPLACE ";" "|" _pairs "${ARGN}")
  install(CODE "
    set(ZET_INSTALL_LINKS \"${_pairs}\")
    include(\"${_zet_install_script}\")")
endfunction()

# The install rules of the library; called once its target exists.
function(zet_install_libzetp11)
  install(TARGETS ZETP11 LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  get_target_property(_soversion ZETP11 SOVERSION)
  get_target_property(_version ZETP11 VERSION)
  set(_soname "${CMAKE_INSTALL_LIBDIR}/libZETP11.so.${_soversion}")
  set(_links "")
  foreach(_link ${ZET_TOOL_LIBZETP11_LINKS})
    list(APPEND _links "${_link}>${_soname}")
  endforeach()
  zet_install_links(${_links})
  install(FILES ${PROJECT_SOURCE_DIR}/include/zet/zet_talk.h
                ${PROJECT_SOURCE_DIR}/include/zet/nimba_card.h
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zet)
  # The module file and the pkg-config file name the library by its full path under the prefix
  # given at install time, so they are written when installing.
  install(CODE "
    set(ZET_INSTALL_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
    set(ZET_INSTALL_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
    set(ZET_INSTALL_MODULE_DIR \"${ZET_P11KIT_MODULE_DIR}\")
    set(ZET_INSTALL_SONAME \"libZETP11.so.${_soversion}\")
    set(ZET_INSTALL_VERSION \"${_version}\")
    include(\"${CMAKE_CURRENT_FUNCTION_LIST_DIR}/ZetInstallFiles.cmake\")")
endfunction()

# The dialog library and the links it is loaded by.
function(zet_install_pindialog)
  # No libzetPinDialog.so development link: nothing links the dialogs; they are loaded by name.
  install(TARGETS zetPinDialog LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_SKIP)
  get_target_property(_soversion zetPinDialog SOVERSION)
  set(_soname "${CMAKE_INSTALL_LIBDIR}/libzetPinDialog.so.${_soversion}")
  zet_install_links("${CMAKE_INSTALL_LIBDIR}/libZetPinDialog.so>libzetPinDialog.so.${_soversion}"
                    "${ZET_DIALOG_LOAD_LINK}>${_soname}" "${ZET_TOOL_DIALOG_LINK}>${_soname}")
endfunction()
