# Run by CPack after it has made each package: the members of a Debian
# package get one mode, whatever the umask of whoever builds
# (deb_member_modes.py).
if(CPACK_GENERATOR STREQUAL "DEB")
  execute_process(COMMAND "${CPACK_VELTO_PYTHON}" "${CPACK_VELTO_PACKAGING_DIR}/deb_member_modes.py"
                          ${CPACK_PACKAGE_FILES}
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "could not set the modes of the members of ${CPACK_PACKAGE_FILES}")
  endif()
endif()
