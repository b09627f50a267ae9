/*
 * Computes XXH3-128 checksums over byte ranges of an archive, builds the integrity record that
 * lies between the last entry's header and its footer, and checks an archive against that record.
 * ChecksumBuilder keeps the library state behind a pointer and streams file ranges through one
 * reused buffer. EntryChecksum feeds it an entry's data, header and footer in that order, and both
 * the writer (EncodeIntegrityRecord) and Check rely on that order. Check walks the chain, tests
 * the last entry's layout, then tests the record's size, its own checksum, its identifier, its
 * footer position and its count before comparing each entry. EncodeVerdict and DecodeVerdict turn
 * a verdict into one letter plus damage text, and back again.
 */
#include "extraction/integrity.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#define XXH_INLINE_ALL
// The library's speed setting whatever the build optimises for: under -Os it would otherwise
// leave its inner loops to the compiler's size heuristics (version 0.8.2 names the
// setting XXH_SIZE_OPT, 0.8.1 XXH_NO_INLINE_HINTS).
#define XXH_SIZE_OPT 0
#define XXH_NO_INLINE_HINTS 0
#include <xxhash.h>

#include "platform/code_page.h"
#include "platform/error.h"
#include "platform/text.h"

namespace ml {

// The digest of what state was fed (checksum_digest.cc, at the library's setting for the build:
// it runs once per checksum).
Checksum DigestOf(const XXH3_state_t& state);

namespace {

// Large enough that a read costs little against the hashing, small enough to stay in the
// processor's cache between the read and the hashing.
constexpr std::int64_t kPiece = 256 * 1024;
// The identifier without the NUL that sizeof counts: 19 - 1 = 18 bytes, as the layout in
// integrity.h gives it.
constexpr std::int64_t kIdentifierLength = sizeof kRecordIdentifier - 1;

// Appends the low four bytes, least significant first: 0x01020304 becomes 04 03 02 01. Any bits
// above 32 are dropped.
void AppendInt32(std::string& out, std::int64_t value) {
  for (int i = 0; i < 4; ++i)
    out += static_cast<char>((static_cast<std::uint64_t>(value) >> (8 * i)) & 0xff);
}

// Goes through int32, so the bytes ff ff ff ff decode as -1, not 4294967295. A footer field read
// this way can then never equal a real footer position.
std::int64_t DecodeInt32(const unsigned char* bytes) {
  return static_cast<std::int32_t>(std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 |
                                   std::uint32_t{bytes[2]} << 16 | std::uint32_t{bytes[3]} << 24);
}

// Plural(1, "entry", "entries") gives "1 entry"; a count of 3 gives "3 entries".
std::string Plural(std::size_t count, const char* one, const char* many) {
  return Concat({std::to_string(count), " ", (count == 1 ? one : many)});
}

}  // namespace

struct ChecksumBuilder::State {
  XXH3_state_t* hash = XXH3_createState();
  std::vector<char> buffer;
};

// The State is made before its hash is tested. A null hash frees it and throws, so every builder
// that exists holds a hash, which the destructor frees unconditionally.
ChecksumBuilder::ChecksumBuilder() : state_(new State) {
  if (state_->hash == nullptr) {
    delete state_;
    throw std::bad_alloc();
  }
  // Unseeded, so the writer and the checker reach the same value for the same bytes.
  XXH3_128bits_reset(state_->hash);
}

ChecksumBuilder::~ChecksumBuilder() {
  XXH3_freeState(state_->hash);
  delete state_;
}

void ChecksumBuilder::Add(std::string_view bytes) {
  XXH3_128bits_update(state_->hash, bytes.data(), bytes.size());
}

void ChecksumBuilder::Add(const InputFile& file, std::int64_t offset, std::int64_t length) {
  std::vector<char>& buffer = state_->buffer;
  // The buffer only grows, up to kPiece, and later calls reuse it. A range of 1,000,000 bytes is
  // read as three pieces of 262,144 bytes and one of 213,568.
  if (static_cast<std::int64_t>(buffer.size()) < std::min(length, kPiece)) {
    buffer.resize(static_cast<std::size_t>(std::min(length, kPiece)));
  }
  while (length > 0) {
    const auto piece = static_cast<std::size_t>(std::min(length, kPiece));
    file.ReadAt(offset, buffer.data(), piece);
    XXH3_128bits_update(state_->hash, buffer.data(), piece);
    offset += static_cast<std::int64_t>(piece);
    length -= static_cast<std::int64_t>(piece);
  }
}

// Const: it digests a copy of what was fed and leaves the state alone.
Checksum ChecksumBuilder::Finish() const { return DigestOf(*state_->hash); }

Checksum EntryChecksum(const InputFile& file, const PayloadEntry& entry) {
  ChecksumBuilder builder;
  // Positions are one-based, hence the - 1. The header is its fixed part plus the name. Changing
  // this order changes every recorded checksum.
  builder.Add(file, entry.dataPosition - 1, entry.size);
  builder.Add(file, entry.headerPosition - 1,
              kHeaderFixedSize + static_cast<std::int64_t>(entry.name.size()));
  builder.Add(file, entry.footerPosition - 1, kFooterSize);
  return builder.Finish();
}

std::string EncodeIntegrityRecord(std::int64_t footerPosition,
                                  const std::vector<Checksum>& checksums) {
  // Built from the char array, so the string stops before the NUL: 18 bytes.
  std::string record = kRecordIdentifier;
  AppendInt32(record, footerPosition);
  AppendInt32(record, static_cast<std::int64_t>(checksums.size()));
  for (const Checksum& checksum : checksums) record.append(checksum.begin(), checksum.end());
  // Hashes everything appended so far, the same bytes Check hashes (all but the last
  // kChecksumSize) when it tests the record's own checksum.
  ChecksumBuilder self;
  self.Add(record);
  const Checksum own = self.Finish();
  record.append(own.begin(), own.end());
  return record;
}

RecordPlace RecordPlaceBehind(const PayloadEntry& entry) {
  // The header ends kHeaderFixedSize + name length bytes after headerPosition. Whatever lies from
  // there up to the footer is the record's room.
  const std::int64_t position =
      entry.headerPosition + kHeaderFixedSize + static_cast<std::int64_t>(entry.name.size());
  return {position, entry.footerPosition - position};
}

namespace {

IntegrityCheck Damaged(const InputFile& file, const std::string& what) {
  IntegrityCheck check;
  check.state = Integrity::kDamaged;
  check.damage = Concat({"'", file.path(), "' is damaged: ", what});
  return check;
}

IntegrityCheck Check(const InputFile& file, bool archiveRequired) {
  std::vector<PayloadEntry> entries;
  WalkPayload(file, [&](const PayloadEntry& entry) { entries.push_back(entry); });
  // The walk starts at the last footer and goes backwards, so entries arrive newest first.
  // Reversed, index 0 is the first appended, as in the record and in damagedEntries.
  std::reverse(entries.begin(), entries.end());  // the record lists the first appended first
  if (entries.empty()) {
    // A default IntegrityCheck is kNoRecord: CheckIntegrity's answer for a bare file.
    if (!archiveRequired) return {};
    return Damaged(file,
                   "it carries no payload archive: no footer ends it (nothing was "
                   "appended to it, or its archive was cut short)");
  }
  // The walk reads each field from where the one before it points; only the last entry's
  // layout says whether a record lies behind it, so any layout but a writer's is damage
  // rather than a chain read as unverified.
  const PayloadEntry& last = entries.back();
  // Widened before adding, so data position plus size cannot overflow 32 bits.
  const std::int64_t dataEnd = static_cast<std::int64_t>(last.dataPosition) + last.size;
  const std::string lastEntry = Concat({"the last entry, '", AnsiToUtf8(last.name), "',"});
  if (last.headerPosition != dataEnd) {
    return Damaged(file, Concat({lastEntry, " has its header at position ",
                                 std::to_string(last.headerPosition),
                                 ", not right behind its data (", std::to_string(last.size),
                                 " bytes from position ", std::to_string(last.dataPosition), ")"}));
  }
  const RecordPlace place = RecordPlaceBehind(last);
  if (place.size < 0) {
    return Damaged(
        file,
        Concat({lastEntry, " has a header (to position ", std::to_string(place.position - 1),
                ") that runs into its footer at position ", std::to_string(last.footerPosition)}));
  }
  // The header runs up to the footer: no record, so the result is kNoRecord, not damage.
  if (place.size == 0) return {};

  // Starts as damage with only the "'FILE' is damaged: " prefix. Each failed test appends its
  // reason; only a full match turns it into kVerified.
  IntegrityCheck check = Damaged(file, "");
  const std::string record = Concat({"the integrity record (", std::to_string(place.size),
                                     " bytes at position ", std::to_string(place.position), ")"});
  // For 3 entries the record is 42 + 3 * 16 = 90 bytes, and (90 - 42) / 16 = 3. It is computed
  // before the size test but used only after it.
  const std::int64_t listed = (place.size - kRecordFixedSize) / kChecksumSize;
  if (place.size < kRecordFixedSize || (place.size - kRecordFixedSize) % kChecksumSize != 0) {
    check.damage += record + " does not have the size of a record";
    return check;
  }
  const std::int64_t start = place.position - 1;  // zero-based
  ChecksumBuilder self;
  // The record's own checksum is tested before any of its fields are read. A record with changed
  // bytes fails here instead of being taken at its word.
  self.Add(file, start, place.size - kChecksumSize);
  Checksum own;
  file.ReadAt(start + place.size - kChecksumSize, own.data(), own.size());
  if (self.Finish() != own) {
    check.damage += record + " does not match its own checksum";
    return check;
  }
  // Identifier, footer position and count: 26 bytes. sizeof fixed is also the offset of the first
  // entry checksum.
  unsigned char fixed[kIdentifierLength + 8];
  file.ReadAt(start, fixed, sizeof fixed);
  if (std::memcmp(fixed, kRecordIdentifier, kIdentifierLength) != 0) {
    check.damage += Concat({record, " does not begin with ", kRecordIdentifier});
    return check;
  }
  const std::int64_t footer = DecodeInt32(fixed + kIdentifierLength);
  const std::int64_t count = DecodeInt32(fixed + kIdentifierLength + 4);
  if (footer != last.footerPosition) {
    check.damage +=
        Concat({record, " was written for a footer at position ", std::to_string(footer),
                ", not the one at position ", std::to_string(last.footerPosition)});
    return check;
  }
  // The count must agree both with the slots the size holds and with the chain. The message
  // reports the slots (listed) against the chain.
  if (count != listed || count != static_cast<std::int64_t>(entries.size())) {
    check.damage +=
        Concat({record, " lists ", Plural(static_cast<std::size_t>(listed), "entry", "entries"),
                "; the chain holds ", Plural(entries.size(), "entry", "entries")});
    return check;
  }
  std::string mismatches;
  // Keeps going past a mismatch, so damagedEntries names every differing entry. The message
  // numbers them from 1.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    Checksum recorded;
    file.ReadAt(start + static_cast<std::int64_t>(sizeof fixed + i * kChecksumSize),
                recorded.data(), recorded.size());
    if (EntryChecksum(file, entries[i]) == recorded) continue;
    check.damagedEntries.push_back(i);
    if (!mismatches.empty()) mismatches += "; ";
    mismatches += Concat({"entry '", AnsiToUtf8(entries[i].name), "' (", std::to_string(i + 1),
                          " of ", std::to_string(entries.size()), ", data at position ",
                          std::to_string(entries[i].dataPosition),
                          ") does not match its checksum in the integrity record"});
  }
  if (check.damagedEntries.empty()) {
    check.state = Integrity::kVerified;
    check.damage.clear();
  } else {
    check.damage += mismatches;
  }
  return check;
}

}  // namespace

