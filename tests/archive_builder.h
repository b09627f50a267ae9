// Payload archives laid out in memory, the way the distributor's tool appends them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "extraction/integrity.h"
#include "extraction/payload.h"

namespace ml::test {

// A program image that ends in zero bytes, as a real image does.
inline std::string Image(std::size_t size = 64) {
  std::string image(size, '\0');
  for (std::size_t i = 0; i + kFooterSize < size; ++i) image[i] = static_cast<char>('a' + i % 26);
  return image;
}

// Appends one entry (data, header, footer) to file, as a writer of the format that keeps no
// integrity record does; returns those bytes, which the entry's checksum covers.
inline std::string AppendEntry(std::string& file, const std::string& name, std::int32_t flag,
                               const std::string& data) {
  const auto dataPosition = static_cast<std::int32_t>(file.size() + 1);
  const auto headerPosition = static_cast<std::int32_t>(dataPosition + data.size());
  const std::string entry =
      data + EncodeHeader(name, flag, static_cast<std::int32_t>(data.size()), dataPosition) +
      EncodeFooter(headerPosition);
  file += entry;
  return entry;
}

// Puts the integrity record payload-tool writes before the last footer of file, for the
// entries whose bytes AppendEntry returned (first appended first).
inline void AddRecord(std::string& file, const std::vector<std::string>& entries) {
  const std::string footer = file.substr(file.size() - kFooterSize);
  file.resize(file.size() - kFooterSize);
  std::vector<Checksum> checksums;
  for (const std::string& entry : entries) {
    ChecksumBuilder builder;
    builder.Add(entry);
    checksums.push_back(builder.Finish());
  }
  const auto size = kRecordFixedSize + kChecksumSize * static_cast<std::int64_t>(entries.size());
  file += EncodeIntegrityRecord(static_cast<std::int64_t>(file.size()) + size + 1, checksums);
  file += footer;
}

}  // namespace ml::test
