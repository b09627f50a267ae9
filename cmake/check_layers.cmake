# cmake -DSOURCE_DIR=CHECKOUT -DSTAMP=FILE -P check_layers.cmake
# Reads every #include "..." of the product's code against the table of layers below and
# fails on one that reaches a folder its own folder may not use; touches STAMP when all hold.
cmake_minimum_required(VERSION 3.25)

# FOLDER|FOLDERS IT MAY INCLUDE FROM (its own always)
set(ml_layers
  "platform|"
  "extraction|platform"
  "host|platform"
  "launcher|extraction host platform"
  "installer|extraction host platform"
  "tools|extraction platform")

set(allowed_folders)
foreach(row IN LISTS ml_layers)
  string(REPLACE "|" ";" row "${row}")
  list(GET row 0 folder)
  list(GET row 1 below)
  string(REPLACE " " ";" below "${below}")
  set(allowed_${folder} ${folder} ${below})
  list(APPEND allowed_folders ${folder})
endforeach()

set(wrong "")
foreach(folder IN LISTS allowed_folders)
  file(GLOB_RECURSE sources RELATIVE ${SOURCE_DIR}
       ${SOURCE_DIR}/${folder}/*.h ${SOURCE_DIR}/${folder}/*.cc)
  foreach(source IN LISTS sources)
    file(STRINGS ${SOURCE_DIR}/${source} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^[^\"]*\"([^\"]*)\".*$" "\\1" included "${line}")
      string(REGEX MATCH "^[^/]+" target_folder "${included}")
      if(NOT included MATCHES "/")
        set(target_folder "")  # a file beside it
      endif()
      if(target_folder AND NOT target_folder IN_LIST allowed_${folder})
        string(APPEND wrong "  ${source} includes ${included}: ${folder}/ may use "
                            "${allowed_${folder}}\n")
      endif()
    endforeach()
  endforeach()
endforeach()

if(wrong)
  message(FATAL_ERROR "An include runs against the layers:\n${wrong}")
endif()
file(TOUCH ${STAMP})
