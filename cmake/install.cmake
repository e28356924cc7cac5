# `cmake --install <build folder>` lays out a per-user installation that can update itself:
#
#   <prefix>/lib/brastow-downloader/
#       quillo-desktop
#       quillo-native-host
#       extension/            the browser extension, unpacked
#       .quillo-install       marks the folder as an installation (the updater replaces only
#                             folders that carry it)
#
# The prefix defaults to ~/.local, so that the installed program belongs to the user who runs
# it; `cmake --install <build folder> --prefix <folder>` puts it elsewhere. An update package
# is a tar archive of this folder's contents (names relative to it).

if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT AND DEFINED ENV{HOME})
  set(CMAKE_INSTALL_PREFIX "$ENV{HOME}/.local" CACHE PATH "Installation prefix" FORCE)
endif()

set(QUILLO_PROGRAM_FOLDER "lib/brastow-downloader")
# Where the unpacked browser extension lives in the source tree.
set(QUILLO_EXTENSION_SOURCE "${PROJECT_SOURCE_DIR}/extension" CACHE PATH
    "Folder of the unpacked browser extension")

foreach(program quillo-desktop quillo-native-host)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${QUILLO_PROGRAM_FOLDER})
  endif()
endforeach()

if(IS_DIRECTORY "${QUILLO_EXTENSION_SOURCE}")
  install(DIRECTORY "${QUILLO_EXTENSION_SOURCE}/" DESTINATION "${QUILLO_PROGRAM_FOLDER}/extension")

  # The build tree has the folder beside each built program too, so that a program run from the
  # build finds it where an installed one does.
  file(GLOB_RECURSE extension_files CONFIGURE_DEPENDS "${QUILLO_EXTENSION_SOURCE}/*")
  set(extension_copies "")
  set(extension_places "")
  foreach(program quillo-desktop quillo-native-host)
    if(TARGET ${program})
      list(APPEND extension_copies COMMAND ${CMAKE_COMMAND} -E copy_directory
           "${QUILLO_EXTENSION_SOURCE}" "$<TARGET_FILE_DIR:${program}>/extension")
      list(APPEND extension_places "$<TARGET_FILE_DIR:${program}>")
    endif()
  endforeach()
  if(extension_copies)
    set(stamp "${PROJECT_BINARY_DIR}/CMakeFiles/extension-folder.stamp")
    add_custom_command(OUTPUT "${stamp}" ${extension_copies}
                       COMMAND ${CMAKE_COMMAND} -E touch "${stamp}"
                       DEPENDS ${extension_files}
                       COMMENT "Placing the extension folder beside the programs")
    add_custom_target(extension_folder ALL DEPENDS "${stamp}")
    add_test(NAME extension_folder
             COMMAND ${CMAKE_COMMAND} "-DPLACES=${extension_places}"
                     "-DBUILD=${PROJECT_BINARY_DIR}"
                     "-DPREFIX=${PROJECT_BINARY_DIR}/extension-install-check"
                     -P "${PROJECT_SOURCE_DIR}/cmake/check_extension_folder.cmake")
    set_tests_properties(extension_folder PROPERTIES LABELS unit)
    # It installs the programs, so a build of the unit tests alone builds them too.
    quillo_unit_test_target(extension_folder quillo-desktop quillo-native-host)
  endif()
endif()

install(CODE "
  file(WRITE \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${QUILLO_PROGRAM_FOLDER}/.quillo-install\"
       \"Brastow Downloader: a per-user installation that updates itself.\\n\")
")
