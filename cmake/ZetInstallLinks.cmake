# Run by `cmake --install` (cmake/ZetInstall.cmake sets the ZET_INSTALL_* values): the PIN tool's
# link to libZETP11 and p11-kit's module file. Both name the soname link under the prefix of this
# install; DESTDIR only says where the tree is staged.

function(zet_install_full_path out dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_INSTALL_PREFIX}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

zet_install_full_path(_zet_libdir "${ZET_INSTALL_LIBDIR}")
zet_install_full_path(_zet_moduledir "${ZET_INSTALL_MODULE_DIR}")
set(_zet_library "${_zet_libdir}/${ZET_INSTALL_SONAME}")

if(NOT ZET_INSTALL_PINTOOL_PATH STREQUAL "")
  set(_zet_link "$ENV{DESTDIR}${ZET_INSTALL_PINTOOL_PATH}.so")
  get_filename_component(_zet_linkdir "${_zet_link}" DIRECTORY)
  file(MAKE_DIRECTORY "${_zet_linkdir}")
  message(STATUS "Installing: ${_zet_link} -> ${_zet_library}")
  file(CREATE_LINK "${_zet_library}" "${_zet_link}" SYMBOLIC)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${_zet_link}")
endif()

set(_zet_module "$ENV{DESTDIR}${_zet_moduledir}/zetp11.module")
file(MAKE_DIRECTORY "$ENV{DESTDIR}${_zet_moduledir}")
message(STATUS "Installing: ${_zet_module}")
file(WRITE "${_zet_module}"
     "# libZETP11: NIMBA cards in PC/SC readers as PKCS#11 tokens\nmodule: ${_zet_library}\n")
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${_zet_module}")
