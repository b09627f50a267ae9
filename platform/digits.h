// Numbers as text, formatted by hand: snprintf would bring the C library's whole formatting,
// floating point included, into programs whose size counts (a tenth of a Windows program).
#pragma once

#include <cstdint>
#include <string>

namespace ml {

// The decimal digits of value, with zeros in front up to width ("-" before a negative one).
inline std::string ZeroPadded(std::int64_t value, int width) {
  std::uint64_t magnitude =
      value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + magnitude % 10));
    magnitude /= 10;
  } while (magnitude != 0);
  if (static_cast<int>(digits.size()) < width)
    digits.insert(0, static_cast<std::size_t>(width) - digits.size(), '0');
  return value < 0 ? "-" + digits : digits;
}

// The width lowest hexadecimal digits of value, written with digits ("0123456789abcdef" or
// the upper-case set).
inline std::string HexDigits(std::uint64_t value, int width, const char (&digits)[17]) {
  std::string text(static_cast<std::size_t>(width), '0');
  for (int at = width - 1; at >= 0; --at, value >>= 4) {
    text[static_cast<std::size_t>(at)] = digits[value & 0xF];
  }
  return text;
}

// The 16 lower-case hexadecimal digits of value.
inline std::string Hex64(std::uint64_t value) { return HexDigits(value, 16, "0123456789abcdef"); }

}  // namespace ml
