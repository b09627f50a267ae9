#include "extraction/payload.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/error.h"
#include "platform/text.h"

namespace ml {

namespace {

std::int32_t DecodeInt32(const unsigned char* bytes) {
  return static_cast<std::int32_t>(std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 |
                                   std::uint32_t{bytes[2]} << 16 | std::uint32_t{bytes[3]} << 24);
}

std::int16_t DecodeInt16(const unsigned char* bytes) {
  return static_cast<std::int16_t>(std::uint16_t{bytes[0]} | std::uint16_t{bytes[1]} << 8);
}

void AppendLittleEndian(std::string& out, std::uint32_t value, int width) {
  for (int i = 0; i < width; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

[[noreturn]] void Damaged(const std::string& what) { throw Failure("payload damaged: " + what); }

// Where the archive must end: one past its last byte (zero-based), and how a failure names a
// position beyond it.
struct ArchiveEnd {
  std::int64_t length;
  std::string pastEnd;
};

// The PE headers, as far as the security directory entry (PE/COFF layout).
constexpr std::uint32_t kDosMagic = 0x5a4d;  // "MZ"
constexpr std::int64_t kNewHeaderOffsetField = 0x3c;
constexpr std::uint32_t kPeSignature = 0x00004550;  // "PE\0\0"
constexpr std::int64_t kSectionCountField = 4 + 2;
constexpr std::int64_t kOptionalHeaderSizeField = 4 + 16;
constexpr std::int64_t kOptionalHeaderStart = 4 + 20;
constexpr std::uint32_t kPe32Magic = 0x10b;
constexpr std::uint32_t kPe32PlusMagic = 0x20b;
// Where the data directories start in each kind of optional header; their count precedes them.
constexpr std::int64_t kPe32Directories = 96;
constexpr std::int64_t kPe32PlusDirectories = 112;
constexpr std::int64_t kDirectoryEntrySize = 8;
constexpr std::uint32_t kSecurityDirectory = 4;
constexpr std::int64_t kSectionHeaderSize = 40;

// The unsigned little-endian value of width (at most 4) bytes at the zero-based offset, or
// nothing when they do not all lie in the file.
std::optional<std::uint32_t> ReadField(const InputFile& file, std::int64_t offset, int width) {
  if (offset < 0 || offset + width > file.Size()) return std::nullopt;
  unsigned char bytes[4] = {};
  file.ReadAt(offset, bytes, static_cast<std::size_t>(width));
  return static_cast<std::uint32_t>(DecodeInt32(bytes));
}

// The archive of a signed file ends before the padding that precedes its certificate table.
// The padding is not recorded anywhere: the footer is looked for at each length the signer may
// have used. The identifier overlaps no shifted copy of itself, so at most one length finds it.
ArchiveEnd FindArchiveEnd(const InputFile& file) {
  const std::string in = Concat({"'", file.path(), "'"});
  const std::optional<CertificateTable> table = FindCertificateTable(file);
  if (!table) {
    return {file.Size(),
            Concat({"past the end of ", in, " (", std::to_string(file.Size()), " bytes)"})};
  }
  const auto signedEnd = [&](std::int64_t length) {
    return ArchiveEnd{length,
                      Concat({"past the end of the archive in ", in, " (", std::to_string(length),
                              " bytes, before its certificate table)"})};
  };
  for (std::int64_t padding = 0; padding <= kLargestSignaturePadding; ++padding) {
    const std::int64_t end = table->offset - padding;
    if (end < kFooterSize) break;
    char identifier[kIdentifierSize];
    file.ReadAt(end - kFooterSize, identifier, sizeof identifier);
    if (std::memcmp(identifier, kFooterIdentifier, kIdentifierSize) != 0) continue;
    std::string bytes(static_cast<std::size_t>(padding), '\0');
    file.ReadAt(end, bytes.data(), bytes.size());
    if (bytes.find_first_not_of('\0') != std::string::npos) {
      Damaged(Concat({"the padding between the last footer and the certificate table of ", in,
                      " (offsets ", std::to_string(end), " to ", std::to_string(table->offset),
                      ") is not all zero bytes"}));
    }
    return signedEnd(end);
  }
  // No footer before the table: the walk finds none either, and the file carries no archive.
  return signedEnd(table->offset);
}

// Serves the walk's small reads from one block of the file. The walk goes backwards and a
// header lies just before its footer, so one read of the file covers the header and the
// footer of an entry, and those of every small entry before it within the block.
class BackwardReader {
 public:
  explicit BackwardReader(const InputFile& file) : file_(file) {}

  // Reads exactly size bytes at the zero-based offset, as InputFile::ReadAt does.
  void ReadAt(std::int64_t offset, void* buffer, std::size_t size) {
    const std::int64_t end = offset + static_cast<std::int64_t>(size);
    if (offset < start_ || end > start_ + static_cast<std::int64_t>(block_.size())) {
      start_ = std::max<std::int64_t>(0, end - std::max<std::int64_t>(kBlock, end - offset));
      block_.resize(static_cast<std::size_t>(end - start_));
      file_.ReadAt(start_, block_.data(), block_.size());
    }
    std::memcpy(buffer, block_.data() + (offset - start_), size);
  }

 private:
  static constexpr std::int64_t kBlock = 64 * 1024;
  const InputFile& file_;
  std::int64_t start_ = 0;
  std::vector<char> block_;
};

// Reads and checks the entry whose footer (already matched) lies at footer.
PayloadEntry ReadEntry(const InputFile& file, const ArchiveEnd& archiveEnd, BackwardReader& reader,
                       std::int64_t footer, std::int32_t headerPosition) {
  const std::int64_t length = archiveEnd.length;
  const std::string& pastEnd = archiveEnd.pastEnd;
  // The other texts of the failures are made only on the way to one: a sound chain of
  // thousands of entries is walked without building them.
  const auto in = [&] { return Concat({"'", file.path(), "'"}); };
  const std::int64_t h = headerPosition;
  if (h < 1)
    Damaged(Concat({"header position ", std::to_string(h), " lies before the start of ", in()}));
  if (h > length) Damaged(Concat({"header position ", std::to_string(h), " lies ", pastEnd}));
  const auto header = [&] { return "the header at position " + std::to_string(h); };
  if (h + kHeaderFixedSize - 1 > length) Damaged(Concat({header(), " runs ", pastEnd}));

  unsigned char lengthBytes[2];
  reader.ReadAt(h - 1, lengthBytes, sizeof lengthBytes);
  const std::int64_t nameLength = DecodeInt16(lengthBytes);
  if (nameLength < 0) {
    Damaged(Concat({"name length ", std::to_string(nameLength), " in ", header(), " of ", in(),
                    " is negative"}));
  }
  if (h + kHeaderFixedSize + nameLength - 1 > length)
    Damaged(Concat({header(), " runs ", pastEnd}));

  PayloadEntry entry;
  entry.footerPosition = footer;
  entry.headerPosition = headerPosition;
  entry.name.resize(static_cast<std::size_t>(nameLength));
  reader.ReadAt(h + 1, entry.name.data(), entry.name.size());
  unsigned char fields[12];
  reader.ReadAt(h + 1 + nameLength, fields, sizeof fields);
  entry.flag = DecodeInt32(fields);
  entry.size = DecodeInt32(fields + 4);
  entry.dataPosition = DecodeInt32(fields + 8);

  const auto named = [&] { return Concat({"entry '", entry.name, "' in ", in()}); };
  const std::int64_t size = entry.size;
  const std::int64_t d = entry.dataPosition;
  if (size < 0) Damaged(Concat({"size ", std::to_string(size), " of ", named(), " is negative"}));
  if (d < kFirstDataPosition) {
    Damaged(Concat({"data position ", std::to_string(d), " of ", named(), " lies before position ",
                    std::to_string(kFirstDataPosition)}));
  }
  if (d + size - 1 > length) {
    Damaged(Concat({"the data of entry '", entry.name, "' (", std::to_string(size),
                    " bytes from position ", std::to_string(d), ") runs ", pastEnd}));
  }
  // Each step goes strictly backwards, so no chain can revisit a footer.
  if (d - kFooterSize >= footer) {
    Damaged(Concat({named(), " leads to a footer at position ", std::to_string(d - kFooterSize),
                    ", not before the footer at position ", std::to_string(footer)}));
  }
  return entry;
}

}  // namespace

std::optional<CertificateTable> FindCertificateTable(const InputFile& file) {
  // Only headers that hold together make a PE image; any other file (an ELF program, a
  // damaged image) is unsigned, and its archive is found at its end as always.
  if (ReadField(file, 0, 2) != kDosMagic) return std::nullopt;
  const std::optional<std::uint32_t> peHeader = ReadField(file, kNewHeaderOffsetField, 4);
  if (!peHeader) return std::nullopt;
  const std::int64_t pe = *peHeader;
  if (ReadField(file, pe, 4) != kPeSignature) return std::nullopt;
  const std::optional<std::uint32_t> sections = ReadField(file, pe + kSectionCountField, 2);
  const std::optional<std::uint32_t> optionalSize =
      ReadField(file, pe + kOptionalHeaderSizeField, 2);
  const std::int64_t optional = pe + kOptionalHeaderStart;
  const std::optional<std::uint32_t> magic = ReadField(file, optional, 2);
  if (!sections || !optionalSize || !magic) return std::nullopt;
  std::int64_t directories = 0;
  if (*magic == kPe32Magic) {
    directories = kPe32Directories;
  } else if (*magic == kPe32PlusMagic) {
    directories = kPe32PlusDirectories;
  } else {
    return std::nullopt;
  }
  const std::int64_t headersEnd = optional + *optionalSize + kSectionHeaderSize * *sections;
  if (headersEnd > file.Size()) return std::nullopt;
  // A directory beyond the recorded count, or beyond the optional header, is absent.
  const std::int64_t security = directories + kDirectoryEntrySize * kSecurityDirectory;
  const std::optional<std::uint32_t> count = ReadField(file, optional + directories - 4, 4);
  if (!count || *count <= kSecurityDirectory || *optionalSize < security + kDirectoryEntrySize) {
    return std::nullopt;
  }
  // Both lie inside the optional header, which lies inside the file.
  const CertificateTable table{*ReadField(file, optional + security, 4),
                               *ReadField(file, optional + security + 4, 4)};
  if (table.offset == 0 || table.size == 0) return std::nullopt;

  const std::string described =
      Concat({"the certificate table of '", file.path(), "' (", std::to_string(table.size),
              " bytes at offset ", std::to_string(table.offset), ")"});
  const std::int64_t end = table.offset + table.size;
  if (table.offset < headersEnd) {
    Damaged(Concat(
        {described, " overlaps the headers, which end at offset ", std::to_string(headersEnd)}));
  }
  if (end > file.Size()) {
    Damaged(Concat(
        {described, " runs past the end of the file (", std::to_string(file.Size()), " bytes)"}));
  }
  // A signer puts the table last: anything behind it was added after signing.
  if (end < file.Size()) {
    Damaged(Concat({described, " ends at offset ", std::to_string(end),
                    ", before the end of the file (", std::to_string(file.Size()), " bytes)"}));
  }
  return table;
}

void WalkPayload(const InputFile& file, FunctionRef<void(const PayloadEntry&)> visit) {
  const ArchiveEnd archiveEnd = FindArchiveEnd(file);
  BackwardReader reader(file);
  std::int64_t footer = archiveEnd.length - kFooterSize + 1;
  while (footer >= 1) {
    unsigned char bytes[kFooterSize];
    reader.ReadAt(footer - 1, bytes, sizeof bytes);
    if (std::memcmp(bytes, kFooterIdentifier, kIdentifierSize) != 0) return;
    const PayloadEntry entry =
        ReadEntry(file, archiveEnd, reader, footer, DecodeInt32(bytes + kIdentifierSize));
    visit(entry);
    footer = entry.dataPosition - kFooterSize;
  }
}

std::string EncodeHeader(const std::string& name, std::int32_t flag, std::int32_t size,
                         std::int32_t dataPosition) {
  std::string header;
  AppendLittleEndian(header, static_cast<std::uint32_t>(name.size()), 2);
  header += name;
  AppendLittleEndian(header, static_cast<std::uint32_t>(flag), 4);
  AppendLittleEndian(header, static_cast<std::uint32_t>(size), 4);
  AppendLittleEndian(header, static_cast<std::uint32_t>(dataPosition), 4);
  return header;
}

std::string EncodeFooter(std::int32_t headerPosition) {
  std::string footer = kFooterIdentifier;
  AppendLittleEndian(footer, static_cast<std::uint32_t>(headerPosition), 4);
  return footer;
}

}  // namespace ml
