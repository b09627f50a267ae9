// The payload archive appended behind a program image: a chain of entries (data, header,
// footer), found from the file's last 22 bytes and walked backwards. Positions are
// one-based positions in the whole file; integers are little-endian.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/file.h"
#include "platform/function_ref.h"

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

// A signer pads the file with zero bytes to a multiple of 8 before the certificate table.
inline constexpr std::int64_t kLargestSignaturePadding = 7;

// The certificate table that a signature appends behind everything else: zero-based file
// offset and size, as the security directory entry of the PE headers gives them.
struct CertificateTable {
  std::int64_t offset = 0;
  std::int64_t size = 0;
};

// The certificate table of a signed PE image. Nothing when the file is no PE image (its
// headers are cut short or do not hold together) or its security directory entry is empty:
// such a file is unsigned. A table named by the headers must lie behind them and end the
// file; otherwise throws Failure ("payload damaged: ...").
std::optional<CertificateTable> FindCertificateTable(const InputFile& file);

// Visits the entries of the archive at the end of file, last appended first; each visit
// ends before the next footer is read. The archive ends at the end of the file, or, in a
// signed file, before the zero padding that precedes the certificate table. Where its last
// 22 bytes are no footer there is no archive and nothing is visited. Every position and
// size is checked against the archive's end before it is used, and each next footer must
// lie before the one just read, so a damaged chain throws Failure ("payload damaged: ...")
// instead of reading outside the archive or looping.
void WalkPayload(const InputFile& file, FunctionRef<void(const PayloadEntry&)> visit);

// The header of an entry (name as stored) and a footer, as the archive's writer lays them out.
std::string EncodeHeader(const std::string& name, std::int32_t flag, std::int32_t size,
                         std::int32_t dataPosition);
std::string EncodeFooter(std::int32_t headerPosition);

}  // namespace ml
