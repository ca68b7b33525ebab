# Run by cpack once the packages are built (CPACK_POST_BUILD_SCRIPTS): the
# library's package loses the postinst and postrm that call ldconfig, which
# CPack writes for every shared library; its ldconfig trigger (the control
# file contrib/debian/triggers) runs ldconfig instead, once per dpkg run.
foreach(_deb IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(_name "${_deb}" NAME)
  if(NOT _name MATCHES "^libvorlume[0-9]+_.*\\.deb$")
    continue()
  endif()
  set(_tree "${_deb}.tree")
  file(REMOVE_RECURSE "${_tree}")
  execute_process(COMMAND dpkg-deb -R "${_deb}" "${_tree}" COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE "${_tree}/DEBIAN/postinst" "${_tree}/DEBIAN/postrm")
  execute_process(COMMAND dpkg-deb --root-owner-group -b "${_tree}" "${_deb}" OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${_tree}")
endforeach()
