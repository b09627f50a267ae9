// The payload archive appended behind a program image: a chain of entries (data, header,
// footer), found from the file's last 22 bytes and walked backwards. Positions are
// one-based positions in the whole file; integers are little-endian.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/file.h"

namespace ml {

// The footer: this identifier, then the one-based position of its entry's header.
inline constexpr char kFooterIdentifier[] = "VARNO-FOOTER-IDENT";
inline constexpr std::int64_t kIdentifierSize = sizeof kFooterIdentifier - 1;
inline constexpr std::int64_t kFooterSize = kIdentifierSize + 4;
// The header without its name: name length (2), flag (4), size (4), data position (4).
inline constexpr std::int64_t kHeaderFixedSize = 14;
// The first entry's data needs room for a footer-sized look before it, which ends the walk.
inline constexpr std::int64_t kFirstDataPosition = kFooterSize + 1;
// The name length is a signed 16-bit value.
inline constexpr std::int64_t kLargestNameLength = INT16_MAX;
// Every position and size is a signed 32-bit value, so an archive ends before 2 GiB.
inline constexpr std::int64_t kLargestPosition = INT32_MAX;
// The only flag value with a meaning of its own: keep a backup of a non-empty target.
inline constexpr std::int32_t kBackupFlag = 1;

struct PayloadEntry {
  std::string name;  // as stored: bytes in the Windows ANSI code page
  std::int32_t flag = 0;
  std::int32_t size = 0;
  std::int32_t dataPosition = 0;
  std::int32_t headerPosition = 0;
  std::int64_t footerPosition = 0;
};

// Visits the entries of the archive at the end of file, last appended first; each visit
// ends before the next footer is read. A file whose last 22 bytes are no footer carries no
// archive and visits nothing. Every position and size is checked against the file before
// it is used, and each next footer must lie before the one just read, so a damaged chain
// throws Failure ("payload damaged: ...") instead of reading outside the file or looping.
void WalkPayload(const InputFile& file, const std::function<void(const PayloadEntry&)>& visit);

// The header of an entry (name as stored) and a footer, as the archive's writer lays them out.
std::string EncodeHeader(const std::string& name, std::int32_t flag, std::int32_t size,
                         std::int32_t dataPosition);
std::string EncodeFooter(std::int32_t headerPosition);

}  // namespace ml
