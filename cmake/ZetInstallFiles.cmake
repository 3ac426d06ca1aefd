# Run by `cmake --install` (cmake/ZetInstall.cmake sets the ZET_INSTALL_* values): p11-kit's module
# file and the pkg-config file of the C headers. Both name the library's installed paths under the
# prefix of this install; DESTDIR only says where the tree is staged.
function(zet_install_full_path out dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_INSTALL_PREFIX}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

zet_install_full_path(_zet_libdir "${ZET_INSTALL_LIBDIR}")
zet_install_full_path(_zet_includedir "${ZET_INSTALL_INCLUDEDIR}")
zet_install_full_path(_zet_moduledir "${ZET_INSTALL_MODULE_DIR}")

set(_zet_module "$ENV{DESTDIR}${_zet_moduledir}/zetp11.module")
file(MAKE_DIRECTORY "$ENV{DESTDIR}${_zet_moduledir}")
message(STATUS "Installing: ${_zet_module}")
file(WRITE "${_zet_module}" "# libZETP11: NIMBA cards in PC/SC readers as PKCS#11 tokens\n"
                            "module: ${_zet_libdir}/${ZET_INSTALL_SONAME}\n")
# The manifest names installed paths, as CMake's own entries do: without DESTDIR.
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${_zet_moduledir}/zetp11.module")

set(_zet_pc "$ENV{DESTDIR}${_zet_libdir}/pkgconfig/zetp11.pc")
file(MAKE_DIRECTORY "$ENV{DESTDIR}${_zet_libdir}/pkgconfig")
message(STATUS "Installing: ${_zet_pc}")
file(WRITE "${_zet_pc}" "libdir=${_zet_libdir}\n"
                        "includedir=${_zet_includedir}\n"
                        "\n"
                        "Name: zetp11\n"
                        "Description: libZETP11's reader and NIMBA card-command functions\n"
                        "Version: ${ZET_INSTALL_VERSION}\n"
                        "Libs: -L\${libdir} -lZETP11\n"
                        "Cflags: -I\${includedir}\n")
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${_zet_libdir}/pkgconfig/zetp11.pc")
