// UTF-16 text as Windows stores it (registry exports, version resources, file names), read
// into the UTF-8 used inside.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ml {

// Decodes little-endian UTF-16 bytes. Broken text (an unpaired surrogate, an odd last byte)
// becomes U+FFFD rather than an error, as Windows does when it hands such strings to
// narrow-character callers.
std::string Utf16LeToUtf8(const unsigned char* bytes, std::size_t size);

// UTF-16 as WTF-8: UTF-8, except that a surrogate without its partner (which a Windows file
// name may hold) becomes its own three-byte sequence instead of U+FFFD, so that such a name
// converts back to exactly the units it had and still names its file.
std::string Utf16ToWtf8(std::u16string_view utf16);

// The reverse of Utf16ToWtf8. A byte that does not belong to a well-formed sequence (text
// that never came from UTF-16) becomes U+FFFD.
std::u16string Wtf8ToUtf16(std::string_view wtf8);

}  // namespace ml
