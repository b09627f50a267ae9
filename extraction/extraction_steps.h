// The moments of an extraction that its caller hears of, and where a test may stop it (by
// throwing, or by ending the process) or act on the files, so that every point a run can
// end at is reached without timed races.
#pragma once

#include <optional>
#include <string>

#include "extraction/integrity.h"

namespace ml {

// Each does nothing unless overridden. Paths are full paths below the destination folder.
class ExtractionSteps {
 public:
  virtual ~ExtractionSteps() = default;

  // The integrity check is begun beside the copying, before the plan is written: the entries
  // hold kCheckBesideFrom bytes or more in all (extraction/extract_files.h). Otherwise the
  // check runs in line, when its verdict is taken.
  virtual void CheckingBeside() {}
  // The plan (every temporary name and its target) is on the disk; nothing else is made yet.
  virtual void PlanWritten() {}
  // An entry's data is written to staged (its temporary file, or its own name inside a folder
  // the extraction made), which is still open: the permissions of the file at target are not
  // yet taken over, and nothing is in place.
  virtual void EntryStaged(const std::string& /*target*/, const std::string& /*staged*/) {}
  // The chain matched its integrity record (kVerified), or carries none (kNoRecord): every
  // entry is staged, none is in place, and the data may not be on the disk yet. A mismatch
  // throws instead.
  virtual void IntegrityChecked(Integrity /*result*/) {}
  // The data of every entry is on the disk.
  virtual void DataFlushed() {}
  // The mark that the renames may begin is on the disk.
  virtual void MarkWritten() {}
  // A rename of the rename phase is about to be made.
  virtual void Renaming(const std::string& /*from*/, const std::string& /*to*/) {}
  // A file is in place at target; backup names where the file it replaced is kept, if it is.
  virtual void Placed(const std::string& /*target*/, const std::optional<std::string>& /*backup*/) {
  }
  // A name that undoing or finishing a run would have removed or renamed is left as it is,
  // because of reason: a link now, or on the way to it, or another user's.
  virtual void LeftAlone(const std::string& /*path*/, const std::string& /*reason*/) {}
};

}  // namespace ml
