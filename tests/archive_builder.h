// Payload archives laid out in memory, the way the distributor's tool appends them.
#pragma once

#include <cstdint>
#include <string>

#include "extraction/payload.h"

namespace ml::test {

// A program image that ends in zero bytes, as a real image does.
inline std::string Image(std::size_t size = 64) {
  std::string image(size, '\0');
  for (std::size_t i = 0; i + kFooterSize < size; ++i) image[i] = static_cast<char>('a' + i % 26);
  return image;
}

// Appends one entry (data, header, footer) to file.
inline void AppendEntry(std::string& file, const std::string& name, std::int32_t flag,
                        const std::string& data) {
  const auto dataPosition = static_cast<std::int32_t>(file.size() + 1);
  file += data;
  const auto headerPosition = static_cast<std::int32_t>(file.size() + 1);
  file += EncodeHeader(name, flag, static_cast<std::int32_t>(data.size()), dataPosition);
  file += EncodeFooter(headerPosition);
}

}  // namespace ml::test
