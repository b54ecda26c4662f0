# Completes an AppDir whose usr/ holds the installed shell.
file(COPY "${SOURCE_DIR}/AppRun" DESTINATION "${APPDIR}"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
file(COPY "${APPDIR}/usr/share/applications/${APP_ID}.desktop" DESTINATION "${APPDIR}")
file(COPY "${APPDIR}/usr/share/icons/hicolor/256x256/apps/${APP_ID}.png" DESTINATION "${APPDIR}")
file(CREATE_LINK "${APP_ID}.png" "${APPDIR}/.DirIcon" SYMBOLIC)
execute_process(COMMAND "${TOOL}" set appimage "${APPDIR}/usr/bin/velto-studio-desktop"
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "could not record the package type in the AppDir")
endif()
include("${SOURCE_DIR}/directory_modes.cmake")
velto_set_directory_modes("${APPDIR}")
