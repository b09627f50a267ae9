// UTF-16 text as Windows stores it (registry exports, version resources), read into the
// UTF-8 used inside.
#pragma once

#include <cstddef>
#include <string>

namespace ml {

// Decodes little-endian UTF-16 bytes. Broken text (an unpaired surrogate, an odd last byte)
// becomes U+FFFD rather than an error, as Windows does when it hands such strings to
// narrow-character callers.
std::string Utf16LeToUtf8(const unsigned char* bytes, std::size_t size);

}  // namespace ml
