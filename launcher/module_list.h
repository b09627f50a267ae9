// The module files beside the launcher, chosen by the last three characters of their names.
#pragma once

#include <string>
#include <vector>

namespace ml {

inline constexpr char kModuleSuffixes[] = "bbl;dct;cmt;dev;brp";

// The plain names of the files (not folders) in dirPath whose last three characters equal
// one of the ";"-separated suffixes, in the order the file system gives them. An empty
// suffix list takes every file. A folder that is not there lists nothing.
std::vector<std::string> ListFilesBySuffix(const std::string& dirPath,
                                           const std::string& suffixList);

}  // namespace ml
