// Scratch mounts for the Linux tests (test_util.h stays portable: the Windows tests use it).
#pragma once

#include <sched.h>
#include <sys/mount.h>

namespace ml::test {

// A mount namespace of this test process's own, so that scratch mounts are seen by it and
// its children only and vanish with it. False where the machine does not allow mounting.
inline bool PrivateMounts() {
  static const bool allowed =
      unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  return allowed;
}

}  // namespace ml::test
