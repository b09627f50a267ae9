// Small PE images laid out in memory: only the headers that lead to the certificate table,
// and a signature appended the way a signer appends one.
#pragma once

#include <cstdint>
#include <string>

namespace ml::test {

enum class PeKind { kPe32, kPe32Plus };

// Where the PE headers start (the DOS header's e_lfanew) and what lies inside them.
inline constexpr std::size_t kPeHeader = 0x80;
inline constexpr std::size_t kOptionalHeader = kPeHeader + 24;

inline void PutLittleEndian(std::string& bytes, std::size_t offset, std::uint32_t value,
                            int width) {
  for (int i = 0; i < width; ++i) bytes[offset + i] = static_cast<char>((value >> (8 * i)) & 0xff);
}

// Where the data directories start in the optional header; their count is the 4 bytes before.
inline std::size_t DirectoriesOffset(PeKind kind) {
  return kOptionalHeader + (kind == PeKind::kPe32 ? 96 : 112);
}

// The security directory entry: file offset, then size, of the certificate table.
inline std::size_t SecurityEntryOffset(PeKind kind) { return DirectoriesOffset(kind) + 4 * 8; }

// The end of the headers: optional header with 16 directories, then one section header.
inline std::size_t HeadersEnd(PeKind kind) { return DirectoriesOffset(kind) + 16 * 8 + 40; }

// An image of size bytes: DOS header, "PE\0\0", file header, optional header with an empty
// security directory, one section header, then zero bytes.
inline std::string PeImage(PeKind kind, std::size_t size = 512) {
  std::string image(size, '\0');
  image.replace(0, 2, "MZ");
  PutLittleEndian(image, 0x3c, kPeHeader, 4);
  image.replace(kPeHeader, 4, std::string("PE\0\0", 4));
  PutLittleEndian(image, kPeHeader + 4, kind == PeKind::kPe32 ? 0x14c : 0x8664, 2);  // machine
  PutLittleEndian(image, kPeHeader + 6, 1, 2);                                       // sections
  PutLittleEndian(image, kPeHeader + 20, DirectoriesOffset(kind) + 16 * 8 - kOptionalHeader, 2);
  PutLittleEndian(image, kOptionalHeader, kind == PeKind::kPe32 ? 0x10b : 0x20b, 2);
  PutLittleEndian(image, DirectoriesOffset(kind) - 4, 16, 4);
  image.replace(HeadersEnd(kind) - 40, 5, ".text");
  return image;
}

inline void SetSecurityEntry(std::string& file, PeKind kind, std::uint32_t offset,
                             std::uint32_t size) {
  PutLittleEndian(file, SecurityEntryOffset(kind), offset, 4);
  PutLittleEndian(file, SecurityEntryOffset(kind) + 4, size, 4);
}

// Appends padding zero bytes and a certificate table holding one WIN_CERTIFICATE (length,
// revision 2.0, PKCS#7 signed data) around content, and points the security directory at it.
inline void Sign(std::string& file, PeKind kind, std::size_t padding,
                 const std::string& content = "fake signed data") {
  file.append(padding, '\0');
  const std::size_t table = file.size();
  std::string certificate(8, '\0');
  PutLittleEndian(certificate, 0, static_cast<std::uint32_t>(8 + content.size()), 4);
  PutLittleEndian(certificate, 4, 0x0200, 2);
  PutLittleEndian(certificate, 6, 0x0002, 2);
  file += certificate + content;
  SetSecurityEntry(file, kind, static_cast<std::uint32_t>(table),
                   static_cast<std::uint32_t>(certificate.size() + content.size()));
}

}  // namespace ml::test
