# Checks one built Windows program: the subsystem, that it imports only DLLs that Windows
# loads from its own folder, that it carries the version block and the manifest, and that
# it fits its size budget when one is given.
#   cmake -DIMAGE=program.exe -DOBJDUMP=objdump -DSUBSYSTEM=2 -DPRODUCT_NAME=... [-DLARGEST=bytes]
#         -P check_pe_image.cmake
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/image_budget.cmake)
execute_process(COMMAND ${OBJDUMP} -p ${IMAGE} OUTPUT_VARIABLE dump RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${OBJDUMP} -p ${IMAGE} failed")
endif()

set(problems "")

string(REGEX MATCH "\nSubsystem[ \t]+0*([0-9a-fA-F]+)" ignored "${dump}")
if(NOT CMAKE_MATCH_1 STREQUAL SUBSYSTEM)
  string(APPEND problems "subsystem is '${CMAKE_MATCH_1}', expected ${SUBSYSTEM}\n")
endif()

# comctl32 as the manifest's Common Controls dependency names it, from the side-by-side store.
set(allowed kernel32.dll user32.dll gdi32.dll advapi32.dll shell32.dll msvcrt.dll comctl32.dll)
string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${dump}")
if(NOT imports)
  string(APPEND problems "no import table found\n")
endif()
foreach(line IN LISTS imports)
  string(REPLACE "DLL Name: " "" dll "${line}")
  string(STRIP "${dll}" dll)
  string(TOLOWER "${dll}" dll)
  if(NOT dll IN_LIST allowed)
    string(APPEND problems "imports ${dll}, which is not one of ${allowed}\n")
  endif()
endforeach()

# The resource directory: type 16 is the version block, type 24 the manifest.
foreach(type 10 18)
  if(NOT dump MATCHES "\n[0-9a-f]+   Entry: ID: 0x0*${type},")
    string(APPEND problems "no resource of type 0x${type}\n")
  endif()
endforeach()

file(STRINGS ${IMAGE} wide ENCODING UTF-16LE REGEX "ProductName|${PRODUCT_NAME}")
if(NOT wide MATCHES "ProductName" OR NOT wide MATCHES "${PRODUCT_NAME}")
  string(APPEND problems "version block without ProductName '${PRODUCT_NAME}'\n")
endif()
file(STRINGS ${IMAGE} manifest
     REGEX "asInvoker|supportedOS|dpiAware|longPathAware|Microsoft.Windows.Common-Controls")
foreach(part asInvoker supportedOS dpiAware longPathAware Microsoft.Windows.Common-Controls)
  if(NOT manifest MATCHES "${part}")
    string(APPEND problems "manifest without ${part}\n")
  endif()
endforeach()

check_budget(problems)

if(problems)
  message(FATAL_ERROR "${IMAGE}:\n${problems}")
endif()
