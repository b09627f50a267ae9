#include "extraction/journal.h"

#include <algorithm>
#include <cstring>

#include "extraction/entry_name.h"
#include "platform/error.h"
#include "platform/paths.h"
#include "platform/stop_request.h"
#include "platform/text.h"

namespace ml::journal {

namespace {

// Read from the file in pieces of this size.
constexpr std::size_t kBufferSize = 1 << 20;
// A piece of records handed over at once holds about this many bytes in memory: its paths,
// and the records that hold them.
constexpr std::size_t kPieceBytes = 4 << 20;
// No name of an entry comes near this: its length is stored in 2 bytes, and a temporary
// name adds a few more.
constexpr std::size_t kLongestField = 1 << 20;

}  // namespace

int FieldCount(Kind kind) {
  switch (kind) {
    case Kind::kFolder:
      return 2;
    case Kind::kInside:
      return 1;
    case Kind::kWritten:
      return 2;
    case Kind::kFileBeside:
      return 5;
    default:
      return 0;
  }
}

// The bytes of the file from a position on, read through a buffer of bounded size.
class Reader::Bytes {
 public:
  Bytes(const InputFile& file, std::int64_t at) : file_(file), at_(at) {}

  std::int64_t at() const { return at_; }

  // The next byte, or -1 at the end of the file.
  int Next() {
    if (next_ == filled_ && !Fill()) return -1;
    ++at_;
    return static_cast<unsigned char>(buffer_[next_++]);
  }

  enum class FieldEnd { kNul, kFileEnd, kTooLong };
  // The bytes up to the next NUL byte, which is passed over, into field; or up to the end of
  // the file, or to more than longest.
  FieldEnd Field(std::string& field, std::size_t longest) {
    field.clear();
    while (true) {
      if (next_ == filled_ && !Fill()) return FieldEnd::kFileEnd;
      const char* begin = buffer_.data() + next_;
      const auto* nul = static_cast<const char*>(std::memchr(begin, '\0', filled_ - next_));
      const std::size_t length = nul ? static_cast<std::size_t>(nul - begin) : filled_ - next_;
      if (field.size() + length > longest) return FieldEnd::kTooLong;
      field.append(begin, length);
      next_ += length + (nul ? 1 : 0);
      at_ += static_cast<std::int64_t>(length + (nul ? 1 : 0));
      if (nul) return FieldEnd::kNul;
    }
  }

 private:
  bool Fill() {
    const std::int64_t left = file_.Size() - at_;
    if (left <= 0) return false;
    if (buffer_.empty()) buffer_.resize(kBufferSize);
    filled_ = static_cast<std::size_t>(std::min<std::int64_t>(left, kBufferSize));
    file_.ReadAt(at_, buffer_.data(), filled_);
    next_ = 0;
    return true;
  }

  const InputFile& file_;
  std::int64_t at_;
  std::vector<char> buffer_;
  std::size_t next_ = 0;
  std::size_t filled_ = 0;
};

Reader::Reader(const InputFile& file, const std::string& destDir) : file_(file), destDir_(destDir) {
  const std::string header = kHeader;
  std::string first(static_cast<std::size_t>(std::min<std::int64_t>(file.Size(), header.size())),
                    '\0');
  file.ReadAt(0, first.data(), first.size());
  if (first.size() < header.size() && header.compare(0, first.size(), first) == 0) {
    content_ = Content::kCutInFirstLine;
    return;
  }
  if (first != header) throw Damaged("it is not a journal");
  Bytes bytes(file, static_cast<std::int64_t>(header.size()));
  planEnd_ = ReadRecords(bytes, file.Size(), nullptr, &pieces_);
  if (planEnd_ < 0 || planEnd_ == file.Size()) {
    content_ = Content::kCutPlan;
    return;
  }
  // What follows the mark, if anything, is not read.
  switch (bytes.Next()) {
    case -1:
      content_ = Content::kPlan;
      break;
    case static_cast<unsigned char>(Kind::kMark):
      content_ = Content::kMarked;
      break;
    default:
      throw Damaged("it holds a record it does not expect");
  }
}

std::int64_t Reader::ReadRecords(Bytes& bytes, std::int64_t end, std::vector<Record>* records,
                                 std::vector<std::int64_t>* pieces) const {
  std::size_t pieceBytes = kPieceBytes;
  std::string relative;
  while (bytes.at() < end) {
    const int letter = bytes.Next();
    if (letter == static_cast<unsigned char>(Kind::kPlanEnd)) return bytes.at() - 1;
    const auto kind = static_cast<Kind>(letter);
    if (FieldCount(kind) == 0) throw Damaged("it holds a record it does not expect");
    if (pieces && pieceBytes >= kPieceBytes) {
      pieces->push_back(bytes.at() - 1);
      pieceBytes = 0;
    }
    Record record{.kind = kind};
    std::string* fields[] = {&record.staged, &record.target, &record.temporary, &record.backup,
                             &record.aside};
    pieceBytes += sizeof(Record);
    for (int i = 0; i < FieldCount(kind); ++i) {
      switch (bytes.Field(relative, kLongestField)) {
        case Bytes::FieldEnd::kNul:
          break;
        case Bytes::FieldEnd::kFileEnd:
          return -1;  // cut short while it was written: nothing it names was made
        case Bytes::FieldEnd::kTooLong:
          throw Damaged("it names a path longer than any entry's");
      }
      if (relative.empty()) continue;
      // Only names below the folder: a journal can never point elsewhere.
      if (NameLeavesFolderReason(relative)) throw Damaged(Concat({"it names '", relative, "'"}));
      // The full path, and what the allocator keeps beside it.
      pieceBytes += destDir_.size() + relative.size() + 2 * sizeof(void*);
      if (records) *fields[i] = JoinPath(destDir_, relative);
    }
    if (records) records->push_back(std::move(record));
  }
  return end;
}

void Reader::ForEachPiece(Order order, FunctionRef<void(const std::vector<Record>&)> visit) const {
  if (content_ != Content::kPlan && content_ != Content::kMarked) return;
  std::vector<Record> records;
  for (std::size_t n = 0; n < pieces_.size(); ++n) {
    const std::size_t i = order == Order::kOldestFirst ? n : pieces_.size() - 1 - n;
    const std::int64_t end = i + 1 < pieces_.size() ? pieces_[i + 1] : planEnd_;
    Bytes bytes(file_, pieces_[i]);
    records.clear();
    // Only this user may change it, and launchers wait for the lock: one that reads otherwise
    // now was changed by hand, maybe after some of it was acted on.
    bool same = false;
    try {
      same = ReadRecords(bytes, end, &records, nullptr) == end;
    } catch (const Failure&) {
    }
    if (!same) {
      throw Failure(Describe("read the journal", file_.path(), "it changed while it was read"));
    }
    // What is acted on is left as the next start can go on from, piece after piece.
    ThrowIfStopRequested();
    visit(records);
  }
}

Failure Reader::Damaged(const std::string& why) const {
  return Failure(Describe("read the journal", file_.path(), why + "; nothing was changed"));
}

}  // namespace ml::journal
