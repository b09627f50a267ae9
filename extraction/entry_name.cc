#include "extraction/entry_name.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace ml {

namespace {

bool IsNameSeparator(char c) { return c == '\\' || c == '/'; }

// Calls part for each part between separators, empty ones included; stops at the first reason.
template <typename Visit>
std::optional<std::string> EachPart(const std::string& name, const Visit& part) {
  std::string::size_type start = 0;
  while (true) {
    const auto end = std::find_if(name.begin() + static_cast<std::ptrdiff_t>(start), name.end(),
                                  IsNameSeparator);
    const bool last = end == name.end();
    if (auto reason = part(std::string(name.begin() + static_cast<std::ptrdiff_t>(start), end),
                           last)) {
      return reason;
    }
    if (last) return std::nullopt;
    start = static_cast<std::string::size_type>(end - name.begin()) + 1;
  }
}

// Windows opens the device for such a name in any folder, whatever follows its first dot
// ("NUL.txt") and with spaces before it ("NUL .txt").
bool IsDeviceName(const std::string& part) {
  std::string stem = part.substr(0, part.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  std::transform(stem.begin(), stem.end(), stem.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  static constexpr std::array<const char*, 4> kDevices = {"CON", "PRN", "AUX", "NUL"};
  if (std::find(kDevices.begin(), kDevices.end(), stem) != kDevices.end()) return true;
  return stem.size() == 4 && (stem.rfind("COM", 0) == 0 || stem.rfind("LPT", 0) == 0) &&
         stem[3] >= '1' && stem[3] <= '9';
}

}  // namespace

std::optional<std::string> UnsafeEntryNameReason(const std::string& name) {
  if (name.empty()) return "the name is empty";
  if (IsNameSeparator(name.front())) return "the name is an absolute path";
  if (name.find(':') != std::string::npos) return "the name holds ':' (a drive or a stream)";
  if (name.find('\0') != std::string::npos) return "the name holds a NUL byte";
  return EachPart(name, [](const std::string& part, bool last) -> std::optional<std::string> {
    if (part == "..") return "the name climbs out of the folder with '..'";
    if (last && (part.empty() || part == ".")) return "the name ends without a file name";
    if (part.empty() || part == ".") return std::nullopt;
    if (part.back() == '.' || part.back() == ' ') {
      return "'" + part + "' ends in a dot or a space, which Windows drops from a name";
    }
    if (IsDeviceName(part)) return "'" + part + "' is the name of a device on Windows";
    return std::nullopt;
  });
}

std::vector<std::string> EntryNameParts(const std::string& name) {
  std::vector<std::string> parts;
  EachPart(name, [&](const std::string& part, bool) -> std::optional<std::string> {
    if (!part.empty() && part != ".") parts.push_back(part);
    return std::nullopt;
  });
  return parts;
}

}  // namespace ml
