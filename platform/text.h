// UTF-16 text as Windows stores it (registry exports, version resources, file names), read
// into the UTF-8 used inside; and text from outside made safe to show.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

namespace ml {

// Decodes little-endian UTF-16 bytes. Broken text (an unpaired surrogate, an odd last byte)
// becomes U+FFFD rather than an error, as Windows does when it hands such strings to
// narrow-character callers.
std::string Utf16LeToUtf8(const unsigned char* bytes, std::size_t size);

// Appends code point c as UTF-8; a surrogate becomes its own three bytes.
void AppendUtf8(std::string& out, char32_t c);

// The code point of the sequence at text[at] and its length, or 0 when the byte there starts
// no well-formed sequence. Encoded surrogates are taken (WTF-8); overlong forms are not.
std::size_t DecodeUtf8(std::string_view text, std::size_t at, char32_t& c);

// UTF-16 (in 16-bit units: char16_t, or wchar_t on Windows) as WTF-8: UTF-8, except that a
// surrogate without its partner (which a Windows file name may hold) becomes its own
// three-byte sequence instead of U+FFFD, so that such a name converts back to exactly the
// units it had and still names its file.
template <typename Unit>
std::string Utf16ToWtf8(std::basic_string_view<Unit> utf16) {
  static_assert(sizeof(Unit) == 2);
  std::string out;
  out.reserve(utf16.size());
  for (std::size_t at = 0; at < utf16.size(); ++at) {
    char32_t c = static_cast<char16_t>(utf16[at]);
    if (c >= 0xD800 && c < 0xDC00 && at + 1 < utf16.size()) {
      const char32_t low = static_cast<char16_t>(utf16[at + 1]);
      if (low >= 0xDC00 && low < 0xE000) {
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        ++at;
      }
    }
    AppendUtf8(out, c);
  }
  return out;
}

// The reverse of Utf16ToWtf8. A byte that does not belong to a well-formed sequence (text
// that never came from UTF-16) becomes U+FFFD.
template <typename Unit>
std::basic_string<Unit> Wtf8ToUtf16(std::string_view wtf8) {
  static_assert(sizeof(Unit) == 2);
  std::basic_string<Unit> out;
  out.reserve(wtf8.size());
  std::size_t at = 0;
  while (at < wtf8.size()) {
    char32_t c = 0xFFFD;
    const std::size_t length = DecodeUtf8(wtf8, at, c);
    at += length == 0 ? 1 : length;
    if (length == 0) c = 0xFFFD;
    if (c >= 0x10000) {
      out += static_cast<Unit>(0xD800 + ((c - 0x10000) >> 10));
      c = 0xDC00 + ((c - 0x10000) & 0x3FF);
    }
    out += static_cast<Unit>(c);
  }
  return out;
}

// Whether a text's line breaks stay line breaks where it is shown.
enum class LineBreaks { kEscaped, kKept };

// text as it may be put before a person, in a message, a dialog, the log or the progress
// line: nothing in it can talk to a terminal, reorder what a reader sees or start a line of
// its own. Every C0 control, DEL and C1 control (a byte, or a UTF-8 character), every
// bidirectional formatting character (U+061C, U+200E, U+200F, U+202A-U+202E, U+2066-U+2069)
// and the line and paragraph separators U+2028 and U+2029 are written as escapes ("\n", "\t",
// "\x1b", "\u202e"), and so is every byte that starts no well-formed UTF-8 character ("\xff";
// an encoded surrogate as "\ud800"); the rest stays as it was. With kKept "\n" and "\r" stay:
// a message's own line breaks. Escaped text passes through unchanged, so a value escaped where
// it is put into a message may meet this again where the whole message is shown.
std::string Escaped(std::string_view text, LineBreaks lineBreaks = LineBreaks::kEscaped);

// The pieces one after the other, made in one go: a message of many parts costs one call and
// one string, where a chain of '+' makes, moves and frees a string at every part.
std::string Concat(std::initializer_list<std::string_view> pieces);

// c with the letters A to Z taken as a to z, and every other byte as it is.
inline char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether a and b are the same text when the letters A to Z are taken as a to z: the way
// Windows compares switches and environment names that are ASCII.
bool SameIgnoringAsciiCase(std::string_view a, std::string_view b);

}  // namespace ml
