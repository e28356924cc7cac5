# `cmake --install <build folder>` lays out a per-user installation that can update itself:
#
#   <prefix>/lib/brastow-downloader/
#       quillo-desktop
#       quillo-native-host
#       extension/            the browser extension, unpacked
#       icons/hicolor/        the program's icon, which its windows and tray show
#       .quillo-install       marks the folder as an installation (the updater replaces only
#                             folders that carry it)
#   <prefix>/share/applications/app.quillo.desktop.desktop
#                             the entry of the desktop's application menu
#   <prefix>/share/icons/hicolor/<size>/apps/app.quillo.desktop.png (and scalable/ .svg)
#                             the icon that the menu entry names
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

# quillo_beside_programs(<target> <source folder> <name> <programs> <depends> <places var>)
#
# The build tree has a folder of the installation beside each built program too, so that a
# program run from the build finds it where an installed one does: the target copies
# <source folder> to <program's folder>/<name> whenever a file of <depends> changes, and the
# folders it fills go into <places var>.
function(quillo_beside_programs target source name programs depends places_var)
  set(copies "")
  set(places "")
  foreach(program ${programs})
    if(TARGET ${program})
      list(APPEND copies COMMAND ${CMAKE_COMMAND} -E copy_directory
           "${source}" "$<TARGET_FILE_DIR:${program}>/${name}")
      list(APPEND places "$<TARGET_FILE_DIR:${program}>")
    endif()
  endforeach()
  set(${places_var} "${places}" PARENT_SCOPE)
  if(copies)
    set(stamp "${PROJECT_BINARY_DIR}/CMakeFiles/${target}.stamp")
    add_custom_command(OUTPUT "${stamp}" ${copies}
                       COMMAND ${CMAKE_COMMAND} -E touch "${stamp}"
                       DEPENDS ${depends}
                       COMMENT "Placing ${name}/ beside the programs")
    add_custom_target(${target} ALL DEPENDS "${stamp}")
  endif()
endfunction()

if(IS_DIRECTORY "${QUILLO_EXTENSION_SOURCE}")
  install(DIRECTORY "${QUILLO_EXTENSION_SOURCE}/" DESTINATION "${QUILLO_PROGRAM_FOLDER}/extension")
  file(GLOB_RECURSE extension_files CONFIGURE_DEPENDS "${QUILLO_EXTENSION_SOURCE}/*")
  quillo_beside_programs(extension_folder "${QUILLO_EXTENSION_SOURCE}" extension
                         "quillo-desktop;quillo-native-host" "${extension_files}" extension_places)
  if(extension_places)
    add_test(NAME extension_folder
             COMMAND ${CMAKE_COMMAND} "-DPLACES=${extension_places}"
                     "-DBUILD=${PROJECT_BINARY_DIR}"
                     "-DPREFIX=${PROJECT_BINARY_DIR}/extension-install-check"
                     -P "${PROJECT_SOURCE_DIR}/cmake/check_extension_folder.cmake")
    # Each install writes the build tree's install_manifest.txt.
    set_tests_properties(extension_folder PROPERTIES LABELS unit RESOURCE_LOCK build_install)
    # It installs the programs, so a build of the unit tests alone builds them too.
    quillo_unit_test_target(extension_folder quillo-desktop quillo-native-host)
  endif()
endif()

# The program's icon (rendered by desktop/config) beside each built program, where the running
# program reads it, as it does in the program folder of an installation; and in the user's icon
# theme with the menu entry. The entry is written for the program at its installed place (the
# prefix can be changed when installing).
get_property(icon_folder GLOBAL PROPERTY QUILLO_ICON_FOLDER)
get_property(icon_files GLOBAL PROPERTY QUILLO_ICON_FILES)
get_property(icon_svg GLOBAL PROPERTY QUILLO_ICON_SVG)
if(icon_folder AND TARGET quillo-desktop)
  quillo_beside_programs(program_icon_folder "${icon_folder}" icons
                         "quillo-desktop;quillo-desktop-automated" "${icon_files}" icon_places)
  add_dependencies(program_icon_folder program_icons)

  install(DIRECTORY "${icon_folder}/hicolor" DESTINATION "${QUILLO_PROGRAM_FOLDER}/icons")
  install(DIRECTORY "${icon_folder}/hicolor" DESTINATION share/icons)
  install(FILES "${icon_svg}" DESTINATION share/icons/hicolor/scalable/apps)
  install(CODE "
    execute_process(
      COMMAND \"$<TARGET_FILE:quillo_menu_entry>\"
              \"\${CMAKE_INSTALL_PREFIX}/${QUILLO_PROGRAM_FOLDER}/quillo-desktop\"
              \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/share/applications/app.quillo.desktop.desktop\"
      RESULT_VARIABLE written)
    if(NOT written EQUAL 0)
      message(FATAL_ERROR \"cannot write the menu entry\")
    endif()
  ")

  # The installed entry as the desktop's own checker reads it, and the icon in every place.
  find_program(QUILLO_DESKTOP_FILE_VALIDATE desktop-file-validate)
  add_test(NAME launcher_install
           COMMAND ${CMAKE_COMMAND} "-DPLACES=${icon_places}"
                   "-DBUILD=${PROJECT_BINARY_DIR}"
                   "-DPREFIX=${PROJECT_BINARY_DIR}/launcher install check"
                   "-DVALIDATE=${QUILLO_DESKTOP_FILE_VALIDATE}"
                   -P "${PROJECT_SOURCE_DIR}/cmake/check_launcher.cmake")
  set_tests_properties(launcher_install PROPERTIES LABELS unit RESOURCE_LOCK build_install)
  # It installs the programs, so a build of the unit tests alone builds them too.
  quillo_unit_test_target(quillo-desktop quillo-native-host quillo_menu_entry program_icon_folder)
endif()

install(CODE "
  file(WRITE \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${QUILLO_PROGRAM_FOLDER}/.quillo-install\"
       \"Brastow Downloader: a per-user installation that updates itself.\\n\")
")
