# Reproducible outputs: the same tree gives the same packages, whoever builds
# it, wherever, whenever. Every time written into a package is
# VELTO_SOURCE_DATE_EPOCH: the SOURCE_DATE_EPOCH of the environment when it
# is set, else the time of the last commit in a git checkout, else a fixed
# day; it is taken again at every configure.
set(velto_fixed_source_date_epoch 1797379200)  # 2026-12-16T00:00:00Z
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  if(NOT "$ENV{SOURCE_DATE_EPOCH}" MATCHES "^[0-9]+$")
    message(FATAL_ERROR "SOURCE_DATE_EPOCH must be a number of seconds, not '$ENV{SOURCE_DATE_EPOCH}'")
  endif()
  set(VELTO_SOURCE_DATE_EPOCH "$ENV{SOURCE_DATE_EPOCH}")
else()
  set(VELTO_SOURCE_DATE_EPOCH "${velto_fixed_source_date_epoch}")
  find_program(VELTO_GIT git)
  if(VELTO_GIT AND EXISTS "${PROJECT_SOURCE_DIR}/.git")
    execute_process(COMMAND "${VELTO_GIT}" log -1 --format=%ct
                    WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
                    OUTPUT_VARIABLE velto_commit_time OUTPUT_STRIP_TRAILING_WHITESPACE
                    ERROR_QUIET RESULT_VARIABLE velto_git_status TIMEOUT 30)
    if(velto_git_status EQUAL 0 AND velto_commit_time MATCHES "^[0-9]+$")
      set(VELTO_SOURCE_DATE_EPOCH "${velto_commit_time}")
    endif()
  endif()
endif()

# No build or source folder in any object: debug information, __FILE__ and
# the build ID, which is a hash of the whole linked file, would otherwise
# differ between two folders. The build folder may lie inside the source
# folder, so it comes last, which both compilers then try first. ccache with
# a base_dir hands the compiler the source folder as seen from the build
# folder, such as "..": that form is mapped too, first.
file(RELATIVE_PATH velto_source_from_build "${PROJECT_BINARY_DIR}" "${PROJECT_SOURCE_DIR}")
string(REGEX REPLACE "/$" "" velto_source_from_build "${velto_source_from_build}")
if(velto_source_from_build MATCHES "^\\.\\.(/|$)")
  add_compile_options("-ffile-prefix-map=${velto_source_from_build}=.")
endif()
add_compile_options("-ffile-prefix-map=${PROJECT_SOURCE_DIR}=."
                    "-ffile-prefix-map=${PROJECT_BINARY_DIR}=.")

# Folders that an installation makes get the usual mode, not one that
# follows the umask of whoever builds.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
