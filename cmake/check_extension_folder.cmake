# Run by CTest: the extension folder with its text file is beside every built program (PLACES)
# and in the program folder of an installation made from the build tree (BUILD) into PREFIX.
foreach(place ${PLACES})
  if(NOT EXISTS "${place}/extension/README.txt")
    message(FATAL_ERROR "no extension folder beside the program in ${place}")
  endif()
endforeach()

include("${CMAKE_CURRENT_LIST_DIR}/install_for_check.cmake")
if(NOT EXISTS "${PREFIX}/lib/brastow-downloader/extension/README.txt")
  message(FATAL_ERROR "the installation has no extension folder")
endif()
file(REMOVE_RECURSE "${PREFIX}")
