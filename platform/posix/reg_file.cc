/*
 * Turns a .reg export into an in-memory map from a root key and lower-cased path to values keyed
 * by lower-cased name. Load reads the file whole through one descriptor. Parse picks UTF-8 or
 * UTF-16LE text and splits it into lines. Parser then walks the lines once: the header, then key
 * sections and value lines, where each section line chooses the values map that the following
 * value lines fill. Read lower-cases its arguments the same way, so a lookup ignores letter case
 * as the stored names do.
 */
#include "platform/posix/reg_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/file.h"
#include "platform/posix/descriptor.h"
#include "platform/text.h"

namespace ml {
namespace {

// The first non-blank line must equal one of these once trimmed; only the version 5 header makes
// hex string values decode from UTF-16LE.
constexpr std::string_view kUnicodeHeader = "Windows Registry Editor Version 5.00";
constexpr std::string_view kAnsiHeader = "REGEDIT4";

std::string Lower(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) c = AsciiLower(c);
  return lowered;
}

// Only spaces and tabs count as blank: "  a b\t" gives "a b", and an all-blank line gives an empty
// view.
std::string_view Trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = AsciiLower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// 1 to maxDigits hex digits, nothing else.
std::optional<std::uint32_t> ParseHex(std::string_view digits, std::size_t maxDigits) {
  // At most eight digits keeps the shifts within 32 bits; "1f" gives 31, while "" and "1g" give
  // nothing.
  if (digits.empty() || digits.size() > maxDigits) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : digits) {
    const int digit = HexDigit(c);
    if (digit < 0) return std::nullopt;
    value = value << 4 | static_cast<std::uint32_t>(digit);
  }
  return value;
}

// The file's text as UTF-8: bytes themselves but for a byte-order mark, or decoded from
// UTF-16LE into decoded.
std::string_view TextOf(const std::string& bytes, std::string& decoded) {
  // Only a UTF-16LE mark switches to decoding; the view returned then points into decoded, which
  // must outlive every line taken from it.
  if (bytes.starts_with("\xFF\xFE")) {
    decoded =
        Utf16LeToUtf8(reinterpret_cast<const unsigned char*>(bytes.data()) + 2, bytes.size() - 2);
    return decoded;
  }
  return std::string_view(bytes).substr(bytes.starts_with("\xEF\xBB\xBF") ? 3 : 0);
}

// The lines of text without their line ends.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  lines.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  std::size_t start = 0;
  // The <= yields a last empty line after a final '\n', and one empty line for empty text:
  // "a\r\nb\n" gives "a", "b", "".
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

}  // namespace

class RegFileRegistry::Parser {
 public:
  // lines: views into a text that outlives the parser.
  Parser(const std::string& fileName, std::vector<std::string_view> lines)
      : fileName_(fileName), lines_(std::move(lines)) {}

  std::map<KeyPath, Values> Run() {
    ReadHeader();
    while (next_ < lines_.size()) {
      // Set before next_ advances, so Fail names the 1-based line; a hex list continued over
      // several lines is reported at its first line.
      statementLine_ = next_ + 1;
      const std::string_view line = Trim(lines_[next_++]);
      if (line.empty() || line.starts_with(';')) continue;
      if (line.starts_with('[')) {
        Section(line);
      } else if (line.starts_with('"') || line.starts_with('@')) {
        ValueLine(line);
      } else {
        Fail("unrecognised line");
      }
    }
    return std::move(keys_);
  }

 private:
  [[noreturn]] void Fail(const std::string& reason) const {
    throw Failure(Concat(
        {"registry file '", fileName_, "' line ", std::to_string(statementLine_), ": ", reason}));
  }

  void ReadHeader() {
    while (next_ < lines_.size() && Trim(lines_[next_]).empty()) ++next_;
    statementLine_ = next_ < lines_.size() ? next_ + 1 : 1;
    const std::string_view header = next_ < lines_.size() ? Trim(lines_[next_++]) : "";
    if (header == kUnicodeHeader) {
      unicode_ = true;
    } else if (header != kAnsiHeader) {
      Fail(
          Concat({"not a registry file (expected '", kUnicodeHeader, "' or '", kAnsiHeader, "')"}));
    }
  }

