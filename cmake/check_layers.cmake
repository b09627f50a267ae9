# cmake -DSOURCE_DIR=CHECKOUT -DSTAMP=FILE -P check_layers.cmake
# Reads every preprocessor line of the product's code against the table of layers below and
# fails, naming the file and the line, on one that breaks it; touches STAMP when all hold.
# SOURCE_DIR may be any folder laid out like the checkout (the tests give it fixtures).
#
# What each folder may use:
# - "..." includes from its own folder and the folders the table puts below it;
# - outside platform/, which alone knows the operating system: <...> includes of the C++
#   standard library and of the libraries the table grants that folder, no header of an
#   adapter (platform/posix/, platform/win32/), and conditions (#if, #ifdef, ...) on the
#   project's own ML_ switches, NDEBUG and the language's feature macros only. So no system
#   header and no test of the system can reach the core, whatever its name.
cmake_minimum_required(VERSION 3.25)

# FOLDER|FOLDERS IT MAY INCLUDE FROM (its own always)|ITS OWN <...> LIBRARIES (a header, or a
# folder of headers ending in /)
set(ml_layers
  "platform||"
  "extraction|platform|xxhash.h"
  "host|platform|"
  "launcher|extraction host platform|"
  "installer|extraction host platform|"
  "tools|extraction platform|CLI/")

# The C++20 standard library, the C library in its <c...> form included.
set(ml_standard_headers
  algorithm any array atomic barrier bit bitset charconv chrono codecvt compare complex
  concepts condition_variable coroutine deque exception execution filesystem format
  forward_list fstream functional future initializer_list iomanip ios iosfwd iostream istream
  iterator latch limits list locale map memory memory_resource mutex new numbers numeric
  optional ostream queue random ranges ratio regex scoped_allocator semaphore set shared_mutex
  source_location span sstream stack stdexcept stop_token streambuf string string_view
  syncstream system_error thread tuple type_traits typeindex typeinfo unordered_map
  unordered_set utility valarray variant vector version
  cassert cctype cerrno cfenv cfloat cinttypes climits clocale cmath csetjmp csignal cstdarg
  cstddef cstdint cstdio cstdlib cstring ctime cuchar cwchar cwctype)
# The names a condition outside platform/ may test.
set(ml_condition_names "^(ML_[A-Z0-9_]*|NDEBUG|__cplusplus|__cpp_[a-z0-9_]+|defined)$")

set(allowed_folders)
foreach(row IN LISTS ml_layers)
  string(REPLACE "|" ";" row "${row}")
  list(GET row 0 folder)
  list(GET row 1 below)
  list(GET row 2 libraries)
  string(REPLACE " " ";" below "${below}")
  set(allowed_${folder} ${folder} ${below})
  string(REPLACE " " ";" libraries_${folder} "${libraries}")
  list(APPEND allowed_folders ${folder})
endforeach()

set(wrong "")
foreach(folder IN LISTS allowed_folders)
  file(GLOB_RECURSE sources RELATIVE ${SOURCE_DIR}
       ${SOURCE_DIR}/${folder}/*.h ${SOURCE_DIR}/${folder}/*.cc)
  list(SORT sources)
  foreach(source IN LISTS sources)
    # One list item a line, as the compiler reads it: continued lines joined, and what a
    # CMake list would take for its own syntax (; [ ] and a \ before ;) made harmless.
    file(READ ${SOURCE_DIR}/${source} text)
    string(REGEX REPLACE "\\\\\r?\n" " " text "${text}")
    string(REPLACE "\\" "/" text "${text}")
    string(REPLACE ";" "," text "${text}")
    string(REPLACE "[" "(" text "${text}")
    string(REPLACE "]" ")" text "${text}")
    string(REGEX REPLACE "\r?\n" ";" directives "${text}")
    list(FILTER directives INCLUDE REGEX "^[ \t]*#")
    foreach(line IN LISTS directives)
      string(REGEX REPLACE "/\\*.*\\*/" " " code "${line}")
      string(REGEX REPLACE "//.*$" "" code "${code}")
      string(STRIP "${code}" shown)
      set(reason "")
      if(code MATCHES "^[ \t]*#[ \t]*include")
        if(code MATCHES "^[^\"<]*\"([^\"]*)\"")
          set(included "${CMAKE_MATCH_1}")
          string(REGEX MATCH "^[^/]+" target_folder "${included}")
          if(NOT included MATCHES "/")
            set(target_folder "")  # a file beside it
          endif()
          if(target_folder AND NOT target_folder IN_LIST allowed_${folder})
            list(JOIN allowed_${folder} " " usable)
            set(reason "${folder}/ may use ${usable}")
          elseif(NOT folder STREQUAL "platform" AND included MATCHES "^platform/(posix|win32)/")
            set(reason "the adapters' own headers are for platform/ alone")
          endif()
        elseif(code MATCHES "^[^\"<]*<([^>]*)>")
          set(included "${CMAKE_MATCH_1}")
          set(granted FALSE)
          if(folder STREQUAL "platform" OR included IN_LIST ml_standard_headers)
            set(granted TRUE)
          endif()
          foreach(library IN LISTS libraries_${folder})
            string(FIND "${included}" "${library}" at)
            if(included STREQUAL library OR (library MATCHES "/$" AND at EQUAL 0))
              set(granted TRUE)
            endif()
          endforeach()
          if(NOT granted)
            set(reason "${folder}/ includes the C++ standard library only")
            if(libraries_${folder})
              list(JOIN libraries_${folder} " " own)
              set(reason "${folder}/ includes the C++ standard library and ${own} only")
            endif()
          endif()
        elseif(NOT folder STREQUAL "platform")
          set(reason "an include must name its header")
        endif()
      elseif(NOT folder STREQUAL "platform" AND code MATCHES
             "^[ \t]*#[ \t]*(if|ifdef|ifndef|elif|elifdef|elifndef)([^A-Za-z0-9_]|$)(.*)$")
        # The names it tests, numbers (0x10L, 201703L) aside.
        string(REGEX REPLACE "(^|[^A-Za-z0-9_])[0-9][A-Za-z0-9_']*" "\\1" condition
               "${CMAKE_MATCH_3}")
        string(REGEX MATCHALL "[A-Za-z_][A-Za-z0-9_]*" names "${condition}")
        foreach(name IN LISTS names)
          if(NOT name MATCHES "${ml_condition_names}")
            set(reason "${folder}/ tests ML_ switches, NDEBUG and feature macros only, not ${name}")
            break()
          endif()
        endforeach()
      endif()
      if(reason)
        string(APPEND wrong "  ${source}: '${shown}': ${reason}\n")
      endif()
    endforeach()
  endforeach()
endforeach()

if(wrong)
  message(FATAL_ERROR "A line runs against the layers:\n${wrong}")
endif()
file(TOUCH ${STAMP})
