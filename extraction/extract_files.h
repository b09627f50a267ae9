// Writing the payload archive of a program file into a folder, and the file probe that
// tells a missing file from an empty one.
#pragma once

#include <cstdint>
#include <string>

#include "extraction/extraction_steps.h"
#include "platform/error.h"

namespace ml {

// Backups are named after the file they keep: "<name>.<tag>.backup". The tag is the
// name later runs and users may look for; it is kept as it always was.
inline constexpr char kBackupTag[] = "Form1";

// -1 when the length of the file at path cannot be had (nothing there, a folder, any other
// failure); 0 for an empty file; 1 for a file that holds at least one byte. Never throws.
std::int16_t ProbeFile(const std::string& path);

// Why an entry name (UTF-8, "\" or "/" separating folders) may not be written below a
// destination folder: empty, absolute, drive-qualified, holding ":" or a ".." component,
// no file name at its end. The empty string when the name is safe.
std::string UnsafeEntryNameReason(const std::string& name);

// The archive a program carries cannot be read, or would write outside its folder: the
// program file itself is damaged, whatever the destination.
class DamagedPayload : public Failure {
 public:
  using Failure::Failure;
};

// Writes every entry of the payload archive carried by programFile into destDir, last
// appended first, all or none: the last folder level of an entry's folder part is made when
// missing (under a temporary name, until it is renamed into place with its entries), every
// entry is written beside its target or into such a folder and the data of all flushed to
// disk, and only then are the folders renamed and each other target replaced in one step (see
// ReplaceFile), a non-empty target of an entry flagged for backup first taking its backup
// name, and the folders' names flushed.
// The whole chain and every name are checked before anything is written; a failure before
// the renames leaves destDir as it was. A file that carries no archive writes nothing.
// Throws DamagedPayload when programFile cannot be read or its archive or a name is refused,
// else Failure, naming the target rather than its temporary file. steps hears of each step.
// Before anything is made, an archive carrying an integrity record is checked against it (see
// extraction/integrity.h): a mismatch throws DamagedPayload naming the entry.
void ExtractFiles(const std::string& programFile, const std::string& destDir,
                  ExtractionSteps& steps);
void ExtractFiles(const std::string& programFile, const std::string& destDir);

}  // namespace ml
