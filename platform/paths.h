// Conversions between the UTF-8 text used inside and std::filesystem paths.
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

inline constexpr char kSeparator = static_cast<char>(std::filesystem::path::preferred_separator);

// "/" separates on every platform, the platform's own separator besides.
inline bool IsSeparator(char c) { return c == '/' || c == kSeparator; }

// Joins a folder and a name with exactly one separator.
inline std::string JoinPath(const std::string& folder, const std::string& name) {
  if (!folder.empty() && IsSeparator(folder.back())) return folder + name;
  return folder + kSeparator + name;
}

// The folder with one separator at its end.
inline std::string WithTrailingSeparator(const std::string& folder) {
  if (!folder.empty() && IsSeparator(folder.back())) return folder;
  return folder + kSeparator;
}

}  // namespace ml
