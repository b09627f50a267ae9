// A lock that launchers sharing a host folder take while one of them writes the payload
// into it, so that they extract one after the other. The lock is a file in the folder
// ("ModuleInstall.exe.lock") that only those who may write the folder can make or open, so a
// user who may only read the folder cannot hold up a launcher.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/error.h"
#include "platform/file.h"

namespace ml {

inline constexpr char kLockFileName[] = "ModuleInstall.exe.lock";

// The process holding a lock, where the system can tell it.
struct LockHolder {
  std::int64_t process = 0;
  std::string program;  // its program's name; empty when unknown
};

// The lock was not taken: another account's file holds its name (said at once), or its
// holder kept it longer than the wait allowed. holder() names the holder when known.
class LockNotTaken : public Failure {
 public:
  LockNotTaken(const std::string& details, std::optional<LockHolder> holder)
      : Failure(details), holder_(std::move(holder)) {}
  const std::optional<LockHolder>& holder() const { return holder_; }

 private:
  std::optional<LockHolder> holder_;
};

class FolderLock {
 public:
  // Called once, when the lock is found held and the wait begins.
  using Waiting = std::function<void(const std::optional<LockHolder>& holder)>;

  // Waits until no other process holds the lock of folder, at most patience, then holds it.
  // The lock file is made, looked at and removed in the folder as folder holds it (on POSIX
  // through its descriptor, never by its name again), which must outlive the lock.
  // Throws LockNotTaken when the lock file belongs to another account or is not a plain
  // file (at once), or when the wait ran out; Failure ("lock 'path': reason") when the lock
  // cannot be taken otherwise, or when a request to end the program comes while it waits
  // (ThrowIfStopRequested). The lock file is removed when the lock is let go; only a process
  // that ends without letting go leaves it, and the next holder takes it over.
  FolderLock(DestinationFolder& folder, std::chrono::milliseconds patience,
             const Waiting& waiting = nullptr);
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  DestinationFolder& folder_;
  std::string path_;  // for messages
  NativeFile handle_;
};

}  // namespace ml
