# Gives every folder below a staged package's root, and the root, mode 0755.
# CMake's installation makes folders with the mode that the umask of
# whoever builds leaves, and the packages carry each folder's mode: so the
# same tree would give other packages under another umask. Files keep the
# modes that the installation rules give them. Run by CPack on the staged
# files of each package, and by make_appdir.cmake on the AppDir.
function(velto_set_directory_modes root)
  file(GLOB_RECURSE entries LIST_DIRECTORIES true "${root}/*")
  foreach(entry IN LISTS entries ITEMS "${root}")
    if(IS_DIRECTORY "${entry}" AND NOT IS_SYMLINK "${entry}")
      file(CHMOD "${entry}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
           GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    endif()
  endforeach()
endfunction()

if(DEFINED CPACK_TEMPORARY_INSTALL_DIRECTORY)
  velto_set_directory_modes("${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
endif()
