#include "extraction/payload.h"

#include <cstring>

#include "platform/error.h"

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

// Reads and checks the entry whose footer (already matched) lies at footer.
PayloadEntry ReadEntry(const InputFile& file, std::int64_t footer, std::int32_t headerPosition) {
  const std::int64_t length = file.Size();
  const std::string in = "'" + file.path() + "'";
  const std::string pastEnd = "past the end of " + in + " (" + std::to_string(length) + " bytes)";
  const std::int64_t h = headerPosition;
  if (h < 1) Damaged("header position " + std::to_string(h) + " lies before the start of " + in);
  if (h > length) Damaged("header position " + std::to_string(h) + " lies " + pastEnd);
  const std::string header = "the header at position " + std::to_string(h);
  if (h + kHeaderFixedSize - 1 > length) Damaged(header + " runs " + pastEnd);

  unsigned char lengthBytes[2];
  file.ReadAt(h - 1, lengthBytes, sizeof lengthBytes);
  const std::int64_t nameLength = DecodeInt16(lengthBytes);
  if (nameLength < 0) {
    Damaged("name length " + std::to_string(nameLength) + " in " + header + " of " + in +
            " is negative");
  }
  if (h + kHeaderFixedSize + nameLength - 1 > length) Damaged(header + " runs " + pastEnd);

  PayloadEntry entry;
  entry.footerPosition = footer;
  entry.headerPosition = headerPosition;
  entry.name.resize(static_cast<std::size_t>(nameLength));
  file.ReadAt(h + 1, entry.name.data(), entry.name.size());
  unsigned char fields[12];
  file.ReadAt(h + 1 + nameLength, fields, sizeof fields);
  entry.flag = DecodeInt32(fields);
  entry.size = DecodeInt32(fields + 4);
  entry.dataPosition = DecodeInt32(fields + 8);

  const std::string named = "entry '" + entry.name + "' in " + in;
  const std::int64_t size = entry.size;
  const std::int64_t d = entry.dataPosition;
  if (size < 0) Damaged("size " + std::to_string(size) + " of " + named + " is negative");
  if (d < kFirstDataPosition) {
    Damaged("data position " + std::to_string(d) + " of " + named + " lies before position " +
            std::to_string(kFirstDataPosition));
  }
  if (d + size - 1 > length) {
    Damaged("the data of entry '" + entry.name + "' (" + std::to_string(size) +
            " bytes from position " + std::to_string(d) + ") runs " + pastEnd);
  }
  // Each step goes strictly backwards, so no chain can revisit a footer.
  if (d - kFooterSize >= footer) {
    Damaged(named + " leads to a footer at position " + std::to_string(d - kFooterSize) +
            ", not before the footer at position " + std::to_string(footer));
  }
  return entry;
}

}  // namespace

void WalkPayload(const InputFile& file, const std::function<void(const PayloadEntry&)>& visit) {
  std::int64_t footer = file.Size() - kFooterSize + 1;
  while (footer >= 1) {
    unsigned char bytes[kFooterSize];
    file.ReadAt(footer - 1, bytes, sizeof bytes);
    if (std::memcmp(bytes, kFooterIdentifier, kIdentifierSize) != 0) return;
    const PayloadEntry entry = ReadEntry(file, footer, DecodeInt32(bytes + kIdentifierSize));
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
