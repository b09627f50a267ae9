#include "extraction/extract_files.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <vector>

#include "extraction/entry_name.h"
#include "extraction/integrity.h"
#include "extraction/payload.h"
#include "extraction/staged_files.h"
#include "platform/file.h"

namespace ml {

namespace {

// Installers are started by the launcher, so they need to be runnable where that matters.
bool IsProgramName(const std::string& name) {
  if (name.size() < 4) return false;
  std::string suffix = name.substr(name.size() - 4);
  std::transform(suffix.begin(), suffix.end(), suffix.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return suffix == ".exe";
}

}  // namespace

FileProbe ProbeFile(const std::string& path) {
  const FileStatus status = StatusOf(path);
  if (status.kind != FileKind::kRegular) return FileProbe::kMissingOrUnreadable;
  return status.size == 0 ? FileProbe::kEmpty : FileProbe::kHoldsData;
}

void ExtractFiles(const std::string& programFile, const std::string& destDir,
                  ExtractionSteps& steps) {
  // The whole chain and every name are checked before the first byte is written. The
  // entries' places are kept for the writing, so the archive is read only once.
  std::unique_ptr<InputFile> program;
  std::vector<StagedEntry> entries;
  try {
    program = std::make_unique<InputFile>(programFile);
    WalkPayload(*program, [&](const PayloadEntry& entry) {
      const std::string name = AnsiToUtf8(entry.name);
      if (const auto reason = UnsafeEntryNameReason(name)) {
        throw Failure("refuse entry '" + name + "' of '" + program->path() + "': " + *reason);
      }
      entries.push_back({EntryNameParts(name), entry.dataPosition - 1, entry.size,
                         entry.flag == kBackupFlag, IsProgramName(name)});
    });
  } catch (const Failure& failure) {
    throw DamagedPayload(failure.details());
  }
  // Read from the system's cache while the disk takes the staged files, before anything is
  // put in place: a mismatch undoes the staging.
  const auto verify = [&] {
    IntegrityCheck integrity;
    try {
      integrity = CheckIntegrity(*program);
    } catch (const Failure& failure) {
      throw DamagedPayload(failure.details());
    }
    if (integrity.state == Integrity::kDamaged) throw DamagedPayload(integrity.damage);
    steps.IntegrityChecked(integrity.state);
  };
  if (entries.empty()) {
    verify();
    return;
  }
  WriteStaged(*program, destDir, entries, steps, verify);
}

void ExtractFiles(const std::string& programFile, const std::string& destDir) {
  ExtractionSteps quiet;
  ExtractFiles(programFile, destDir, quiet);
}

}  // namespace ml
