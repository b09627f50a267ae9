#include "extraction/extract_files.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>
#include <vector>

#include "extraction/entry_name.h"
#include "extraction/integrity.h"
#include "extraction/payload.h"
#include "extraction/staged_files.h"
#include "platform/background_work.h"
#include "platform/code_page.h"
#include "platform/file.h"
#include "platform/memory.h"
#include "platform/text.h"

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

void ExtractFiles(const std::string& programFile, DestinationFolder& destination,
                  ExtractionSteps& steps) {
  // The whole chain and every name are checked before the first byte is written. The
  // entries' places are kept for the writing, so the archive is read only once.
  std::unique_ptr<InputFile> program;
  std::vector<StagedEntry> entries;
  EntryNames names;
  try {
    program = std::make_unique<InputFile>(programFile);
    WalkPayload(*program, [&](const PayloadEntry& entry) {
      const std::string name = AnsiToUtf8(entry.name);
      if (const auto reason = names.Add(entry.name)) {
        throw Failure(Describe(Concat({"refuse entry '", name, "' of"}), program->path(), *reason));
      }
      entries.push_back({.parts = EntryNameParts(name),
                         .dataOffset = entry.dataPosition - 1,
                         .size = entry.size,
                         .backup = entry.flag == kBackupFlag,
                         .executable = IsProgramName(name)});
    });
  } catch (const Failure& failure) {
    throw DamagedPayload(failure.details());
  }
  // Begun before the first entry is staged, so that where the platform can, a second processor
  // reads the archive from the system's cache and checks it while the entries are written;
  // its verdict is taken before anything is put in place, and a mismatch undoes the staging.
  const auto checkArchive = [&program] {
    const IntegrityCheck integrity = CheckCarriedArchive(*program);
    return IntegrityVerdict{.state = integrity.state, .damage = integrity.damage};
  };
  std::int64_t dataSize = 0;
  for (const StagedEntry& entry : entries) dataSize += entry.size;
  std::optional<BackgroundWork> beside;
  if (dataSize >= kCheckBesideFrom) {
    beside.emplace([&checkArchive] { return EncodeVerdict(checkArchive()); });
    steps.CheckingBeside();
  }
  // For the plan: some hundreds of bytes an entry. After the check's child is begun, so that
  // the pages are not shared with it.
  PrepareMemory(entries.size() * 1024);
  bool verdictTaken = false;
  const auto verify = [&] {
    verdictTaken = true;
    std::optional<IntegrityVerdict> verdict;
    try {
      // A message that holds no verdict came from a check that ended part-way: done again.
      if (beside) verdict = DecodeVerdict(beside->Result());
      if (!verdict) verdict = checkArchive();
    } catch (const Failure& failure) {
      throw DamagedPayload(failure.details());
    }
    if (verdict->state == Integrity::kDamaged) throw DamagedPayload(verdict->damage);
    steps.IntegrityChecked(verdict->state);
  };
  if (entries.empty()) {
    verify();
    return;
  }
  try {
    WriteStaged(*program, destination, entries, steps, verify);
  } catch (const Failure&) {
    // Damage can fail the writing before the verdict is taken (a name changed into one folder
    // level more than the plan can make): then the damage is what to report.
    if (!verdictTaken) verify();
    throw;
  }
}

void ExtractFiles(const std::string& programFile, const std::string& destDir) {
  ExtractionSteps quiet;
  DestinationFolder destination(destDir);
  ExtractFiles(programFile, destination, quiet);
}

}  // namespace ml