IntegrityCheck CheckIntegrity(const InputFile& file) { return Check(file, false); }

IntegrityCheck CheckCarriedArchive(const InputFile& program) { return Check(program, true); }

namespace {

// Each state's letter in a verdict message, followed by the damage when damaged.
constexpr std::pair<Integrity, char> kVerdictLetters[] = {
    {Integrity::kNoRecord, 'N'}, {Integrity::kVerified, 'V'}, {Integrity::kDamaged, 'D'}};

}  // namespace

// {kDamaged, "'a' is damaged: x"} encodes as "D'a' is damaged: x"; kVerified encodes as "V"
// whatever its damage field holds.
std::string EncodeVerdict(const IntegrityVerdict& verdict) {
  for (const auto& [state, letter] : kVerdictLetters) {
    if (state == verdict.state) {
      return letter + (state == Integrity::kDamaged ? verdict.damage : std::string());
    }
  }
  return "";  // no state without a letter
}

std::optional<IntegrityVerdict> DecodeVerdict(std::string_view message) {
  if (message.empty()) return std::nullopt;
  for (const auto& [state, letter] : kVerdictLetters) {
    if (letter != message[0]) continue;
    const std::string_view text = message.substr(1);
    // Only D may carry text, and it must: "D" alone and "Vx" both decode to nothing.
    if ((state == Integrity::kDamaged) == text.empty()) return std::nullopt;
    return IntegrityVerdict{.state = state, .damage = std::string(text)};
  }
  return std::nullopt;
}

}  // namespace ml
