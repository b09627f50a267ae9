// A file replaced in one step: written under a temporary name beside its target and renamed
// over it only when complete, so a failure part-way leaves the old target whole and no
// temporary file behind. Everything is done through the folder it lies in, never by a path.
#pragma once

#include <string>

#include "platform/file.h"

namespace ml {

class AtomicFile {
 public:
  // The file name in folder; made 0755 when executable, else 0644 (see DestinationFolder).
  AtomicFile(DestinationFolder& folder, const std::string& name, bool executable = false);
  // Closes and removes the temporary file unless Commit has put it in place.
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  OutputFile& out() { return out_; }
  // The temporary file's name in the folder.
  const std::string& temporary() const { return temporary_; }
  // Flushes the new file to the disk, closes it and renames it over the target, whose
  // permissions it takes (see DestinationFolder::Replace).
  void Commit();

 private:
  DestinationFolder& folder_;
  std::string name_;
  std::string temporary_;
  OutputFile out_;
  bool committed_ = false;
};

}  // namespace ml
