#include "extraction/staged_files.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>

#include "extraction/entry_name.h"
#include "extraction/journal.h"
#include "platform/error.h"
#include "platform/paths.h"
#include "platform/stop_request.h"
#include "platform/text.h"
#include "platform/trust.h"

namespace ml {

namespace {

using journal::FieldCount;
using journal::Kind;
using journal::Record;

// Where the part of a path below destDir begins: behind destDir and its separator.
std::size_t BelowStart(const std::string& destDir) {
  const bool separated = !destDir.empty() && IsSeparator(destDir.back());
  return destDir.size() + (separated ? 0 : 1);
}

// path below destDir, relative to it; "" for destDir itself.
std::string Relative(const std::string& destDir, const std::string& path) {
  const std::size_t skip = BelowStart(destDir);
  return skip >= path.size() ? "" : path.substr(skip);
}

// Adds the record to out, its paths relative to destDir.
void EncodeRecord(const std::string& destDir, const Record& record, std::string& out) {
  const std::size_t skip = BelowStart(destDir);
  out += static_cast<char>(record.kind);
  const std::string* fields[] = {&record.staged, &record.target, &record.temporary, &record.backup,
                                 &record.aside};
  for (int i = 0; i < FieldCount(record.kind); ++i) {
    if (fields[i]->size() > skip) out.append(*fields[i], skip);
    out += '\0';
  }
}

std::string JournalPath(const std::string& destDir) { return JoinPath(destDir, kJournalName); }

bool Exists(DestinationFolder& destination, const std::string& path) {
  return destination.Find(Relative(destination.path(), path)).kind() != FileKind::kNothing;
}

// Why the name found cannot be given up to a file in the rename phase; nothing when it can
// (nothing there, a file, or a link, which is set aside itself whatever it leads to).
std::optional<std::string> InTheWayReason(const FoundName& found) {
  switch (found.kind()) {
    case FileKind::kFolder:
      return "a folder of that name is in the way";
    case FileKind::kOther:
      return "something other than a file (a pipe, a socket or a device) has that name";
    default:
      return std::nullopt;
  }
}

// Refuses what another user could change: nothing is written into such a folder, and no such
// file is replaced or lends its permissions.
void RequireTrusted(const FoundName& found) {
  if (std::optional<Distrust> distrust = JudgeFound(found)) {
    throw ChangeableByOthers(std::move(*distrust));
  }
}

// What has the name path now, refused unless it is the object the plan found there and judged:
// one put in its place since is never replaced, set aside or copied from, whoever put it there.
FoundName FoundAsJudged(DestinationFolder& destination, const std::string& path,
                        const std::optional<FoundName::Identity>& judged) {
  FoundName now = destination.Find(Relative(destination.path(), path));
  if (now.identity() != judged) {
    throw Failure(
        Describe("replace", path, "something else has taken its name since it was looked at"));
  }
  return now;
}

// Whether the regular file found holds exactly size bytes of source from offset.
bool HoldsData(DestinationFolder& destination, const FoundName& found, const InputFile& source,
               std::int64_t offset, std::int64_t size) {
  try {
    const InputFile file = destination.Read(found);
    if (file.Size() != size) return false;
    constexpr std::int64_t kPiece = 64 * 1024;
    std::vector<char> held(kPiece);
    std::vector<char> carried(kPiece);
    for (std::int64_t at = 0; at < size; at += kPiece) {
      const auto piece = static_cast<std::size_t>(std::min(kPiece, size - at));
      file.ReadAt(at, held.data(), piece);
      source.ReadAt(offset + at, carried.data(), piece);
      if (std::memcmp(held.data(), carried.data(), piece) != 0) return false;
    }
    return true;
  } catch (const Failure&) {
    return false;
  }
}

// A flush of all written so far begins in the background once this many entries or bytes
// have been written since the last one began: a few such flushes let the disk work while the
// rest is written (5,000 entries of 4 KiB, measured: a sixth faster), where one after every
// entry would cost a commit of the file system's journal each and come out slower.
constexpr int kFlushAheadEntries = 1000;
constexpr std::int64_t kFlushAheadBytes = 32 << 20;

// A step a run has taken, which undoing it takes back. The paths are those of the run's plan,
// which stays as it is while the run lasts.
struct Step {
  enum class What { kMadeFolder, kWroteFile, kRenamed } what;
  const std::string* path;
  const std::string* to = nullptr;  // kRenamed: where path was renamed to
};

// The renames from the mark on, the same for a run and for the next start that finishes it:
// each looks at what is there, so a step already taken is not taken again, and each is made
// in destination's folders, never through a link. A step taken is added to taken, when given,
// so that a run can undo it.
class Renames {
 public:
  // taken, when given, is the run's own list; otherwise the renames finish an earlier run.
  Renames(ExtractionSteps& steps, DestinationFolder& destination, std::vector<Step>* taken)
      : steps_(steps), destination_(destination), destDir_(destination.path()), taken_(taken) {}

