// The POSIX folder lock: an open-file-description lock on a file in the folder, made 0600
// without following links, so only root and the folder's owner can open it, and the system
// lets it go when the process ends, however it ends. Such locks are also taken on NFS, where
// a lock on the folder itself is refused. The holder writes its process number and name
// into the file for those who wait. The file is made, looked at and removed by its one name
// relative to the folder's descriptor: a name without a separator cannot lead out of the
// folder, and O_NOFOLLOW / AT_SYMLINK_NOFOLLOW keep a link at it from being followed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/error.h"
#include "platform/folder_lock.h"
#include "platform/paths.h"
#include "platform/posix/descriptor.h"
#include "platform/stop_request.h"
#include "platform/text.h"

namespace ml {

using posix::Descriptor;

namespace {

constexpr auto kPause = std::chrono::milliseconds(50);

// Why the file at fd is not a lock file this process may use; nothing when it is.
std::optional<std::string> ForeignReason(const struct stat& info) {
  if (!S_ISREG(info.st_mode)) return "something other than a plain file has its name";
  if (info.st_uid != 0 && info.st_uid != geteuid()) {
    return "it belongs to user " + std::to_string(info.st_uid);
  }
  if (info.st_nlink > 1) return "it has other names, so it may be another file";
  if (info.st_mode & 077) return "users other than its owner may open it";
  return std::nullopt;
}

bool Lock(int fd) {
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  if (fcntl(fd, F_OFD_SETLK, &whole) == 0) return true;
  // A file system without such locks takes the process's own record lock, which conflicts
  // with them just the same; the one descriptor of the file is held until it is let go.
  return errno == EINVAL && fcntl(fd, F_SETLK, &whole) == 0;
}

std::string OwnName() {
  std::string name(64, '\0');
  const Descriptor fd(open("/proc/self/comm", O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return "";
  const ssize_t got = read(fd.get(), name.data(), name.size());
  name.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  while (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

// What the holder wrote: "<process> <name>\n".
std::optional<LockHolder> Holder(int fd) {
  char text[128];
  const ssize_t got = pread(fd, text, sizeof text - 1, 0);
  if (got <= 0) return std::nullopt;
  const std::string line(text, static_cast<std::size_t>(got));
  const auto blank = line.find(' ');
  const auto end = line.find('\n');
  if (blank == std::string::npos || end == std::string::npos || blank == 0) return std::nullopt;
  LockHolder holder;
  for (std::size_t i = 0; i < blank; ++i) {
    if (line[i] < '0' || line[i] > '9') return std::nullopt;
    holder.process = holder.process * 10 + (line[i] - '0');
  }
  holder.program = line.substr(blank + 1, end - blank - 1);
  return holder;
}

}  // namespace

FolderLock::FolderLock(DestinationFolder& folder, std::chrono::milliseconds patience,
                       const Waiting& waiting)
    : folder_(folder), path_(JoinPath(folder.path(), kLockFileName)) {
  const int at = static_cast<int>(folder.native());
  const auto deadline = std::chrono::steady_clock::now() + patience;
  bool told = false;
  while (true) {
    // Without following a link, and without waiting on a pipe put in its place.
    Descriptor fd(
        openat(at, kLockFileName, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!fd.valid()) {
      const int err = errno;
      if (err == ELOOP) throw LockNotTaken(Describe("lock", path_, "a link has its name"), {});
      if (err == EACCES || err == EPERM) {
        throw LockNotTaken(Describe("lock", path_, "another user's file has its name"), {});
      }
      throw Failure(Describe("lock", path_, ErrnoText(err)));
    }
    struct stat info;
    if (fstat(fd.get(), &info) != 0) throw Failure(Describe("lock", path_, ErrnoText(errno)));
    // Its holder removed it meanwhile: the name is free again.
    if (info.st_nlink == 0) continue;
    if (const std::optional<std::string> reason = ForeignReason(info)) {
      throw LockNotTaken(Describe("lock", path_, *reason), {});
    }
    if (Lock(fd.get())) {
      // The holder before may have removed the name after this opened it: then this lock is
      // on a file nobody else will find, and the name has to be opened again.
      struct stat named;
      if (fstatat(at, kLockFileName, &named, AT_SYMLINK_NOFOLLOW) != 0 ||
          named.st_ino != info.st_ino || named.st_dev != info.st_dev) {
        continue;
      }
      const std::string line = Concat({std::to_string(getpid()), " ", OwnName(), "\n"});
      // Only for those who wait: a lock whose holder cannot be named still holds.
      if (ftruncate(fd.get(), 0) == 0) {
        const ssize_t written = pwrite(fd.get(), line.data(), line.size(), 0);
        static_cast<void>(written);
      }
      handle_ = fd.release();
      return;
    }
    const int err = errno;
    if (err != EAGAIN && err != EACCES) throw Failure(Describe("lock", path_, ErrnoText(err)));
    const std::optional<LockHolder> holder = Holder(fd.get());
    fd.Close();  // not kept open through the wait
    if (!told && waiting) waiting(holder);
    told = true;
    if (std::chrono::steady_clock::now() >= deadline) {
      throw LockNotTaken(Describe("lock", path_, "another process held it for the whole wait"),
                         holder);
    }
    std::this_thread::sleep_for(kPause);
    ThrowIfStopRequested();
  }
}

FolderLock::~FolderLock() {
  // The name goes first, while the lock still keeps others from taking the file.
  unlinkat(static_cast<int>(folder_.native()), kLockFileName, 0);
  Descriptor{static_cast<int>(handle_)};
}

}  // namespace ml
