// The POSIX folder lock: flock on the folder itself, so no lock file is ever made or left,
// and the system lets the lock go when the process ends, however it ends.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/error.h"
#include "platform/folder_lock.h"

namespace ml {

FolderLock::FolderLock(const std::string& folder) {
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    throw Failure(Describe("lock", folder, ErrnoText(errno)));
  }
  while (flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    const int err = errno;
    close(fd);
    throw Failure(Describe("lock", folder, ErrnoText(err)));
  }
  handle_ = fd;
}

FolderLock::~FolderLock() { close(static_cast<int>(handle_)); }

}  // namespace ml
