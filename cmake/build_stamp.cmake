# Run at build time: writes OUTPUT, a header that defines VELTO_BUILD_ID as
# VERSION+ followed by the start of a SHA-256 over the build settings in
# SETTINGS and over the name and contents of every file listed in SOURCES
# (one path a line, relative to ROOT). The same tree built with the same
# settings gets the same stamp in any folder; any change to a file changes
# it. OUTPUT is left alone when the stamp is the same, so that nothing is
# compiled again for it; DONE is touched, to show the build it ran.
foreach(variable ROOT SOURCES SETTINGS VERSION OUTPUT DONE)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "build_stamp.cmake needs -D${variable}=...")
  endif()
endforeach()
file(READ "${SETTINGS}" digest_input)
file(STRINGS "${SOURCES}" files)
list(SORT files)
foreach(file IN LISTS files)
  file(SHA256 "${ROOT}/${file}" file_digest)
  string(APPEND digest_input "\n${file}\n${file_digest}")
endforeach()
string(SHA256 digest "${digest_input}")
string(SUBSTRING "${digest}" 0 16 digest)
set(header "// Made by the build from the sources and the build settings.\n")
string(APPEND header "#define VELTO_BUILD_ID \"${VERSION}+${digest}\"\n")
set(current "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" current)
endif()
if(NOT current STREQUAL header)
  file(WRITE "${OUTPUT}" "${header}")
endif()
file(TOUCH "${DONE}")
