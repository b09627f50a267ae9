// A lock that launchers sharing a host folder take while one of them writes the payload
// into it, so that they extract one after the other.
#pragma once

#include <string>

#include "platform/file.h"

namespace ml {

class FolderLock {
 public:
  // Waits until no other process holds the lock of folder, then holds it. Throws Failure
  // (plain words first) when the folder cannot be locked. Nothing is left in the folder
  // once the lock is let go, whatever way the process ends.
  explicit FolderLock(const std::string& folder);
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  NativeFile handle_;
};

// The headline of a failure to lock folder.
inline std::string FolderLockHeadline(const std::string& folder) {
  return "The installer could not be written into the host folder " + folder +
         ", because the folder could not be locked against other launchers writing into it at "
         "the same time. Check that the folder exists and that you may open it, then start "
         "again.";
}

}  // namespace ml
