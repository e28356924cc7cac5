# Run by CTest: the program's icon is beside every built program (PLACES), and an installation
# made from the build tree (BUILD) into PREFIX (a folder with a space in its name) has it in its
# program folder and in the icon theme, with a menu entry that desktop-file-validate (VALIDATE)
# accepts and that starts the installed program.
set(name app.quillo.desktop)
set(sizes 32 128 256)

# The width and height of a PNG file, from its header.
function(png_size file out)
  file(READ "${file}" header OFFSET 0 LIMIT 24 HEX)
  string(SUBSTRING "${header}" 0 16 signature)
  if(NOT signature STREQUAL "89504e470d0a1a0a")
    message(FATAL_ERROR "${file} is not a PNG file")
  endif()
  string(SUBSTRING "${header}" 32 8 width)
  string(SUBSTRING "${header}" 40 8 height)
  math(EXPR width "0x${width}")
  math(EXPR height "0x${height}")
  set(${out} "${width}x${height}" PARENT_SCOPE)
endfunction()

function(check_icons folder)
  foreach(size ${sizes})
    set(png "${folder}/hicolor/${size}x${size}/apps/${name}.png")
    if(NOT EXISTS "${png}")
      message(FATAL_ERROR "no icon of ${size} px: ${png}")
    endif()
    png_size("${png}" found)
    if(NOT found STREQUAL "${size}x${size}")
      message(FATAL_ERROR "${png} is ${found}, not ${size}x${size}")
    endif()
  endforeach()
endfunction()

foreach(place ${PLACES})
  check_icons("${place}/icons")
endforeach()

if(NOT VALIDATE)
  message(FATAL_ERROR "desktop-file-validate is missing (Debian's desktop-file-utils): run scripts/setup")
endif()
include("${CMAKE_CURRENT_LIST_DIR}/install_for_check.cmake")
check_icons("${PREFIX}/lib/brastow-downloader/icons")
check_icons("${PREFIX}/share/icons")
if(NOT EXISTS "${PREFIX}/share/icons/hicolor/scalable/apps/${name}.svg")
  message(FATAL_ERROR "the installed icon theme has no scalable icon")
endif()

set(entry "${PREFIX}/share/applications/${name}.desktop")
if(NOT EXISTS "${entry}")
  message(FATAL_ERROR "no menu entry at ${entry}")
endif()
execute_process(COMMAND "${VALIDATE}" "${entry}" RESULT_VARIABLE valid
                OUTPUT_VARIABLE said ERROR_VARIABLE said)
if(NOT valid EQUAL 0 OR NOT said STREQUAL "")
  message(FATAL_ERROR "desktop-file-validate refuses ${entry}:\n${said}")
endif()
# Read whole: a line with ";" would be several items of a CMake list.
file(READ "${entry}" text)
foreach(wanted
        "Exec=\"${PREFIX}/lib/brastow-downloader/quillo-desktop\" %U"
        "Icon=${name}"
        "Categories=Network;FileTransfer;")
  string(FIND "\n${text}" "\n${wanted}\n" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the menu entry has no line ${wanted}:\n${text}")
  endif()
endforeach()
file(REMOVE_RECURSE "${PREFIX}")
