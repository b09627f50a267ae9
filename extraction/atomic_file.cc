#include "extraction/atomic_file.h"

#include "platform/error.h"

namespace ml {

AtomicFile::AtomicFile(const std::string& target)
    : target_(target), out_(OutputFile::CreateNew(TemporaryName(target))) {}

AtomicFile::~AtomicFile() {
  if (committed_) return;
  // Windows refuses to remove a file that is still open.
  try {
    out_.Close();
  } catch (const Failure&) {
  }
  DiscardFile(out_.path());
}

void AtomicFile::Commit() {
  // On the disk before it takes the target's name: after a power cut the name leads to the
  // old file or to the whole new one.
  out_.Flush();
  out_.Close();
  ReplaceFile(out_.path(), target_);
  committed_ = true;
}

}  // namespace ml