  void PlaceAll(const std::vector<Record>& records) {
    for (const Record& record : records) {
      if (record.kind == Kind::kFolder)
        Finishing(
            [&] {
              if (taken_ || Exists(destination_, record.staged))
                Rename(record.staged, record.target);
            },
            record.staged);
    }
    for (const Record& record : records) {
      if (record.kind == Kind::kWritten) steps_.Placed(record.target, std::nullopt);
      if (record.kind == Kind::kFileBeside) Finishing([&] { Place(record); }, record.target);
    }
  }

 private:
  // A run's own step; or, finishing an earlier run, one whose names changed since (a link put
  // on the way among them) is left as it is and told of, so that the rest is finished.
  template <typename Action>
  void Finishing(const Action& action, const std::string& path) {
    if (taken_) return action();
    try {
      action();
    } catch (const Failure& failure) {
      steps_.LeftAlone(path, failure.details());
    }
  }

  // The file that was at the target (or at its backup name, when a backup is kept) is set
  // aside, not removed, so the run can still be undone.
  void Place(const Record& record) {
    if (!taken_ && !Exists(destination_, record.temporary)) return;  // placed before the run ended
    const bool keepsBackup = !record.backup.empty();
    const bool targetThere = Exists(destination_, record.target);
    const std::string& displaced = keepsBackup ? record.backup : record.target;
    if ((targetThere || !keepsBackup) && !record.aside.empty() && Exists(destination_, displaced) &&
        !Exists(destination_, record.aside)) {
      RequireFound(displaced, record.displacedFound);
      Rename(displaced, record.aside);
    }
    if (keepsBackup && targetThere) {
      RequireFound(record.target, record.targetFound);
      Rename(record.target, record.backup);
    }
    Rename(record.temporary, record.target);
    steps_.Placed(record.target, keepsBackup && targetThere
                                     ? std::optional<std::string>(record.backup)
                                     : std::nullopt);
  }

  // A run's own rename moves away only what its plan found and judged at path.
  void RequireFound(const std::string& path, const std::optional<FoundName::Identity>& found) {
    if (taken_ && found) FoundAsJudged(destination_, path, found);
  }

  void Rename(const std::string& from, const std::string& to) {
    ThrowIfStopRequested();
    steps_.Renaming(from, to);
    destination_.Rename(Relative(destDir_, from), Relative(destDir_, to));
    if (taken_) taken_->push_back({.what = Step::What::kRenamed, .path = &from, .to = &to});
  }

  ExtractionSteps& steps_;
  DestinationFolder& destination_;
  const std::string& destDir_;
  std::vector<Step>* taken_;
};

// Removes what the journal lists, when it is what removal allows and this user's: the run is
// complete or undone, and what cannot be removed must not fail it. What is left is told of.
void Discard(DestinationFolder& destination, ExtractionSteps& steps, const std::string& path,
             DestinationFolder::Removal removal) {
  if (const auto reason = destination.Remove(Relative(destination.path(), path), removal)) {
    steps.LeftAlone(path, *reason);
  }
}

// Removes what was set aside: a file, or a link that stood at a target and was renamed itself.
void DiscardAside(DestinationFolder& destination, ExtractionSteps& steps,
                  const std::vector<Record>& records) {
  for (const Record& record : records) {
    if (record.kind == Kind::kFileBeside && !record.aside.empty()) {
      Discard(destination, steps, record.aside, DestinationFolder::Removal::kFileOrLink);
    }
  }
}

class Extraction {
 public:
  Extraction(const InputFile& source, DestinationFolder& destination,
             const std::vector<StagedEntry>& entries, ExtractionSteps& steps,
             FunctionRef<void()> verify)
      : source_(source),
        destination_(destination),
        destDir_(destination.path()),
        entries_(entries),
        steps_(steps),
        verify_(verify) {}

  void Plan();
  void Run();
  // Undoes every step taken, last first. Returns what could not be undone, a clause for the
  // report; empty when everything was.
  std::string Undo() noexcept;

