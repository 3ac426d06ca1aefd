# Run by `cmake --install` (cmake/ZetInstall.cmake sets ZET_INSTALL_LINKS, "LINK>TARGET|..."): the
# symbolic links. A LINK below the prefix (relative) or absolute; a TARGET that is a bare file
# name stays relative (a link beside its file), any other names the installed path under the
# prefix of this install. DESTDIR only says where the tree is staged.
string(REPLACE "|" ";" _zet_pairs "${ZET_INSTALL_LINKS}")
foreach(_zet_pair ${_zet_pairs})
  string(REPLACE ">" ";" _zet_parts "${_zet_pair}")
  list(GET _zet_parts 0 _zet_link)
  list(GET _zet_parts 1 _zet_target)
  if(NOT IS_ABSOLUTE "${_zet_link}")
    set(_zet_link "${CMAKE_INSTALL_PREFIX}/${_zet_link}")
  endif()
  if(_zet_target MATCHES "/" AND NOT IS_ABSOLUTE "${_zet_target}")
    set(_zet_target "${CMAKE_INSTALL_PREFIX}/${_zet_target}")
  endif()
  # A path this install already made (a file or an earlier link of the same name) stays as it
  # is and is listed once: with the default prefix the dialog library's link beside it is also
  # its fixed load path.
  # (list(FIND): the install script runs without the project's policies, so no IN_LIST.)
  list(FIND CMAKE_INSTALL_MANIFEST_FILES "${_zet_link}" _zet_made)
  if(NOT _zet_made EQUAL -1)
    continue()
  endif()
  set(_zet_staged "$ENV{DESTDIR}${_zet_link}")
  get_filename_component(_zet_dir "${_zet_staged}" DIRECTORY)
  file(MAKE_DIRECTORY "${_zet_dir}")
  message(STATUS "Installing: ${_zet_staged} -> ${_zet_target}")
  file(CREATE_LINK "${_zet_target}" "${_zet_staged}" SYMBOLIC)
  # The manifest names installed paths, as CMake's own entries do: without DESTDIR.
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${_zet_link}")
endforeach()
