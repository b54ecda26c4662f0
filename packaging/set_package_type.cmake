# Run by CPack on the staged files of each package: records the package's
# type in the packaged executable. The executable in the build tree keeps
# its own value.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(type deb)
elseif(CPACK_GENERATOR STREQUAL "RPM")
  set(type rpm)
else()
  message(FATAL_ERROR "no package type for the CPack generator ${CPACK_GENERATOR}")
endif()
file(GLOB_RECURSE executables "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/bin/velto-studio-desktop")
list(LENGTH executables count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "expected one staged velto-studio-desktop, found: ${executables}")
endif()
execute_process(COMMAND "${CPACK_VELTO_PACKAGE_TYPE_TOOL}" set ${type} ${executables}
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "could not record the package type in ${executables}")
endif()
