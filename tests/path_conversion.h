// The tests' own way to std::filesystem paths (the programs do without it): conversions
// between the UTF-8 text the programs use and std::filesystem paths.
#pragma once

#include <filesystem>
#include <string>

namespace ml {

inline std::filesystem::path ToPath(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

inline std::string FromPath(const std::filesystem::path& path) {
  std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace ml
