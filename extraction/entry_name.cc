#include "extraction/entry_name.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

#include "platform/code_page.h"
#include "platform/digits.h"
#include "platform/error.h"
#include "platform/text.h"

namespace ml {

namespace {

bool IsNameSeparator(char c) { return c == '\\' || c == '/'; }

// Calls part for each part between separators, empty ones included; stops at the first reason.
template <typename Visit>
std::optional<std::string> EachPart(std::string_view name, const Visit& part) {
  while (true) {
    std::size_t length = 0;
    while (length < name.size() && !IsNameSeparator(name[length])) ++length;
    const bool last = length == name.size();
    if (auto reason = part(name.substr(0, length), last)) return reason;
    if (last) return std::nullopt;
    name.remove_prefix(length + 1);
  }
}

std::string AsciiUpper(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return upper;
}

void AppendAsciiLower(std::string& to, std::string_view text) {
  const std::size_t from = to.size();
  to += text;
  for (std::size_t i = from; i < to.size(); ++i) to[i] = AsciiLower(to[i]);
}

bool AllDigits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Windows opens the device for such a name in any folder, whatever follows its first dot
// ("NUL.txt") and with spaces before it ("NUL .txt").
bool IsDeviceName(std::string_view part) {
  std::string_view name = part.substr(0, part.find('.'));
  while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
  // From "CON" to "CONOUT$" and "COM" with a superscript digit in UTF-8.
  if (name.size() < 3 || name.size() > 7) return false;
  const std::string stem = AsciiUpper(name);
  static constexpr std::array<std::string_view, 6> kDevices = {"CON", "PRN",    "AUX",
                                                               "NUL", "CONIN$", "CONOUT$"};
  if (std::find(kDevices.begin(), kDevices.end(), stem) != kDevices.end()) return true;
  const std::string_view family = std::string_view(stem).substr(0, 3);
  if (family != "COM" && family != "LPT") return false;
  // A digit; a superscript digit as its one byte in code page 1252, or as UTF-8 where that is
  // the code page; any other byte from 0x80 up stands for a superscript digit in some code page.
  const std::string_view number = std::string_view(stem).substr(3);
  if (number.size() == 1) {
    const auto byte = static_cast<unsigned char>(number[0]);
    return (byte >= '0' && byte <= '9') || byte >= 0x80;
  }
  return number == "\xC2\xB9" || number == "\xC2\xB2" || number == "\xC2\xB3";
}

// The shape Windows gives the short alias of a long name ("MODULE~1.EXE"): such a part can
// name a file already there under another long name.
bool IsShortAliasShape(std::string_view part) {
  const std::size_t dot = part.find('.');
  const std::string_view base = part.substr(0, dot);
  if (dot != std::string_view::npos) {
    const std::string_view extension = part.substr(dot + 1);
    if (extension.size() > 3 || extension.find('.') != std::string_view::npos) return false;
  }
  const std::size_t tilde = base.find('~');
  if (base.size() > 8 || tilde == std::string_view::npos || tilde < 1 || tilde > 6) return false;
  const std::string_view number = base.substr(tilde + 1);
  return !number.empty() && AllDigits(number);
}

// Text from a name for a message: a part of a name in a code page that takes two bytes for
// some characters may end between them, and is then shown as it stands.
std::string Quoted(std::string_view stored) {
  std::string text(stored);
  try {
    text = AnsiToUtf8(text);
  } catch (const Failure&) {
  }
  return Concat({"'", text, "'"});
}

// Windows refuses these in a name.
bool IsRefusedCharacter(char c) {
  switch (c) {
    case '<':
    case '>':
    case '"':
    case '|':
    case '?':
    case '*':
      return true;
    default:
      return false;
  }
}

std::optional<std::string> UnsafePartReason(std::string_view part) {
  for (const char c : part) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 1 && byte <= 31) {
      return Concat({"the name holds the control character 0x",
                     HexDigits(byte, 2, "0123456789ABCDEF"),
                     ", which Windows does not allow in a name"});
    }
    if (IsRefusedCharacter(c)) {
      return Concat({Quoted(part), " holds '", std::string_view(&c, 1),
                     "', which Windows does not allow in a name"});
    }
  }
  if (part.back() == '.' || part.back() == ' ') {
    return Quoted(part) + " ends in a dot or a space, which Windows drops from a name";
  }
  if (IsDeviceName(part)) return Quoted(part) + " is the name of a device on Windows";
  if (IsShortAliasShape(part)) {
    return Quoted(part) + " has the shape of a short alias, which can name another file on Windows";
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> NameLeavesFolderReason(const std::string& name) {
  if (name.empty()) return "the name is empty";
  if (IsNameSeparator(name.front())) return "the name is an absolute path";
  if (name.find(':') != std::string::npos) return "the name holds ':' (a drive or a stream)";
  if (name.find('\0') != std::string::npos) return "the name holds a NUL byte";
  return EachPart(name, [](std::string_view part, bool) -> std::optional<std::string> {
    if (part == "..") return "the name climbs out of the folder with '..'";
    return std::nullopt;
  });
}

std::optional<std::string> UnsafeEntryNameReason(const std::string& stored) {
  if (auto reason = NameLeavesFolderReason(stored)) return reason;
  return EachPart(stored, [](std::string_view part, bool last) -> std::optional<std::string> {
    if (last && (part.empty() || part == ".")) return "the name ends without a file name";
    if (part.empty() || part == ".") return std::nullopt;
    return UnsafePartReason(part);
  });
}

std::optional<std::string> EntryNames::Add(const std::string& stored) {
  if (auto reason = UnsafeEntryNameReason(stored)) return reason;
  // The name and each folder along it are the prefixes of spelling that end a part; folded is
  // spelling with its ASCII letters in lower case, so the two prefixes have one length.
  std::string spelling;
  std::string folded;
  unseen_.clear();
  auto clash = EachPart(stored, [&](std::string_view part, bool) -> std::optional<std::string> {
    if (part.empty() || part == ".") return std::nullopt;
    if (!spelling.empty()) {
      spelling += '/';
      folded += '/';
    }
    spelling += part;
    AppendAsciiLower(folded, part);
    const auto seen = spellings_.find(folded);
    if (seen == spellings_.end()) {
      unseen_.push_back(folded.size());
    } else if (seen->second != spelling) {
      return Concat({Quoted(spelling), " and ", Quoted(seen->second),
                     " differ only in letter case, and Windows takes them for one"});
    }
    return std::nullopt;
  });
  if (clash) return clash;
  for (const std::size_t length : unseen_) {
    spellings_.emplace(folded.substr(0, length), spelling.substr(0, length));
  }
  return std::nullopt;
}

std::vector<std::string> EntryNameParts(const std::string& name) {
  std::vector<std::string> parts;
  const auto separators =
      std::count_if(name.begin(), name.end(), [](char c) { return IsNameSeparator(c); });
  parts.reserve(1 + static_cast<std::size_t>(separators));
  EachPart(name, [&](std::string_view part, bool) -> std::optional<std::string> {
    if (!part.empty() && part != ".") parts.emplace_back(part);
    return std::nullopt;
  });
  return parts;
}

}  // namespace ml