  void Section(std::string_view line) {
    if (!line.ends_with(']')) Fail("key name without closing ']'");
    // "[-HKCU\A\B]" gives removal, root name "HKCU" and path "a\b"; a name with no backslash is
    // the root itself, with path "".
    std::string_view name = line.substr(1, line.size() - 2);
    const bool remove = name.starts_with('-');
    if (remove) name.remove_prefix(1);
    const std::size_t slash = name.find('\\');
    const std::string_view rootName = name.substr(0, slash);
    const std::string path = slash == std::string_view::npos ? "" : Lower(name.substr(slash + 1));
    const RegFileRootName* root = nullptr;
    // The table's names differ even when case is ignored, so at most one entry matches.
    for (const RegFileRootName& candidate : kRegFileRootNames) {
      if (SameIgnoringAsciiCase(candidate.name, rootName)) root = &candidate;
    }
    if (root == nullptr) Fail(Concat({"unknown root key '", name.substr(0, slash), "'"}));
    const KeyPath key{root->key, path};
    if (remove) {
      RemoveKey(key);
      section_ = nullptr;
      return;
    }
    // Ancestors exist too, as they would after importing the file on Windows.
    keys_.try_emplace({key.first, ""});
    // For path "a\b\c" this adds "" and then "a" and "a\b"; the key itself comes from keys_[key]
    // below.
    for (std::size_t at = path.find('\\'); at != std::string::npos; at = path.find('\\', at + 1)) {
      keys_.try_emplace({key.first, path.substr(0, at)});
    }
    // Map nodes stay in place when others are inserted, so this pointer survives later sections'
    // try_emplace calls.
    section_ = &keys_[key];
  }

  void RemoveKey(const KeyPath& key) {
    keys_.erase(key);
    // The trailing backslash limits removal to the key and its descendants: removing "a\b" takes
    // "a\b\c" but not "a\bc". Those descendants sort together from lower_bound. An empty path
    // removes every key under that root.
    const std::string prefix = key.second.empty() ? "" : key.second + "\\";
    auto it = keys_.lower_bound({key.first, prefix});
    while (it != keys_.end() && it->first.first == key.first &&
           it->first.second.starts_with(prefix)) {
      it = keys_.erase(it);
    }
  }

  void ValueLine(std::string_view line) {
    if (section_ == nullptr) Fail("value outside a key section");
    std::string name;
    // '@' names the default value, kept under the empty name.
    if (line.starts_with('@')) {
      line.remove_prefix(1);
    } else {
      name = ReadQuoted(line);
    }
    line = Trim(line);
    if (!line.starts_with('=')) Fail("expected '=' after the value name");
    line = Trim(line.substr(1));
    Values& values = *section_;
    // A "-" deletes the value; a name that is not there leaves the map unchanged.
    if (line == "-") {
      values.erase(Lower(name));
    } else if (line.starts_with('"')) {
      const std::string text = ReadQuoted(line);
      if (!Trim(line).empty()) Fail("unexpected text after the string");
      // The stored bytes end with a NUL character.
      values[Lower(name)] = RegistryValue{kRegSz, text + '\0'};
    } else if (line.starts_with("dword:")) {
      const std::string_view digits = line.substr(6);
      const auto number = ParseHex(digits, 8);
      // Exactly eight digits are required, so "dword:1" fails; the bytes are then stored least
      // significant first, so 01020304 gives 04 03 02 01.
      if (digits.size() != 8 || !number) Fail("dword needs exactly 8 hex digits");
      RegistryValue& value = values[Lower(name)] = RegistryValue{kRegDword, ""};
      for (int shift = 0; shift < 32; shift += 8) {
        value.bytes.push_back(static_cast<char>(*number >> shift & 0xFF));
      }
    } else if (line.starts_with("hex")) {
      values[Lower(name)] = HexValue(line.substr(3));
    } else {
      Fail("unknown value form");
    }
  }

  // Reads a quoted string at the start of text and leaves text after its closing quote.
  std::string ReadQuoted(std::string_view& text) const {
    std::string out;
    for (std::size_t at = 1; at < text.size(); ++at) {
      char c = text[at];
      if (c == '"') {
        text.remove_prefix(at + 1);
        return out;
      }
      if (c == '\\') {
        if (++at == text.size() || (text[at] != '\\' && text[at] != '"')) Fail("bad escape");
        c = text[at];
      }
      out += c;
    }
    Fail("unterminated string");
  }