 private:
  struct Folder {
    std::string path;
    std::string now;  // where it is until the renames
    bool made = false;
  };
  // What a target will hold when the entries before this one are in place.
  struct TargetState {
    std::string path;  // as first planned, in the letter case the file system keeps
    bool holdsData;    // a backup is kept of it
    bool there;        // something has the name, which is set aside
    std::optional<FoundName::Identity> found = {};  // what the plan found there, when anything
  };

  Folder& FolderFor(const std::string& path, const std::string& wanted, bool last);
  std::optional<std::size_t> KnownFolder(const std::string& path) const;
  // The target planned before under this name, in any letter case the file system would take
  // for it; nothing when it is new.
  TargetState* KnownTarget(const std::string& target);
  TargetState& AddTarget(TargetState state);
  void PlanEntry(std::size_t index);
  void Stage(const Record& record);
  void WriteJournal(const std::string& bytes);

  const InputFile& source_;
  // Everything is looked at, made, renamed and removed through it, below it: a link put in
  // place of a folder since the plan looked at it is refused, not followed.
  DestinationFolder& destination_;
  const std::string& destDir_;
  const std::vector<StagedEntry>& entries_;
  ExtractionSteps& steps_;
  FunctionRef<void()> verify_;
  std::vector<Record> records_;
  std::vector<Folder> folders_;
  // The folders and the targets by a key that names taken for one (SameName) share, so that
  // thousands of entries are not each compared with every one before them.
  std::unordered_multimap<std::size_t, std::size_t> foldersByKey_;
  std::vector<TargetState> targets_;
  std::unordered_multimap<std::size_t, std::size_t> targetsByKey_;
  std::vector<std::string> backups_;  // backup names the plan fills
  std::unique_ptr<OutputFile> journal_;
  std::vector<Step> taken_;  // every step taken, in order
  std::string folderPath_;   // PlanEntry's
};

// A hash of the letters of ASCII in one case, other bytes left out: file systems that ignore
// letter case may fold those differently. The first skip bytes, which all paths of a run share
// (the destination folder), are left out too.
std::size_t NameKey(const std::string& path, std::size_t skip) {
  std::uint64_t hash = 14695981039346656037u;  // FNV-1a
  for (std::size_t i = std::min(skip, path.size()); i < path.size(); ++i) {
    const auto byte = static_cast<unsigned char>(AsciiLower(path[i]));
    if (byte >= 0x80) continue;
    hash = (hash ^ byte) * 1099511628211u;
  }
  return static_cast<std::size_t>(hash);
}

std::optional<std::size_t> Extraction::KnownFolder(const std::string& path) const {
  const auto [first, end] = foldersByKey_.equal_range(NameKey(path, destDir_.size()));
  for (auto found = first; found != end; ++found) {
    if (SameName(folders_[found->second].path, path)) return found->second;
  }
  return std::nullopt;
}

Extraction::Folder& Extraction::FolderFor(const std::string& path, const std::string& wanted,
                                          bool last) {
  // Entries of one folder mostly follow each other.
  if (!folders_.empty() && folders_.back().path == path) return folders_.back();
  if (const auto known = KnownFolder(path)) return folders_[*known];
  Folder folder{path, path, false};
  if (WithTrailingSeparator(path) != WithTrailingSeparator(destDir_)) {
    const Folder parent = FolderFor(FolderOf(path), wanted, false);
    if (KnownTarget(path)) {
      throw Failure(Describe("create folder", path, "a file of that name is in the way"));
    }
    if (parent.made) {
      folder.now = JoinPath(parent.now, FileName(path));
      folder.made = true;
      records_.push_back({.kind = Kind::kInside, .staged = folder.now});
    } else {
      const FoundName found = destination_.Find(Relative(destDir_, path));
      switch (found.kind()) {
        case FileKind::kFolder:
          RequireTrusted(found);
          break;
        case FileKind::kLink:
          throw Failure(
              Describe("create folder", wanted,
                       Concat({"'", path, "' is a link, and links are not followed here"})));
        case FileKind::kNothing:
          if (!last) {
            throw Failure(
                Describe("create folder", wanted,
                         Concat({"the folder '", path, "' that would hold it is missing"})));
          }
          folder.now = TemporaryName(path);
          folder.made = true;
          records_.push_back({.kind = Kind::kFolder, .staged = folder.now, .target = path});
          break;
        default:
          throw Failure(Describe("create folder", path, "a file of that name is in the way"));
      }
    }
  }
  foldersByKey_.emplace(NameKey(path, destDir_.size()), folders_.size());
  folders_.push_back(folder);
  return folders_.back();
}

Extraction::TargetState* Extraction::KnownTarget(const std::string& target) {
  const auto [first, end] = targetsByKey_.equal_range(NameKey(target, destDir_.size()));
  for (auto found = first; found != end; ++found) {
    if (SameName(targets_[found->second].path, target)) return &targets_[found->second];
  }
  return nullptr;
}

Extraction::TargetState& Extraction::AddTarget(TargetState state) {
  targetsByKey_.emplace(NameKey(state.path, destDir_.size()), targets_.size());
  targets_.push_back(std::move(state));
  return targets_.back();
}

std::string BackupPath(const std::string& target) {
  return Concat({target, ".", kBackupTag, ".backup"});
}

void Extraction::PlanEntry(std::size_t index) {
  const StagedEntry& entry = entries_[index];
  // Made in one string kept for all entries: thousands are planned at once.
  std::string& folderPath = folderPath_;
  folderPath = destDir_;
  for (std::size_t i = 0; i + 1 < entry.parts.size(); ++i) {
    if (folderPath.empty() || !IsSeparator(folderPath.back())) folderPath += kSeparator;
    folderPath += entry.parts[i];
  }
  // Nothing below adds a folder, so the reference stays good.
  const Folder& folder = FolderFor(folderPath, folderPath, true);
  const std::string target = JoinPath(folder.path, entry.parts.back());
  if (KnownFolder(target)) {
    throw Failure(Describe("write", target, "a folder of that name is in the way"));
  }
  TargetState* known = KnownTarget(target);
  // What this entry, the first of its target, finds there; a later one's is the run's own.
  std::optional<FoundName::Identity> firstFound;
  if (folder.made && !known) {
    records_.push_back({.kind = Kind::kWritten,
                        .staged = JoinPath(folder.now, entry.parts.back()),
                        .target = target,
                        .entry = index});
    AddTarget({.path = target, .holdsData = entry.size > 0, .there = true});
    return;
  }
  if (!known) {
    // What the renames could not set aside is refused now, while the folder is as it was
    // (a made folder is empty), and so is a file another user could change.
    const std::string relative = Relative(destDir_, target);
    const FoundName found = destination_.Find(relative);
    if (const auto reason = InTheWayReason(found)) {
      throw Failure(Describe("write", target, *reason));
    }
    const bool regular = found.kind() == FileKind::kRegular;
    if (regular) RequireTrusted(found);
    firstFound = found.identity();
    if (regular && found.size() == entry.size &&
        HoldsData(destination_, found, source_, entry.dataOffset, entry.size)) {
      // Left as it is: a repeated extraction never pushes the user's original out of the
      // backup with a copy of the entry.
      AddTarget({.path = target, .holdsData = entry.size > 0, .there = true, .found = firstFound});
      return;
    }
    // A link is kept as the backup like a file: what it leads to is not looked at.
    const bool there = found.kind() != FileKind::kNothing;
    known = &AddTarget(
        {.path = there ? JoinPath(folder.path, destination_.StoredName(relative)) : target,
         .holdsData = (regular && found.size() > 0) || found.kind() == FileKind::kLink,
         .there = there,
         .found = firstFound});
  }
  const std::string temporaryName = FileName(TemporaryName(target));
  Record record{.kind = Kind::kFileBeside,
                .staged = JoinPath(folder.now, temporaryName),
                .target = target,
                .temporary = JoinPath(folder.path, temporaryName),
                .entry = index};
  if (entry.backup && known->holdsData) {
    record.backup = BackupPath(known->path);
    const FoundName backup = destination_.Find(Relative(destDir_, record.backup));
    if (const auto reason = InTheWayReason(backup)) {
      throw Failure(Describe(Concat({"keep '", target, "' as"}), record.backup, *reason));
    }
    // An older backup is set aside and removed: not one another user could change.
    if (backup.kind() == FileKind::kRegular) RequireTrusted(backup);
    const bool plannedBefore =
        std::any_of(backups_.begin(), backups_.end(),
                    [&](const std::string& name) { return SameName(name, record.backup); });
    if (backup.kind() != FileKind::kNothing || plannedBefore) {
      record.aside = TemporaryName(record.backup);
    }
    // One planned before is the run's own by then.
    if (!plannedBefore) record.displacedFound = backup.identity();
    record.targetFound = firstFound;
    backups_.push_back(record.backup);
  } else if (known->there) {
    record.aside = TemporaryName(target);
    record.displacedFound = firstFound;
  }
  known->holdsData = entry.size > 0;
  known->there = true;
  records_.push_back(std::move(record));
}

void Extraction::Plan() {
  records_.reserve(entries_.size());
  targets_.reserve(entries_.size());
  targetsByKey_.reserve(entries_.size());
  for (std::size_t i = 0; i < entries_.size(); ++i) PlanEntry(i);
}

void Extraction::WriteJournal(const std::string& bytes) {
  journal_->Write(bytes.data(), bytes.size());
  journal_->Flush();
}

void Extraction::Stage(const Record& record) {
  const std::string relative = Relative(destDir_, record.staged);
  if (record.kind == Kind::kFolder || record.kind == Kind::kInside) {
    destination_.MakeFolder(relative);
    taken_.push_back({.what = Step::What::kMadeFolder, .path = &record.staged});
    return;
  }
  const StagedEntry& entry = entries_[record.entry];
  // A failure names the target first: the temporary name alone would tell the user nothing.
  try {
    OutputFile out = destination_.CreateNew(relative, entry.executable);
    taken_.push_back({.what = Step::What::kWroteFile, .path = &record.staged});
    out.CopyFrom(source_, entry.dataOffset, entry.size);
    steps_.EntryStaged(record.target, record.staged);
    if (record.kind == Kind::kFileBeside) {
      // Taken from the file the plan judged, not from whatever has its name now.
      out.TakePermissionsOf(
          FoundAsJudged(destination_, record.target, KnownTarget(record.target)->found));
    }
    out.CloseStaged();
  } catch (const Failure& failure) {
    throw Failure(Describe("write", record.target, failure.what()), failure.cause());
  }
}

void Extraction::Run() {
  std::vector<std::string> folders;
  for (const Folder& folder : folders_) {
    if (!folder.made) folders.push_back(Relative(destDir_, folder.path));
  }
  // Opened before the first write, so that the flush reports every failure since.
  FileSystemFlush flush(destination_, folders);
  std::string plan = journal::kHeader;
  // At most this much, made in one allocation: the paths lose destDir in the journal.
  std::size_t planSize = plan.size() + 1;
  for (const Record& record : records_) {
    planSize += 6 + record.staged.size() + record.target.size() + record.temporary.size() +
                record.backup.size() + record.aside.size();
  }
  plan.reserve(planSize);
  for (const Record& record : records_) EncodeRecord(destDir_, record, plan);
  plan += static_cast<char>(Kind::kPlanEnd);
  journal_ = std::make_unique<OutputFile>(destination_.CreateOwn(kJournalName));
  WriteJournal(plan);
  // The journal's name too: on a file system that writes names in no set order, a power cut
  // could otherwise keep files it lists and lose the journal that removes them.
  destination_.Flush();
  steps_.PlanWritten();

  int entriesSinceFlush = 0;
  std::int64_t bytesSinceFlush = 0;
  for (const Record& record : records_) {
    ThrowIfStopRequested();
    // Before an entry, so that none begins after the last one, where the flush at the end
    // follows at once.
    if ((entriesSinceFlush >= kFlushAheadEntries || bytesSinceFlush >= kFlushAheadBytes) &&
        flush.BeginAhead()) {
      entriesSinceFlush = 0;
      bytesSinceFlush = 0;
    }
    Stage(record);
    if (record.kind == Kind::kWritten || record.kind == Kind::kFileBeside) {
      ++entriesSinceFlush;
      bytesSinceFlush += entries_[record.entry].size;
    }
  }
  // Before the wait for the disk and the mark: a check that fails undoes the run.
  ThrowIfStopRequested();
  verify_();
  flush.Flush("the files written into");
  steps_.DataFlushed();
  ThrowIfStopRequested();
  WriteJournal(std::string(1, static_cast<char>(Kind::kMark)));
  steps_.MarkWritten();

  Renames(steps_, destination_, &taken_).PlaceAll(records_);
  flush.Flush("the names in");
  DiscardAside(destination_, steps_, records_);
  journal_->Close();
  Discard(destination_, steps_, JournalPath(destDir_), DestinationFolder::Removal::kFile);
}

std::string Extraction::Undo() noexcept {
  try {
    // What could not be taken away: while anything is, the journal stays, so that the next
    // start finishes the undo, and the report never says the folder is as it was.
    std::string left;
    const auto remove = [&](const std::string& path, DestinationFolder::Removal removal) {
      if (const auto reason = destination_.Remove(Relative(destDir_, path), removal)) {
        steps_.LeftAlone(path, *reason);
        left += Concat({(left.empty() ? "'" : ", '"), path, "' (", *reason, ")"});
      }
    };
    for (auto step = taken_.rbegin(); step != taken_.rend(); ++step) {
      switch (step->what) {
        case Step::What::kRenamed:
          try {
            destination_.Rename(Relative(destDir_, *step->to), Relative(destDir_, *step->path));
          } catch (const Failure& failure) {
            // The journal stays: the next start finishes the run from it.
            return Concat({"the run could not be undone (", failure.details(),
                           "), and the next start finishes it from '", JournalPath(destDir_), "'"});
          }
          break;
        case Step::What::kWroteFile:
          remove(*step->path, DestinationFolder::Removal::kFile);
          break;
        case Step::What::kMadeFolder:
          remove(*step->path, DestinationFolder::Removal::kEmptyFolder);
          break;
      }
    }
    if (journal_) {
      try {
        journal_->Close();
      } catch (const Failure&) {
      }
      const std::string journal = JournalPath(destDir_);
      if (left.empty()) remove(journal, DestinationFolder::Removal::kFile);
      if (!left.empty()) {
        return Concat({"the run could not be undone: ", left, " could not be removed, and the ",
                       "next start finishes the undo from '", journal, "'"});
      }
    }
  } catch (...) {
    // Out of memory on the way: the journal, if any, lets the next start finish.
  }
  return "";
}

}  // namespace

void WriteStaged(const InputFile& source, DestinationFolder& destination,
                 const std::vector<StagedEntry>& entries, ExtractionSteps& steps,
                 FunctionRef<void()> verify) {
  // Held from before the first name is made until everything is undone or in place.
  const HeldStopRequests held;
  Extraction extraction(source, destination, entries, steps, verify);
  extraction.Plan();
  try {
    extraction.Run();
  } catch (const Failure& failure) {
    const std::string note = extraction.Undo();
    if (note.empty()) throw;
    throw Failure(Concat({failure.details(), "; ", note}), failure.cause());
  } catch (...) {
    extraction.Undo();
    throw;
  }
}

bool ExtractionLeftBehind(DestinationFolder& destination) {
  try {
    return destination.OpenOwn(kJournalName) != nullptr;
  } catch (const NotOurs&) {
    throw;
  } catch (const Failure&) {
    // There, but not to be read now: on Windows another launcher's run holds its journal
    // open for nobody else. Looked at again once the folder's lock is held.
    return true;
  }
}

Recovery RecoverExtraction(DestinationFolder& destination, ExtractionSteps& steps) {
  const std::string& destDir = destination.path();
  const std::string path = JournalPath(destDir);
  const std::unique_ptr<InputFile> file = destination.OpenOwn(kJournalName);
  if (!file) return Recovery::kNothingLeft;
  // Read in pieces, as often as needed, so that a journal of any size costs little memory.
  const journal::Reader journal(*file, destDir);
  using Content = journal::Reader::Content;
  using Order = journal::Reader::Order;
  // Each name is looked at afresh, below the folder and never through a link: one that is a
  // link now, or another user's, is left as it is and told of.
  if (journal.content() == Content::kMarked) {
    Renames renames(steps, destination, nullptr);
    journal.ForEachPiece(Order::kOldestFirst,
                         [&](const std::vector<Record>& records) { renames.PlaceAll(records); });
    FileSystemFlush(destination, {""}).Flush("the names in");
    journal.ForEachPiece(Order::kOldestFirst, [&](const std::vector<Record>& records) {
      DiscardAside(destination, steps, records);
    });
  } else if (journal.content() == Content::kPlan) {
    // Newest first, so that what was made in a made folder goes before the folder.
    journal.ForEachPiece(Order::kNewestFirst, [&](const std::vector<Record>& records) {
      for (auto record = records.rbegin(); record != records.rend(); ++record) {
        Discard(destination, steps, record->staged,
                record->kind == Kind::kFolder || record->kind == Kind::kInside
                    ? DestinationFolder::Removal::kEmptyFolder
                    : DestinationFolder::Removal::kFile);
      }
    });
  }
  // A journal cut short was never flushed, so nothing it names was made.
  Discard(destination, steps, path, DestinationFolder::Removal::kFile);
  return journal.content() == Content::kMarked ? Recovery::kFinished : Recovery::kUndone;
}

}  // namespace ml
