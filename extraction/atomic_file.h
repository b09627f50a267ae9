// A file replaced in one step: written under a temporary name beside its target and renamed
// over it only when complete, so a failure part-way leaves the old target whole and no
// temporary file behind.
#pragma once

#include <string>

#include "platform/file.h"

namespace ml {

class AtomicFile {
 public:
  explicit AtomicFile(const std::string& target);
  // Closes and removes the temporary file unless Commit has put it in place.
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  OutputFile& out() { return out_; }
  // Flushes the new file to the disk, closes it and renames it over the target, whose
  // permissions it takes (see ReplaceFile).
  void Commit();

 private:
  std::string target_;
  OutputFile out_;
  bool committed_ = false;
};

}  // namespace ml
