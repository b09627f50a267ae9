// The staged, journalled set of files of one extraction: every entry is written where nobody
// looks yet, the plan of every name is kept on the disk before the first one is made, and the
// renames that put them in place begin only once the data of all is on the disk and a mark
// says so. A run that ends part-way is undone (before the mark) or finished (after it), by
// itself or by the next start, from its journal.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "extraction/extraction_steps.h"
#include "platform/file.h"
#include "platform/function_ref.h"
#include "platform/text.h"
#include "platform/trust.h"

namespace ml {

// Backups are named after the file they keep: "<name>.<tag>.backup". Users and the host
// application look for backups under this tag, so it never changes.
inline constexpr char kBackupTag[] = "Form1";

// The journal of an extraction, in the folder it writes into, while it runs.
inline constexpr char kJournalName[] = "ModuleLauncher.journal";

// One file to write: where, and its data in the source file.
struct StagedEntry {
  std::vector<std::string> parts;  // the folders below the destination, then the file name
  std::int64_t dataOffset = 0;     // zero-based
  std::int64_t size = 0;
  bool backup = false;      // a target that holds data is kept under its backup name
  bool executable = false;  // made executable where the system has such a permission
};

// A folder the plan would write into, or a file it would replace or set aside, that another
// user could change: refused before anything was written.
class ChangeableByOthers : public Failure {
 public:
  explicit ChangeableByOthers(Distrust distrust)
      : Failure(Describe("write into", distrust.path,
                         Concat({distrust.reason,
                                 ", so it is not written into or replaced: ", distrust.remedy}))),
        distrust_(std::move(distrust)) {}
  const Distrust& distrust() const { return distrust_; }

 private:
  Distrust distrust_;
};

// Writes the entries, in their order (a later one of a name replaces an earlier one, or keeps
// it as the backup), into destination, all or none, every change made through it (never by a
// full path):
// - Planned first, before anything is made: the last folder level of an entry that is missing
//   is made (its parent must be there), under a temporary name beside its place, and the
//   entries for it are written into it under their own names; every other entry is written
//   beside its target under a temporary name. A target that holds exactly the entry's data is
//   left as it is. What the renames could not replace (a folder, a pipe, a device at a target
//   or its backup name) and a link where a folder goes are refused now: Failure, and nothing
//   written; a folder, a target or an older backup another user could change (JudgeFound)
//   likewise, as ChangeableByOthers. The plan goes
//   into the journal, which only this user may read or write (see
//   DestinationFolder::CreateOwn), and which is flushed, and the folder after it.
// - Every entry is written, taking the permissions of the file it replaces, and every folder
//   made, below destination (see DestinationFolder: on Linux never through a link);
//   then verify runs, while the disk takes the data written so far (a failure it throws undoes
//   the run); the data of all is flushed to the disk, and the mark in the journal after it.
// - Made folders are renamed into place, and each other target: the file it replaces (or, for
//   a backup, an older backup) set aside, the target moved to its backup name where one is
//   kept, the new file renamed in. The names are flushed; what was set aside and the journal
//   are removed.
// A failure, or a request to end the program, undoes every step taken, last first, and
// throws Failure naming the target; where a step cannot be undone after the mark, the journal
// stays for the next start to finish the run.
void WriteStaged(const InputFile& source, DestinationFolder& destination,
                 const std::vector<StagedEntry>& entries, ExtractionSteps& steps,
                 FunctionRef<void()> verify);

// Whether an extraction into destination left its journal: one look-up of a name. Throws
// NotOurs when a file that is not this user's own journal has its name
// (DestinationFolder::OpenOwn), which is never read. A journal that cannot be opened now
// (another launcher's run is writing it) counts as left behind, for RecoverExtraction to look
// at under the folder's lock.
bool ExtractionLeftBehind(DestinationFolder& destination);

enum class Recovery { kNothingLeft, kUndone, kFinished };

// Finishes (mark written) or undoes (no mark) an extraction into destination that ended
// without doing so, from its journal, then removes the journal. Only names the journal lists
// are touched, each looked at afresh below destination, never through a link: one that is a
// link now, has a link on the way, or is another user's is left as it is and told of to
// steps (LeftAlone). The journal must be this user's own; otherwise throws NotOurs naming it
// (DestinationFolder::OpenOwn). For one holding the folder's lock.
Recovery RecoverExtraction(DestinationFolder& destination, ExtractionSteps& steps);

}  // namespace ml