  // text follows "hex": an optional "(type)", ':' and the byte list, which may continue on
  // the following lines after a trailing '\'.
  RegistryValue HexValue(std::string_view text) {
    RegistryValue value{kRegBinary, ""};
    if (text.starts_with('(')) {
      const std::size_t close = text.find(')');
      const auto type = ParseHex(text.substr(1, close - 1), 8);
      // A missing ')' fails here together with a type that is not 1 to 8 hex digits; "hex(2):"
      // sets type 2.
      if (close == std::string_view::npos || !type) Fail("bad value type in hex(...)");
      value.type = *type;
      text.remove_prefix(close + 1);
    }
    if (!text.starts_with(':')) Fail("unknown value form");
    std::string list(Trim(text.substr(1)));
    // Each trailing backslash pulls in the next trimmed line, and next_ moves past it so Run never
    // reads it as a statement.
    while (list.ends_with('\\')) {
      list.pop_back();
      if (next_ == lines_.size()) Fail("continuation '\\' at the end of the file");
      list += Trim(lines_[next_++]);
    }
    // "hex:" with nothing after it gives an empty value. Every byte needs exactly two digits, so
    // "1,02" fails.
    if (!Trim(list).empty()) {
      std::string_view rest = list;
      while (true) {
        const std::size_t comma = rest.find(',');
        const std::string_view digits = Trim(rest.substr(0, comma));
        const auto byte = ParseHex(digits, 2);
        if (digits.size() != 2 || !byte) Fail(Concat({"bad hex byte '", digits, "'"}));
        value.bytes.push_back(static_cast<char>(*byte));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    }
    // Version 5 files hold string types as UTF-16LE; callers get UTF-8.
    if (unicode_ &&
        (value.type == kRegSz || value.type == kRegExpandSz || value.type == kRegMultiSz)) {
      value.bytes = Utf16LeToUtf8(reinterpret_cast<const unsigned char*>(value.bytes.data()),
                                  value.bytes.size());
    }
    return value;
  }

  const std::string& fileName_;
  std::vector<std::string_view> lines_;
  std::size_t next_ = 0;           // index of the next line to read
  std::size_t statementLine_ = 1;  // 1-based line of the statement being parsed
  bool unicode_ = false;
  Values* section_ = nullptr;  // values of the key being filled, null outside a section
  std::map<KeyPath, Values> keys_;
};

RegFileRegistry RegFileRegistry::Parse(const std::string& bytes, const std::string& fileName) {
  RegFileRegistry registry;
  std::string decoded;
  // decoded lives until Run returns; the map built holds its own strings, so no view into the text
  // outlives this call.
  registry.keys_ = Parser(fileName, Lines(TextOf(bytes, decoded))).Run();
  return registry;
}

std::optional<RegFileRegistry> RegFileRegistry::Load(const std::string& path) {
  const auto failure = [&](int err) {
    return Failure(Describe("read registry file", path, ErrnoText(err)));
  };
  // Without waiting, so that a pipe under the name cannot hold the start; what is read is what
  // fstat judged through the same descriptor.
  const posix::Descriptor fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) {
    const int err = errno;
    // errno is saved before StatusOf runs. A path naming no regular file gives nothing, while a
    // regular file that cannot be opened throws with open's error.
    if (StatusOf(path).kind != FileKind::kRegular) return std::nullopt;
    throw failure(err);
  }
  struct stat info;
  if (fstat(fd.get(), &info) != 0) throw failure(errno);
  if (!S_ISREG(info.st_mode)) return std::nullopt;
  // A byte more than its size: the file is read whole by one read, and the next finds its end.
  std::string bytes(static_cast<std::size_t>(info.st_size) + 1, '\0');
  std::size_t have = 0;
  while (true) {
    // The file grew past its stat size: doubling makes room and the loop reads on until end of
    // file.
    if (have == bytes.size()) bytes.resize(bytes.size() * 2);  // it grew meanwhile
    const ssize_t got =
        posix::RetryAfterSignal(read, fd.get(), bytes.data() + have, bytes.size() - have);
    if (got < 0) throw failure(errno);
    if (got == 0) break;
    have += static_cast<std::size_t>(got);
  }
  bytes.resize(have);
  return Parse(bytes, path);
}

std::optional<RegistryValue> RegFileRegistry::Read(std::int32_t rootKey, const std::string& subKey,
                                                   const std::string& name) {
  // Both names are lower-cased as the parser stored them, so "Software" finds a key written
  // "SOFTWARE".
  const auto key = keys_.find({rootKey, Lower(subKey)});
  if (key == keys_.end()) return std::nullopt;
  const auto value = key->second.find(Lower(name));
  if (value == key->second.end()) return std::nullopt;
  return value->second;
}

}  // namespace ml
