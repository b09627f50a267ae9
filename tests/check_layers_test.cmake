# cmake -DCHECK=cmake/check_layers.cmake -DWORK=FOLDER -P check_layers_test.cmake
# Runs the layer check over one-line fixtures, each alone in a checkout of its own under WORK,
# and holds it to each row: the line refused, naming its file and the line, or let through.
cmake_minimum_required(VERSION 3.25)

# FILE|LINE|VERDICT
set(rows
  # The operating system stays in platform/, whatever form it comes in.
  "launcher/a.cc|#include <windows.h>|refused"
  "launcher/a.cc|#include <Windows.h>|refused"
  "host/a.h|#include <shellapi.h>|refused"
  "extraction/a.cc|#include <unistd.h>|refused"
  "extraction/a.cc|#  include <fcntl.h>|refused"
  "launcher/a.cc|#include <sys/stat.h>|refused"
  "host/a.cc|#include <linux/openat2.h>|refused"
  "launcher/a.cc|#include <dirent.h>|refused"
  "launcher/a.cc|#include <signal.h>|refused"
  "installer/a.cc|#include <unistd.h>|refused"
  "tools/a.cc|#include <sys/types.h>|refused"
  "launcher/a.cc|#ifdef _WIN32|refused"
  "launcher/a.cc|#ifndef __linux__|refused"
  "host/a.cc|#if defined(ML_X) && !defined(__APPLE__)|refused"
  "extraction/a.cc|#if _MSC_VER >= 1900|refused"
  "launcher/a.cc|#elif __has_include(<unistd.h>)|refused"
  "launcher/a.cc|#include \"platform/posix/reg_file.h\"|refused"
  "installer/a.cc|#include \"platform/win32/win32.h\"|refused"
  "launcher/a.cc|#include PLATFORM_HEADER|refused"
  "launcher/a.cc|#if ML_FUZZ && \\\n    defined(_WIN32)|refused"
  # Libraries where their layer is given them, and nowhere else.
  "extraction/a.cc|#include <xxhash.h>|allowed"
  "launcher/a.cc|#include <xxhash.h>|refused"
  "tools/a.cc|#include <CLI/CLI.hpp>|allowed"
  "extraction/a.cc|#include <CLI/CLI.hpp>|refused"
  # The layers themselves.
  "platform/a.cc|#include \"host/host_folder.h\"|refused"
  "host/a.cc|#include \"extraction/payload.h\"|refused"
  "tools/a.cc|#include \"launcher/launcher.h\"|refused"
  "launcher/a.cc|#include \"extraction/payload.h\"|allowed"
  "launcher/a.cc|#include \"platform/file.h\"|allowed"
  "launcher/a.cc|#include \"a.h\"|allowed"
  # What the core may do.
  "launcher/a.cc|#include <vector>|allowed"
  "host/a.cc|#include <cstdint>|allowed"
  "launcher/a.cc|#if ML_FUZZ  // never on _WIN32|allowed"
  "launcher/a.cc|#ifndef NDEBUG|allowed"
  "extraction/a.cc|#if __cplusplus >= 202002L|allowed"
  "extraction/a.cc|#if defined(__cpp_lib_span)|allowed"
  "launcher/a.cc|#pragma once|allowed"
  # The adapters know the system.
  "platform/posix/a.cc|#include <unistd.h>|allowed"
  "platform/win32/a.cc|#include <windows.h>|allowed"
  "platform/a.cc|#ifdef _WIN32|allowed"
  "platform/a.cc|#include \"platform/posix/reg_file.h\"|allowed")

set(failed "")
set(index 0)
foreach(row IN LISTS rows)
  math(EXPR index "${index} + 1")
  string(REPLACE "|" ";" row "${row}")
  list(GET row 0 file)
  list(GET row 1 line)
  list(GET row 2 verdict)
  set(checkout ${WORK}/${index})
  file(REMOVE_RECURSE ${checkout})
  file(WRITE ${checkout}/${file} "${line}\n")
  string(REPLACE "\\\n" " " line "${line}")  # the check shows a continued line joined
  execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${checkout} -DSTAMP=${checkout}/stamp
                          -P ${CHECK}
                  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  string(FIND "${output}" "${file}: '${line}'" named)
  if(verdict STREQUAL "refused" AND (result EQUAL 0 OR named EQUAL -1 OR EXISTS ${checkout}/stamp))
    string(APPEND failed "  ${file}: '${line}' was not refused by name:\n${output}\n")
  elseif(verdict STREQUAL "allowed" AND (NOT result EQUAL 0 OR NOT EXISTS ${checkout}/stamp))
    string(APPEND failed "  ${file}: '${line}' was refused:\n${output}\n")
  endif()
endforeach()

if(failed)
  message(FATAL_ERROR "The layer check judged wrongly:\n${failed}")
endif()
