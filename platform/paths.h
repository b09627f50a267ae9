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
  const bool separated = !folder.empty() && IsSeparator(folder.back());
  std::string path;
  path.reserve(folder.size() + 1 + name.size());  // one allocation: thousands are made at once
  path += folder;
  if (!separated) path += kSeparator;
  path += name;
  return path;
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

// The folder that holds what path names, without a separator at its end unless it is a root:
// "a/b/" lies in "a", "/x" in "/", "C:\x" in "C:\" on Windows, and "x" in ".".
inline std::string FolderOf(const std::string& path) {
  std::string::size_type end = path.size();
  while (end > 1 && IsSeparator(path[end - 1])) --end;
  std::string::size_type separator = end;
  while (separator > 0 && !IsSeparator(path[separator - 1])) --separator;
  if (separator == 0) return ".";
  --separator;
  const bool driveRoot = kSeparator == '\\' && separator == 2 && path[1] == ':';
  if (separator == 0 || driveRoot) return path.substr(0, separator + 1);
  return path.substr(0, separator);
}

// A file name without its extension (from its last dot on); a name whose only dot leads it
// ("." and ".." too) is all stem.
inline std::string FileNameStem(const std::string& name) {
  if (name == "..") return name;
  const std::string::size_type dot = name.rfind('.');
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

}  // namespace ml
