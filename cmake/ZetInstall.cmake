# What `cmake --install BUILD [--prefix P]` puts on a machine, as a packager installs it (DESTDIR
# is honoured throughout):
#   <libdir>/libZETP11.so.3.1, its soname link libZETP11.so.3 and the link libZETP11.so;
#   ZET_PINTOOL_LIBZETP11 + ".so", a link to the soname link: the PIN tool loads the library from
#     that path (its loader adds the suffix);
#   <ZET_P11KIT_MODULE_DIR>/zetp11.module, which registers the library with p11-kit.
# Nothing of the tests is installed. The settings are read at configure time by whatever builds
# on them (the PIN tool's load path, the tests of the layout).
include(GNUInstallDirs)
set(_zet_install_script "${CMAKE_CURRENT_LIST_DIR}/ZetInstallLinks.cmake")

set(ZET_PINTOOL_LIBZETP11 "/usr/lib/x64-korvel/libZETP11" CACHE STRING
    "Where the PIN tool loads libZETP11 from, without the .so suffix (install links it there)")
set(ZET_P11KIT_MODULE_DIR "${CMAKE_INSTALL_DATADIR}/p11-kit/modules" CACHE STRING
    "Folder of p11-kit's module files, relative to the prefix or absolute")

# The install rules of the library; called once its target exists.
function(zet_install_libzetp11)
  install(TARGETS ZETP11 LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  # The link and the module file name the library by its full path under the prefix given at
  # install time, so they are made when installing.
  get_target_property(_soversion ZETP11 SOVERSION)
  install(CODE "
    set(ZET_INSTALL_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
    set(ZET_INSTALL_MODULE_DIR \"${ZET_P11KIT_MODULE_DIR}\")
    set(ZET_INSTALL_PINTOOL_PATH \"${ZET_PINTOOL_LIBZETP11}\")
    set(ZET_INSTALL_SONAME \"libZETP11.so.${_soversion}\")
    include(\"${_zet_install_script}\")")
endfunction()
