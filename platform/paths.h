// Paths as UTF-8 text: composed with the platform's separator, taken apart at either one.
#pragma once

#include <string>

namespace ml {

// The platform's own separator ('\' on Windows, '/' elsewhere), defined by its file code.
extern const char kSeparator;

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

// Where the file name at the end of path starts: behind its last separator (0 when it has none).
inline std::string::size_type FileNameStart(const std::string& path) {
  std::string::size_type at = path.size();
  while (at > 0 && !IsSeparator(path[at - 1])) --at;
  return at;
}

// The file name at the end of path, without its folder.
inline std::string FileName(const std::string& path) { return path.substr(FileNameStart(path)); }

// A file name without its extension (from its last dot on); a name whose only dot leads it
// ("." and ".." too) is all stem.
inline std::string FileNameStem(const std::string& name) {
  if (name == "..") return name;
  const std::string::size_type dot = name.rfind('.');
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

}  // namespace ml
