// General procedures of the launcher: the registry reader, the module listing and the
// process run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace ml {

// The value's text, the decimal text of a REG_DWORD, or the empty string when nothing
// usable can be read. Root keys outside the seven predefined ones are refused unopened.
std::string ReadRegistryValue(Registry& registry, std::int32_t rootKey, const std::string& subKey,
                              const std::string& valueName);

// The plain names of the files (not folders) in dirPath whose last three characters equal
// one of the ";"-separated suffixes, in the order the file system gives them. An empty
// suffix list takes every file. Nothing listed gives one empty entry at index 0; a folder
// that is not there lists nothing.
std::vector<std::string> ListFilesBySuffix(const std::string& dirPath,
                                           const std::string& suffixList);

// Starts the command line, waits for its end and returns its exit code.
std::int32_t RunAndWait(ProcessRunner& processes, const std::string& commandLine);

// The host folder: INSTALLDIR under HKLM\SOFTWARE\Lantrel as stored, else TEMP (or the
// system's temporary folder when TEMP is empty) with a separator appended.
std::string HostFolder(Registry& registry, Environment& environment);

}  // namespace ml
