# Checks one shipped POSIX program: it fits its size budgets when they are given
# (image_budget.cmake), carries no debug information or symbol table of its own, and names in
# .gnu_debuglink a debug file in DEBUG_FOLDER that was split from this very build (the same
# build ID).
#   cmake -DIMAGE=program -DREADELF=readelf -DDEBUG_FOLDER=dir [-DLARGEST=bytes]
#         [-DBASELINE=program -DOWN_LARGEST=bytes [-DBASELINES=n]] -P check_elf_image.cmake
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/image_budget.cmake)

function(readelf out)
  execute_process(COMMAND ${READELF} -W ${ARGN} OUTPUT_VARIABLE text RESULT_VARIABLE failed
                  ERROR_QUIET)
  if(failed)
    message(FATAL_ERROR "${READELF} ${ARGN} failed")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

function(build_id file out)
  readelf(notes -n ${file})
  string(REGEX MATCH "Build ID: ([0-9a-f]+)" ignored "${notes}")
  set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
endfunction()

set(problems "")

check_budget(problems)

readelf(sections -S ${IMAGE})
foreach(section .debug_info .debug_line .symtab)
  if(sections MATCHES " \\${section} ")
    string(APPEND problems "not stripped: it has a ${section} section\n")
  endif()
endforeach()

readelf(link -p .gnu_debuglink ${IMAGE})
string(REGEX MATCH "\\[ +0\\]  ([^\n]+)" ignored "${link}")
set(debug "${DEBUG_FOLDER}/${CMAKE_MATCH_1}")
if(NOT CMAKE_MATCH_1)
  string(APPEND problems "no .gnu_debuglink naming its debug file\n")
elseif(NOT EXISTS "${debug}")
  string(APPEND problems "its debug file ${debug} is not there\n")
else()
  build_id(${IMAGE} own)
  build_id(${debug} split)
  readelf(debugSections -S ${debug})
  if(NOT own OR NOT own STREQUAL split)
    string(APPEND problems "build ID '${own}', but ${debug} has '${split}'\n")
  elseif(NOT debugSections MATCHES " \\.debug_info ")
    string(APPEND problems "${debug} holds no debug information\n")
  endif()
endif()

if(problems)
  message(FATAL_ERROR "${IMAGE}:\n${problems}")
endif()
