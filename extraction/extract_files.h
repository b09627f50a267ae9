// The walk that feeds an extraction: the payload archive of a program file, its names checked,
// handed to the staged, journalled set of files (staged_files.h).
#pragma once

#include <cstdint>
#include <string>

#include "extraction/extraction_steps.h"
#include "platform/error.h"
#include "platform/file.h"

namespace ml {

// The archive a program carries cannot be read, or would write outside its folder: the
// program file itself is damaged, whatever the destination.
class DamagedPayload : public Failure {
 public:
  using Failure::Failure;
};

// Entries of this many bytes in all are checked beside their copying (see ExtractFiles); a
// check of a few MiB costs less than starting it beside.
inline constexpr std::int64_t kCheckBesideFrom = 16 << 20;

// Writes every entry of the payload archive carried by programFile into destination, last
// appended first, all or none, through the journal WriteStaged keeps (see there). The whole chain
// and every name are checked before anything is written: throws DamagedPayload when programFile
// cannot be read or its archive or a name is refused, else Failure, naming the target rather
// than its temporary file. steps hears of each step. The archive is judged by
// CheckCarriedArchive (extraction/integrity.h) once every entry is staged, before anything is
// put in place: damage (a file that carries no archive included) undoes the staging and
// throws DamagedPayload saying what does not match. Entries of kCheckBesideFrom bytes or more
// in all are checked beside their copying (platform/background_work.h), begun before the first
// is staged; others in line, when the verdict is taken.
void ExtractFiles(const std::string& programFile, DestinationFolder& destination,
                  ExtractionSteps& steps);
// Into the folder at destDir, opened by its path, telling nobody of the steps.
void ExtractFiles(const std::string& programFile, const std::string& destDir);

}  // namespace ml
