#include "extraction/extract_files.h"

#include <algorithm>
#include <cctype>
#include <cstring>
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

// madeFolder is the folder the previous entry went into: entries of one folder usually follow
// each other, and that folder needs no second look.
void ExtractEntry(const InputFile& program, const PayloadEntry& entry, const std::string& name,
                  const std::string& destDir, std::string& madeFolder, const PlacedFile& placed) {
  std::string relative = name;
  std::replace(relative.begin(), relative.end(), '\\', kSeparator);
  const std::string target = JoinPath(destDir, relative);
  const std::string::size_type folderEnd = name.rfind('\\');
  if (folderEnd != std::string::npos) {
    std::string folder = JoinPath(destDir, relative.substr(0, folderEnd));
    if (folder != madeFolder) {
      MakeFolder(folder);
      madeFolder = std::move(folder);
    }
  }

  // The new data is complete in a file of its own before the old target is touched, so a failure
  // while writing leaves the target as it was.
  AtomicFile file(target);
  file.out().CopyFrom(program, entry.dataPosition - 1, entry.size);
  if (IsProgramName(name)) file.out().MakeExecutable();
  file.out().Close();
  std::string backup;
  if (entry.flag == kBackupFlag && ProbeFile(target) > 0) {
    backup = BackupPath(target);
    if (ProbeFile(backup) >= 0) ForceRemoveFile(backup);
    RenameWithoutReplacing(target, backup);
  }
  try {
    file.Commit();
  } catch (const Failure&) {
    // A launcher started at the same moment may have put the same file in place already,
    // and Windows keeps a running program from being replaced: then the entry is there.
    if (!HoldsEntryData(target, program, entry)) throw;
  }
  if (placed) placed(target, backup);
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
                  const PlacedFile& placed) {
  InputFile program(programFile);
  // The whole chain and every name are checked before the first byte is written. The
  // entries' headers and names are kept for the writing pass, so the archive is read only once.
  std::vector<std::pair<PayloadEntry, std::string>> entries;
  WalkPayload(program, [&](const PayloadEntry& entry) {
    entries.emplace_back(entry, SafeEntryName(program, entry));
  });
  std::string madeFolder;
  for (const auto& [entry, name] : entries) ExtractEntry(program, entry, name, destDir, madeFolder, placed);
}

}  // namespace ml
