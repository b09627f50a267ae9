// The integrity record payload-tool writes into an archive, and its check.
//
// The record lies between the last entry's header and its footer: the walk reads a header
// from the position its footer names and never looks behind it, so every reader of the
// format finds the same entries whether a record is there or not. It holds an XXH3-128
// checksum of each entry (its data, header and footer, first appended first), the position
// of the footer it lies before and the number of entries, and a checksum of itself. A chain
// whose last header runs up to its footer carries no record: so it is after another tool
// appends an entry, and after a strip, which removes the chain with the record inside it.
// Any other bytes there, or a last header not right behind its data, are damage.
// Layout (integers little-endian, as everywhere in the archive):
//   identifier "INTEGRITY-XXH3-128" (18 bytes), footer position (4), entry count (4),
//   one checksum per entry (16 each), the checksum of everything before it (16).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "extraction/payload.h"
#include "platform/file.h"

namespace ml {

inline constexpr char kRecordIdentifier[] = "INTEGRITY-XXH3-128";
inline constexpr std::int64_t kRecordFixedSize = (sizeof kRecordIdentifier - 1) + 4 + 4 + 16;
inline constexpr std::int64_t kChecksumSize = 16;

// An XXH3-128 value in the library's canonical (big-endian) byte order.
using Checksum = std::array<unsigned char, kChecksumSize>;

// Streams bytes through XXH3-128, file data in bounded pieces.
class ChecksumBuilder {
 public:
  ChecksumBuilder();
  ~ChecksumBuilder();
  ChecksumBuilder(const ChecksumBuilder&) = delete;
  ChecksumBuilder& operator=(const ChecksumBuilder&) = delete;

  void Add(std::string_view bytes);
  // length bytes of file from the zero-based offset.
  void Add(const InputFile& file, std::int64_t offset, std::int64_t length);
  Checksum Finish() const;

 private:
  struct State;
  State* state_;
};

// The checksum of an entry of file: its data, its header and its footer.
Checksum EntryChecksum(const InputFile& file, const PayloadEntry& entry);

// The record for a chain whose entries have these checksums (first appended first), to be
// written just before the footer at footerPosition.
std::string EncodeIntegrityRecord(std::int64_t footerPosition,
                                  const std::vector<Checksum>& checksums);

enum class Integrity { kNoRecord, kVerified, kDamaged };

struct IntegrityCheck {
  Integrity state = Integrity::kNoRecord;
  // When damaged: "'FILE' is damaged: " and what does not match, naming the entries.
  std::string damage;
  // When damaged: the entries whose checksums differ, counted from 0 for the first appended;
  // empty when the record itself or the chain's shape is what differs.
  std::vector<std::size_t> damagedEntries;
};

// What the extraction acts on, as one message: the check beside the copying runs in another
// process and hands back text (platform/background_work.h). EncodeVerdict and DecodeVerdict are
// the one place that writes and reads it.
struct IntegrityVerdict {
  Integrity state = Integrity::kNoRecord;
  std::string damage{};  // when damaged, IntegrityCheck's
  bool operator==(const IntegrityVerdict&) const = default;
};
std::string EncodeVerdict(const IntegrityVerdict& verdict);
// The verdict message holds; nothing for bytes EncodeVerdict did not make (a message cut
// short, another letter, text behind a state that carries none).
std::optional<IntegrityVerdict> DecodeVerdict(std::string_view message);

// Where a record would lie behind an entry: the one-based position after its header, and
// the number of bytes from there to its footer (zero when the header runs up to the footer,
// negative when it runs into it).
struct RecordPlace {
  std::int64_t position = 0;
  std::int64_t size = 0;
};
RecordPlace RecordPlaceBehind(const PayloadEntry& entry);

// Walks the chain of file and checks it against its record, reading each entry once in
// bounded pieces. Throws Failure ("payload damaged: ...") where the walk does. The last entry
// decides: its header must lie right behind its data, and its footer either right behind the
// header (no record) or behind a sound record; any other layout is damage. A file with no
// archive has nothing to check (kNoRecord): add and list take a bare image.
IntegrityCheck CheckIntegrity(const InputFile& file);

// The verdict on the archive a program carries, the one the launcher acts on and payload-tool
// check reports: CheckIntegrity's, except that a program with no archive at all is damaged.
// Nothing was appended to it, or its archive was cut short: either way no footer ends it.
IntegrityCheck CheckCarriedArchive(const InputFile& program);

}  // namespace ml
