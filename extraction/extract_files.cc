#include "extraction/extract_files.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "extraction/atomic_file.h"
#include "extraction/payload.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/paths.h"

namespace ml {

namespace {

bool IsNameSeparator(char c) { return c == '\\' || c == '/'; }

// The entry's name as text, refused with the reason when writing it could leave destDir.
std::string SafeEntryName(const InputFile& program, const PayloadEntry& entry) {
  const std::string name = AnsiToUtf8(entry.name);
  const std::string reason = UnsafeEntryNameReason(name);
  if (!reason.empty()) {
    throw Failure("refuse entry '" + name + "' of '" + program.path() + "': " + reason);
  }
  return name;
}

// Installers are started by the launcher, so they need to be runnable where that matters.
bool IsProgramName(const std::string& name) {
  if (name.size() < 4) return false;
  std::string suffix = name.substr(name.size() - 4);
  std::transform(suffix.begin(), suffix.end(), suffix.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return suffix == ".exe";
}

// Beside the target, named after the target's name as the file system reports it.
std::string BackupPath(const std::string& target) {
  return target.substr(0, FileNameStart(target)) + StoredFileName(target) + "." + kBackupTag +
         ".backup";
}

// Why the name at path cannot be given up to a file in the rename phase; empty when it can
// (nothing there, a file, or a link, which is replaced itself whatever it leads to).
std::string InTheWayReason(const std::string& path) {
  switch (NameKindOf(path)) {
    case FileKind::kFolder:
      return "a folder of that name is in the way";
    case FileKind::kOther:
      return "something other than a file (a pipe, a socket or a device) has that name";
    default:
      return "";
  }
}

// Moves a file an entry moved aside back under its name. One that cannot be is named in the
// report (note), so the user can find it; the failure that started the undoing stays the reason.
void PutBack(const std::string& from, const std::string& to, std::string& note) {
  if (from.empty()) return;
  try {
    RenameWithoutReplacing(from, to);
  } catch (const Failure&) {
    note += "; '" + to + "' is kept as '" + from + "'";
  }
}

// Whether the file at path holds exactly the entry's data.
bool HoldsEntryData(const std::string& path, const InputFile& program, const PayloadEntry& entry) {
  try {
    const InputFile file(path);
    if (file.Size() != entry.size) return false;
    constexpr std::int64_t kPiece = 64 * 1024;
    std::vector<char> held(kPiece);
    std::vector<char> carried(kPiece);
    for (std::int64_t at = 0; at < entry.size; at += kPiece) {
      const auto piece = static_cast<std::size_t>(std::min(kPiece, entry.size - at));
      file.ReadAt(at, held.data(), piece);
      program.ReadAt(entry.dataPosition - 1 + at, carried.data(), piece);
      if (std::memcmp(held.data(), carried.data(), piece) != 0) return false;
    }
    return true;
  } catch (const Failure&) {
    return false;
  }
}

// Starting write-back is a system call that waits until the disk requests are queued (56 µs
// a file of 4 KiB, measured): worth it for a large entry, whose writing to disk then overlaps
// the copying of the rest, not for small ones, which the one flush at the end writes together.
constexpr std::int64_t kStartWriteBackFrom = 1 << 20;

// A flush of all written so far begins in the background once this many entries or bytes
// have been written since the last one began: a few such flushes let the disk work while the
// rest is written (5,000 entries of 4 KiB, measured: a sixth faster), where one after every
// entry would cost a commit of the file system's journal each and come out slower.
constexpr int kFlushAheadEntries = 1000;
constexpr std::int64_t kFlushAheadBytes = 32 << 20;

// An extraction in two halves, all entries or none: every entry is written where nobody looks
// yet and the data of all of them flushed to disk first; only then are they put in place
// (backups made as they go) and the folders' names flushed. A failure before that leaves the
// destination as it was: the files written and the folders made are removed.
// An entry for a folder that is there is written beside its target and renamed over it. A
// missing folder is made under a temporary name beside its place, the entries for it are
// written into it under their own names, and one rename puts it and all of them in place: a
// rename per file would cost as much again as writing the files.
class Extraction {
 public:
  Extraction(const InputFile& program, const std::string& destDir, ExtractionSteps& steps)
      : program_(program), destDir_(destDir), steps_(steps), ahead_(destDir) {}
  ~Extraction() {
    written_.clear();  // removes every file not yet in place
    for (const std::string& file : madeFiles_) DiscardFile(file);
    for (auto folder = madeFolders_.rbegin(); folder != madeFolders_.rend(); ++folder) {
      DiscardFolder(*folder);  // only when empty: it may hold files already in place
    }
  }
  Extraction(const Extraction&) = delete;
  Extraction& operator=(const Extraction&) = delete;

  void Write(const PayloadEntry& entry, const std::string& name);
  void PutInPlace();

 private:
  // A folder entries go into: where it will be, and where it is until the renames (under its
  // temporary name, or inside a folder that has one).
  struct Folder {
    std::string path;
    std::string now;
    bool made() const { return now != path; }
  };
  struct Written {
    PayloadEntry entry;
    std::string target;
    std::unique_ptr<AtomicFile> file;  // none for an entry written into a folder made here
    std::string backup;  // for such an entry: where an earlier one of its name is kept
  };
  // The folder, found among those met before (by the name the file system takes for the same)
  // or made unless it is there (its parent must be).
  Folder FolderOnce(const std::string& path);
  void MakeFolderFor(const std::string& now, const std::string& path);
  void WriteBeside(const PayloadEntry& entry, const std::string& name, const std::string& target);
  void WriteIntoMadeFolder(const PayloadEntry& entry, const std::string& name,
                           const std::string& now, const std::string& target);
  OutputFile CreateInMadeFolder(const std::string& now, std::int32_t flag, std::string& backup);
  void Fill(OutputFile& out, const PayloadEntry& entry, const std::string& name,
            const std::string& target);
  void FlushAheadOfNext();
  void Place(const Written& written);

  const InputFile& program_;
  const std::string& destDir_;
  ExtractionSteps& steps_;
  std::vector<Written> written_;          // in the order they are put in place
  std::vector<Folder> folders_;           // where the files go
  std::vector<Folder> newFolders_;        // made under a temporary name beside their place
  std::vector<std::string> madeFolders_;  // where they are now, in the order made
  std::vector<std::string> madeFiles_;    // written into them, where they are now
  FlushAhead ahead_;
  int entriesSinceFlush_ = 0;  // written since a flush ahead last began
  std::int64_t bytesSinceFlush_ = 0;
};

void Extraction::MakeFolderFor(const std::string& now, const std::string& path) {
  try {
    MakeFolder(now);
  } catch (const Failure& failure) {
    throw Failure(Describe("create folder", path, failure.details()));
  }
  madeFolders_.push_back(now);
}

Extraction::Folder Extraction::FolderOnce(const std::string& path) {
  // Entries of one folder usually follow each other, so the last one is looked at first.
  if (!folders_.empty() && folders_.back().path == path) return folders_.back();
  const auto sameName = [&](const std::string& name) {
    return std::find_if(folders_.begin(), folders_.end(),
                        [&](const Folder& folder) { return SameName(folder.path, name); });
  };
  if (const auto met = sameName(path); met != folders_.end()) return *met;
  Folder folder{path, path};
  if (const auto parent = sameName(FolderOf(path)); parent != folders_.end() && parent->made()) {
    folder.now = JoinPath(parent->now, FileName(path));
    MakeFolderFor(folder.now, path);
  } else if (path != destDir_ && StatusOf(path).kind != FileKind::kFolder) {
    if (NameKindOf(path) != FileKind::kNothing) {
      MakeFolder(path);  // says what stands in the way (or takes a folder made meanwhile)
    } else {
      folder.now = TemporaryName(path);
      MakeFolderFor(folder.now, path);
      newFolders_.push_back(folder);
    }
  }
  folders_.push_back(folder);
  return folder;
}

void Extraction::Fill(OutputFile& out, const PayloadEntry& entry, const std::string& name,
                      const std::string& target) {
  out.CopyFrom(program_, entry.dataPosition - 1, entry.size);
  steps_.EntryStaged(target, out.path());
  if (IsProgramName(name)) out.MakeExecutable();
  if (entry.size >= kStartWriteBackFrom) out.StartWriteBack();
  out.Close();
}

void Extraction::Write(const PayloadEntry& entry, const std::string& name) {
  FlushAheadOfNext();
  std::string relative = name;
  std::replace(relative.begin(), relative.end(), '\\', kSeparator);
  const std::string::size_type folderEnd = name.rfind('\\');
  const Folder folder = FolderOnce(
      folderEnd == std::string::npos ? destDir_
                                     : JoinPath(destDir_, relative.substr(0, folderEnd)));
  const std::string fileName = relative.substr(folderEnd + 1);  // npos + 1: the whole name
  const std::string target = JoinPath(folder.path, fileName);
  if (folder.made()) {
    WriteIntoMadeFolder(entry, name, JoinPath(folder.now, fileName), target);
  } else {
    WriteBeside(entry, name, target);
  }
  ++entriesSinceFlush_;
  bytesSinceFlush_ += entry.size;
}

void Extraction::WriteBeside(const PayloadEntry& entry, const std::string& name,
                             const std::string& target) {
  // What the renames could not replace is refused now, while the destination is as it was.
  if (const std::string reason = InTheWayReason(target); !reason.empty()) {
    throw Failure(Describe("write", target, reason));
  }
  if (entry.flag == kBackupFlag && ProbeFile(target) > 0) {
    const std::string backup = BackupPath(target);
    if (const std::string reason = InTheWayReason(backup); !reason.empty()) {
      throw Failure(Describe("keep '" + target + "' as", backup, reason));
    }
  }
  // A failure names the target first: the temporary name alone would tell the user nothing.
  try {
    auto file = std::make_unique<AtomicFile>(target);
    Fill(file->out(), entry, name, target);
    written_.push_back({entry, target, std::move(file), ""});
  } catch (const Failure& failure) {
    throw Failure(Describe("write", target, failure.what()));
  }
}

// Before an entry, so that none begins after the last one, where the flush at the end follows.
void Extraction::FlushAheadOfNext() {
  if (entriesSinceFlush_ < kFlushAheadEntries && bytesSinceFlush_ < kFlushAheadBytes) return;
  if (!ahead_.Begin()) return;  // one under way: the next entry tries again
  entriesSinceFlush_ = 0;
  bytesSinceFlush_ = 0;
}

// Nobody looks into a folder still under its temporary name, so an entry is written there
// under its own name; an earlier entry of the same name is dealt with now as the renames would.
void Extraction::WriteIntoMadeFolder(const PayloadEntry& entry, const std::string& name,
                                     const std::string& now, const std::string& target) {
  try {
    std::string backup;
    OutputFile out = CreateInMadeFolder(now, entry.flag, backup);
    madeFiles_.push_back(now);
    Fill(out, entry, name, target);
    written_.push_back({entry, target, nullptr,
                        backup.empty() ? "" : JoinPath(FolderOf(target), FileName(backup))});
  } catch (const Failure& failure) {
    const std::string reason = InTheWayReason(now);
    throw Failure(Describe("write", target, reason.empty() ? failure.what() : reason));
  }
}

OutputFile Extraction::CreateInMadeFolder(const std::string& now, std::int32_t flag,
                                          std::string& backup) {
  try {
    return OutputFile::CreateNew(now);
  } catch (const Failure&) {
    if (NameKindOf(now) != FileKind::kRegular) throw;
  }
  // An earlier entry of the same name (on Windows perhaps in other letter case): it becomes
  // the backup when this one is flagged for backup and it holds data, else it goes.
  if (flag == kBackupFlag && ProbeFile(now) > 0) {
    backup = BackupPath(now);
    DiscardFile(backup);  // an older one of this extraction's
    RenameWithoutReplacing(now, backup);
    madeFiles_.push_back(backup);
  } else {
    DiscardFile(now);
  }
  return OutputFile::CreateNew(now);
}

void Extraction::Place(const Written& written) {
  const std::string& target = written.target;
  std::string backup;       // the target's backup name, when it takes one
  std::string olderBackup;  // where an older backup waits until the new file is in place
  bool targetMoved = false;
  // Nothing is removed before the new file is in place, so a failure on the way can put
  // every file moved back under its name: the older backup is only moved aside first (the
  // target needs its name), and removed last, when nothing is left to undo.
  try {
    if (written.entry.flag == kBackupFlag && ProbeFile(target) > 0) {
      backup = BackupPath(target);
      const FileKind older = NameKindOf(backup);
      if (older == FileKind::kRegular || older == FileKind::kLink) {
        const std::string aside = TemporaryName(backup);
        RenameWithoutReplacing(backup, aside);
        olderBackup = aside;
      }
      RenameWithoutReplacing(target, backup);
      targetMoved = true;
    }
    try {
      steps_.Renaming(written.file->out().path(), target);
      written.file->Commit();
    } catch (const Failure&) {
      // Windows keeps a running program from being replaced; a target that already holds the
      // entry's data (a launcher that does not share this one's lock put it there) is in place.
      if (!HoldsEntryData(target, program_, written.entry)) throw;
    }
  } catch (const Failure& failure) {
    std::string note;
    if (targetMoved) PutBack(backup, target, note);
    PutBack(olderBackup, backup, note);
    if (note.empty()) throw;
    throw Failure(failure.details() + note);
  }
  // Quietly: the entry is in place, and an old copy left under a temporary name must not fail
  // a run whose files are all written (the next start would skip the entries after it).
  if (!olderBackup.empty()) DiscardFile(olderBackup);
  steps_.Placed(target, backup.empty() ? std::nullopt : std::optional<std::string>(backup));
}

void Extraction::PutInPlace() {
  std::vector<std::string> paths = madeFiles_;
  std::vector<std::string> changed;  // the folders whose names change
  for (const Written& written : written_) {
    if (written.file) paths.push_back(written.file->out().path());
  }
  ahead_.Finish();
  FlushFiles(paths);
  steps_.DataFlushed();
  steps_.MarkWritten();
  for (const Folder& folder : newFolders_) {
    steps_.Renaming(folder.now, folder.path);
    RenameWithoutReplacing(folder.now, folder.path);
    changed.push_back(FolderOf(folder.path));
  }
  for (const Written& written : written_) {
    if (written.file) {
      Place(written);
    } else {
      steps_.Placed(written.target, written.backup.empty()
                                        ? std::nullopt
                                        : std::optional<std::string>(written.backup));
    }
  }
  for (const Folder& folder : folders_) changed.push_back(folder.path);
  FlushFolders(changed);
  madeFiles_.clear();  // they are in place now, with the folders that hold them
  madeFolders_.clear();
}

}  // namespace

std::int16_t ProbeFile(const std::string& path) {
  const FileStatus status = StatusOf(path);
  if (status.kind != FileKind::kRegular) return -1;
  return status.size == 0 ? 0 : 1;
}

std::string UnsafeEntryNameReason(const std::string& name) {
  if (name.empty()) return "the name is empty";
  if (IsNameSeparator(name.front())) return "the name is an absolute path";
  if (name.find(':') != std::string::npos) return "the name holds ':' (a drive or a stream)";
  if (name.find('\0') != std::string::npos) return "the name holds a NUL byte";
  std::string::size_type start = 0;
  while (true) {
    const auto end = std::find_if(name.begin() + static_cast<std::ptrdiff_t>(start), name.end(),
                                  IsNameSeparator);
    const std::string component(name.begin() + static_cast<std::ptrdiff_t>(start), end);
    if (component == "..") return "the name climbs out of the folder with '..'";
    if (end == name.end()) {
      if (component.empty() || component == ".") return "the name ends without a file name";
      return "";
    }
    start = static_cast<std::string::size_type>(end - name.begin()) + 1;
  }
}

void ExtractFiles(const std::string& programFile, const std::string& destDir,
                  ExtractionSteps& steps) {
  // The whole chain and every name are checked before the first byte is written. The
  // entries' headers and names are kept for the writing pass, so the archive is read only once.
  std::unique_ptr<InputFile> program;
  std::vector<std::pair<PayloadEntry, std::string>> entries;
  IntegrityCheck integrity;
  try {
    program = std::make_unique<InputFile>(programFile);
    WalkPayload(*program, [&](const PayloadEntry& entry) {
      entries.emplace_back(entry, SafeEntryName(*program, entry));
    });
    // A pass of its own through the same file, before anything is written: the data is read
    // once more, from the system's cache.
    integrity = CheckIntegrity(*program);
  } catch (const Failure& failure) {
    throw DamagedPayload(failure.details());
  }
  if (integrity.state == Integrity::kDamaged) throw DamagedPayload(integrity.damage);
  steps.IntegrityChecked(integrity.state);
  Extraction extraction(*program, destDir, steps);
  steps.PlanWritten();
  for (const auto& [entry, name] : entries) extraction.Write(entry, name);
  extraction.PutInPlace();
}

void ExtractFiles(const std::string& programFile, const std::string& destDir) {
  ExtractionSteps quiet;
  ExtractFiles(programFile, destDir, quiet);
}

}  // namespace ml
