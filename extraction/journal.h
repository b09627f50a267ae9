// The journal of a staged extraction (extraction/staged_files): the records of its plan and
// their format, and the reading of one left behind, in pieces, so that memory stays bounded
// whatever its size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/file.h"
#include "platform/function_ref.h"

namespace ml::journal {

// The journal: this first line, then records, each a kind letter and its fields, every field
// ending in a NUL byte (no name holds one). Paths are relative to the destination folder.
inline constexpr char kHeader[] = "module-launcher journal 1\n";

enum class Kind : char {
  kFolder = 'F',      // a missing folder, made under a temporary name beside its place
  kInside = 'I',      // a folder made inside a made folder, under its own name
  kWritten = 'W',     // a file written into a made folder under its own name
  kFileBeside = 'R',  // a file written beside its target under a temporary name, renamed onto it
  kPlanEnd = 'E',     // the plan is whole
  kMark = 'M',        // the data of every file is on the disk: the renames may begin
};

// One planned step. Paths are full paths.
struct Record {
  Kind kind;
  std::string staged{};     // where it is made: temporary folder, path inside a made folder, file
  std::string target{};     // kFolder, kWritten, kFileBeside: where it goes in the end
  std::string temporary{};  // kFileBeside: where it is when the renames reach it
  std::string backup{};     // kFileBeside: the target's backup name, when a backup is kept
  std::string aside{};      // kFileBeside: where the file it displaces waits until the end
  std::size_t entry = 0;    // kWritten, kFileBeside: the entry written
  // Kept by a run in memory, never in the journal: what its plan found at the names the renames
  // of a kFileBeside move away, the file displaced (at aside's source) and the target (moved to
  // its backup name); nothing where nothing was there or the run itself put what will be.
  std::optional<FoundName::Identity> displacedFound{};
  std::optional<FoundName::Identity> targetFound{};
};

// How many fields a record of the kind has; 0 for the letters that end the plan or mark it.
int FieldCount(Kind kind);

// A journal left behind, read through the file that was opened: once whole when constructed,
// to check it and to find where its plan ends and whether the mark follows; then again in
// pieces of a bounded number of records, as often as asked for.
class Reader {
 public:
  // What the journal holds.
  enum class Content {
    kCutInFirstLine,  // its run ended between making it and writing the plan: nothing was made
    kCutPlan,         // the plan was cut short, so it was never flushed: nothing was made
    kPlan,            // the plan is whole and unmarked: the run is to be undone
    kMarked,          // the plan and the mark: the run is to be finished
  };
  enum class Order { kOldestFirst, kNewestFirst };

  // Reads the journal in file, whose records name paths below destDir. Throws Failure
  // ("read the journal 'path': ...; nothing was changed") when it is no journal, holds a record
  // it does not expect, or names a path that is not below the folder.
  Reader(const InputFile& file, const std::string& destDir);

  Content content() const { return content_; }

  // Calls visit with the records of a whole plan (nothing for a cut one), in pieces, each
  // piece in the journal's order: the pieces from the oldest or from the newest. Throws
  // Failure should the journal read otherwise now than when it was checked, and before a
  // piece when a request to end the program came (ThrowIfStopRequested): a recovery can stop
  // there, as the next start goes on from the journal.
  void ForEachPiece(Order order, FunctionRef<void(const std::vector<Record>&)> visit) const;

 private:
  class Bytes;
  // Reads the records from offset up to end into records, when given, or checks them; the
  // offsets where pieces begin, when given, are added to.
  std::int64_t ReadRecords(Bytes& bytes, std::int64_t end, std::vector<Record>* records,
                           std::vector<std::int64_t>* pieces) const;
  Failure Damaged(const std::string& why) const;

  const InputFile& file_;
  const std::string& destDir_;
  Content content_ = Content::kCutInFirstLine;
  std::vector<std::int64_t> pieces_;  // where each piece of records begins
  std::int64_t planEnd_ = 0;          // where the letter that ends the plan lies
};

}  // namespace ml::journal
