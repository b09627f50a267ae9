#include "extraction/atomic_file.h"

#include "platform/error.h"

namespace ml {

AtomicFile::AtomicFile(DestinationFolder& folder, const std::string& name, bool executable)
    : folder_(folder),
      name_(name),
      temporary_(TemporaryName(name)),
      out_(folder.CreateNew(temporary_, executable)) {}

AtomicFile::~AtomicFile() {
  if (committed_) return;
  // Windows refuses to remove a file that is still open.
  try {
    out_.Close();
  } catch (const Failure&) {
  }
  folder_.Remove(temporary_, DestinationFolder::Removal::kFile);
}

void AtomicFile::Commit() {
  // On the disk before it takes the target's name: after a power cut the name leads to the
  // old file or to the whole new one.
  out_.Flush();
  out_.Close();
  folder_.Replace(temporary_, name_);
  committed_ = true;
}

}  // namespace ml
