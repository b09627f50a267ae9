// A lock that launchers sharing a host folder take while one of them writes the payload
// into it, so that they extract one after the other.
#pragma once

#include <string>

#include "platform/file.h"

namespace ml {

class FolderLock {
 public:
  // Waits until no other process holds the lock of folder, then holds it. Throws Failure
  // ("lock 'folder': reason") when the folder cannot be locked. Nothing is left in the folder
  // once the lock is let go, whatever way the process ends.
  explicit FolderLock(const std::string& folder);
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  NativeFile handle_;
};

}  // namespace ml
