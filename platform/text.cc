/*
 * Converts text between UTF-16 bytes, code points and UTF-8, and escapes text for display.
 * DecodeUtf8 reads one sequence at a time and reports 0 for a malformed one. Escaped uses that to
 * walk its input: malformed bytes become "\x" escapes, and unprintable characters become named or
 * hex escapes. Utf16LeToUtf8 pairs surrogates itself and writes each code point through
 * AppendUtf8.
 */
#include "platform/text.h"

namespace ml {

std::string Concat(std::initializer_list<std::string_view> pieces) {
  std::size_t size = 0;
  // Summing the sizes first lets reserve allocate once before the appends.
  for (const std::string_view piece : pieces) size += piece.size();
  std::string text;
  text.reserve(size);
  for (const std::string_view piece : pieces) text += piece;
  return text;
}

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    // For U+00E9 this gives 0xC0|3 = 0xC3, then 0x80|0x29 = 0xA9.
    out += static_cast<char>(0xC0 | c >> 6);
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | c >> 12);
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | c >> 18);
    out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::size_t DecodeUtf8(std::string_view text, std::size_t at, char32_t& c) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
  const unsigned char lead = byte(0);
  std::size_t length;
  char32_t smallest;
  if (lead < 0x80) {
    c = lead;
    return 1;
  } else if (lead >= 0xC2 && lead < 0xE0) {
    length = 2, c = lead & 0x1F, smallest = 0x80;
  } else if (lead >= 0xE0 && lead < 0xF0) {
    length = 3, c = lead & 0x0F, smallest = 0x800;
  } else if (lead >= 0xF0 && lead < 0xF5) {
    length = 4, c = lead & 0x07, smallest = 0x10000;
  } else {
    return 0;
  }
  // Checked before any continuation byte is read, so a truncated sequence never reads past the
  // view.
  if (at + length > text.size()) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    c = c << 6 | (byte(i) & 0x3F);
  }
  // An overlong form fails here: E0 80 80 decodes to 0, which is below 0x800. Surrogate values
  // still pass.
  return c >= smallest && c < 0x110000 ? length : 0;
}

std::string Utf16LeToUtf8(const unsigned char* bytes, std::size_t size) {
  const auto unit = [bytes](std::size_t at) -> char32_t { return bytes[at] | bytes[at + 1] << 8; };
  std::string out;
  std::size_t at = 0;
  // A unit needs two bytes; a lone last byte is handled after the loop.
  while (at + 1 < size) {
    char32_t c = unit(at);
    at += 2;
    // D83D followed by DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
    if (c >= 0xD800 && c < 0xDC00 && at + 1 < size) {
      const char32_t low = unit(at);
      if (low >= 0xDC00 && low < 0xE000) {
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        at += 2;
      }
    }
    // A surrogate left unpaired here becomes U+FFFD.
    AppendUtf8(out, c >= 0xD800 && c < 0xE000 ? 0xFFFD : c);
  }
  if (at < size) AppendUtf8(out, 0xFFFD);
  return out;
}

namespace {

// Shown as an escape, never as itself: it moves the cursor, talks to the terminal, reorders
// the text around it or breaks its line.
bool Unprintable(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c < 0xA0) || c == 0x061C || c == 0x200E || c == 0x200F ||
         (c >= 0x2028 && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) ||
         (c >= 0xD800 && c < 0xE000);
}

}  // namespace

std::string Escaped(std::string_view text, LineBreaks lineBreaks) {
  std::string out;
  out.reserve(text.size());
  const auto escape = [&out](const char* prefix, char32_t value, int digits) {
    out += prefix;
    // Writes hex digits from the highest nibble down, so 0x1b with 2 digits gives "1b".
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
      out += "0123456789abcdef"[value >> shift & 15];
    }
  };
  std::size_t at = 0;
  while (at < text.size()) {
    char32_t c = 0;
    const std::size_t length = DecodeUtf8(text, at, c);
    if (length == 0) {
      // Only one byte is consumed, so decoding resumes at the next byte.
      escape("\\x", static_cast<unsigned char>(text[at++]), 2);
      continue;
    }
    const std::string_view character = text.substr(at, length);
    at += length;
    if (!Unprintable(c) || (lineBreaks == LineBreaks::kKept && (c == '\n' || c == '\r'))) {
      out += character;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      escape(c < 0x80 ? "\\x" : "\\u", c, c < 0x80 ? 2 : 4);
    }
  }
  return out;
}

bool SameIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

}  // namespace ml
