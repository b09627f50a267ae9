#include "extraction/entry_name.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

namespace ml {

namespace {

bool IsNameSeparator(char c) { return c == '\\' || c == '/'; }

// Calls part for each part between separators, empty ones included; stops at the first reason.
template <typename Visit>
std::optional<std::string> EachPart(std::string_view name, const Visit& part) {
  while (true) {
    const auto end = std::find_if(name.begin(), name.end(), IsNameSeparator);
    const bool last = end == name.end();
    const auto length = static_cast<std::size_t>(end - name.begin());
    if (auto reason = part(name.substr(0, length), last)) return reason;
    if (last) return std::nullopt;
    name.remove_prefix(length + 1);
  }
}

// Windows opens the device for such a name in any folder, whatever follows its first dot
// ("NUL.txt") and with spaces before it ("NUL .txt").
bool IsDeviceName(std::string_view part) {
  std::string_view name = part.substr(0, part.find('.'));
  while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
  if (name.size() != 3 && name.size() != 4) return false;
  std::string stem(name);
  std::transform(stem.begin(), stem.end(), stem.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  static constexpr std::array<std::string_view, 4> kDevices = {"CON", "PRN", "AUX", "NUL"};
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
  return EachPart(name, [](std::string_view part, bool last) -> std::optional<std::string> {
    if (part == "..") return "the name climbs out of the folder with '..'";
    if (last && (part.empty() || part == ".")) return "the name ends without a file name";
    if (part.empty() || part == ".") return std::nullopt;
    if (part.back() == '.' || part.back() == ' ') {
      return "'" + std::string(part) +
             "' ends in a dot or a space, which Windows drops from a name";
    }
    if (IsDeviceName(part)) return "'" + std::string(part) + "' is the name of a device on Windows";
    return std::nullopt;
  });
}

std::vector<std::string> EntryNameParts(const std::string& name) {
  std::vector<std::string> parts;
  const auto separators = std::count_if(name.begin(), name.end(), IsNameSeparator);
  parts.reserve(1 + static_cast<std::size_t>(separators));
  EachPart(name, [&](std::string_view part, bool) -> std::optional<std::string> {
    if (!part.empty() && part != ".") parts.emplace_back(part);
    return std::nullopt;
  });
  return parts;
}

}  // namespace ml
