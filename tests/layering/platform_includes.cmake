# Lists every #include of a header from config/, backend/, updates/ or main/
# in the C++ files below SOURCE_DIR, and fails when there is one.
#   cmake -DSOURCE_DIR=<directory> -P platform_includes.cmake
if(NOT IS_DIRECTORY "${SOURCE_DIR}")
  message(FATAL_ERROR "SOURCE_DIR '${SOURCE_DIR}' is not a directory")
endif()

file(GLOB_RECURSE files "${SOURCE_DIR}/*.h" "${SOURCE_DIR}/*.hpp" "${SOURCE_DIR}/*.cpp"
                        "${SOURCE_DIR}/*.cc")
set(hits "")
foreach(file IN LISTS files)
  file(STRINGS "${file}" lines
       REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<](config|backend|updates|main)/")
  foreach(line IN LISTS lines)
    file(RELATIVE_PATH name "${SOURCE_DIR}" "${file}")
    string(STRIP "${line}" line)
    string(APPEND hits "  ${name}: ${line}\n")
  endforeach()
endforeach()

list(LENGTH files count)
if(hits)
  message(FATAL_ERROR "The bottom layer includes headers of the layers above it:\n${hits}")
endif()
message(STATUS "${count} files, no include of config/, backend/, updates/ or main/")
