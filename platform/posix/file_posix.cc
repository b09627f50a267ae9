// POSIX files: descriptors, pread, and copy_file_range so large entries never pass
// through user space; folders read with getdents64, which has each entry's type at hand.
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/code_page.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/paths.h"
#include "platform/posix/descriptor.h"
#include "platform/posix/errno_failure.h"
#include "platform/posix/trust_posix.h"
#include "platform/random.h"
#include "platform/text.h"

namespace ml {

const char kSeparator = '/';

using posix::Descriptor;
using posix::RetryAfterSignal;

namespace {

constexpr std::size_t kPiece = 1 << 20;

int Fd(NativeFile file) { return static_cast<int>(file); }

}  // namespace

InputFile::InputFile(const std::string& path) : path_(path) {
  Descriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) throw ErrnoFailure("open", path, errno);
  struct stat info;
  if (fstat(fd.get(), &info) != 0) throw ErrnoFailure("read", path, errno);
  if (S_ISDIR(info.st_mode)) throw ErrnoFailure("open", path, EISDIR);
  size_ = info.st_size;
  file_ = fd.release();
}

InputFile::~InputFile() { Descriptor{Fd(file_)}; }

void InputFile::ReadAt(std::int64_t offset, void* buffer, std::size_t size) const {
  char* out = static_cast<char*>(buffer);
  while (size > 0) {
    const ssize_t got = RetryAfterSignal(pread, Fd(file_), out, size, offset);
    if (got < 0) throw ErrnoFailure("read", path_, errno);
    if (got == 0) throw Failure(Describe("read", path_, "the file ends early"));
    out += got;
    offset += got;
    size -= static_cast<std::size_t>(got);
  }
}

OutputFile OutputFile::CreateNew(const std::string& path) {
  Descriptor fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!fd.valid()) throw ErrnoFailure("create", path, errno);
  return OutputFile(path, fd.release());
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : path_(std::move(other.path_)), file_(other.file_), open_(other.open_) {
  other.open_ = false;
}

OutputFile::~OutputFile() {
  if (open_) Descriptor{Fd(file_)};
}

void OutputFile::Write(const void* data, std::size_t size) {
  const char* in = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t put = RetryAfterSignal(write, Fd(file_), in, std::min(size, kPiece));
    if (put < 0) throw ErrnoFailure("write", path_, errno);
    in += put;
    size -= static_cast<std::size_t>(put);
  }
}

// Starting write-back is a system call that waits until the disk requests are queued (56 µs
// a file of 4 KiB, measured): worth it for a large file, not for small ones, which the one
// flush at the end writes together. A large file's write-back is started after every piece
// it is copied in, so that the disk writes while the rest is copied, as a flush after the
// copy would not have it.
constexpr std::int64_t kStartWriteBackFrom = 1 << 20;
constexpr std::int64_t kWriteBehindPiece = 8 << 20;

void OutputFile::CopyFrom(const InputFile& input, std::int64_t offset, std::int64_t length) {
  const bool large = length >= kStartWriteBackFrom;
  // Only a hint: where it is not supported the flush does all the work.
  const auto startWriteBack = [&] {
    if (large) sync_file_range(Fd(file_), 0, 0, SYNC_FILE_RANGE_WRITE);
  };
  const std::int64_t piece = large ? kWriteBehindPiece : std::int64_t{1} << 30;
  off_t from = offset;
  while (length > 0) {
    const ssize_t put =
        RetryAfterSignal(copy_file_range, Fd(input.file_), &from, Fd(file_), nullptr,
                         static_cast<std::size_t>(std::min(length, piece)), 0);
    if (put < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
      break;  // this pair of file systems cannot copy in the kernel: copy through a buffer
    }
    if (put < 0) throw ErrnoFailure("write", path_, errno);
    if (put == 0) throw Failure(Describe("read", input.path(), "the file ends early"));
    length -= put;
    startWriteBack();
  }
  if (length > 0) {
    std::vector<char> buffer(static_cast<std::size_t>(std::min<std::int64_t>(length, kPiece)));
    while (length > 0) {
      std::size_t part = static_cast<std::size_t>(std::min<std::int64_t>(length, kPiece));
      input.ReadAt(from, buffer.data(), part);
      Write(buffer.data(), part);
      from += static_cast<off_t>(part);
      length -= static_cast<std::int64_t>(part);
    }
  }
  startWriteBack();
}

void OutputFile::Close() {
  if (!open_) return;
  open_ = false;
  if (Descriptor(Fd(file_)).Close() != 0) throw ErrnoFailure("write", path_, errno);
}

// The write-back of a large file began as its data was copied (CopyFrom).
void OutputFile::CloseStaged() { Close(); }

void OutputFile::Flush() {
  if (fsync(Fd(file_)) != 0) throw ErrnoFailure("flush", path_, errno);
}

void OutputFile::MakeExecutable() {
  if (fchmod(Fd(file_), 0755) != 0) throw ErrnoFailure("set permissions of", path_, errno);
}

bool ForEachFileName(const std::string& folder,
                     const std::function<void(std::string_view)>& visit) {
  const Descriptor dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
  if (!dir.valid()) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    throw ErrnoFailure("list", folder, errno);
  }
  // The entries as the system gives them, without opendir's fstat and its buffer taken from
  // the heap: a folder of a few modules fits the small one; one that fills more than half of
  // it is read on in pieces of 32 KiB, as readdir would.
  alignas(dirent64) char small[2048];
  std::unique_ptr<char[]> large;
  char* buffer = small;
  std::size_t size = sizeof small;
  while (true) {
    const ssize_t got = getdents64(dir.get(), buffer, size);
    // A folder removed while it is read has no more entries, as readdir takes it.
    if (got == 0 || (got < 0 && errno == ENOENT)) return true;
    if (got < 0) throw ErrnoFailure("list", folder, errno);
    for (ssize_t at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
      at += entry->d_reclen;
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      if (entry->d_type != DT_REG) {
        // Folders, pipes, sockets and devices are passed over: a pipe would keep whoever
        // opens it waiting. A link counts as what it leads to; one leading nowhere as a file.
        if (entry->d_type != DT_LNK && entry->d_type != DT_UNKNOWN) continue;
        struct stat info;
        if (fstatat(dir.get(), entry->d_name, &info, 0) == 0 && !S_ISREG(info.st_mode)) continue;
      }
      visit(name);
    }
    if (!large && static_cast<std::size_t>(got) > size / 2) {
      large.reset(new char[size = 32768]);
      buffer = large.get();
    }
  }
}

namespace {

// Gives the new file open at fd the permissions of the regular file old describes. The owner
// and group go first, since changing them clears the set-user and set-group bits; a bit whose
// owner or group could not be kept is not given to this process's own.
void TakePermissions(int fd, const std::string& path, const struct stat& old) {
  struct stat made;
  if (fstat(fd, &made) != 0) {
    throw ErrnoFailure("read the permissions of", path, errno);
  }
  mode_t mode = old.st_mode & 07777;
  // An installer made executable stays so for whoever may read the file it replaces.
  mode |= made.st_mode & ((old.st_mode & 0444) >> 2);
  if (made.st_uid != old.st_uid && fchown(fd, old.st_uid, static_cast<gid_t>(-1)) != 0) {
    if (errno != EPERM) throw ErrnoFailure("set the owner of", path, errno);
    mode &= ~S_ISUID;
  }
  if (made.st_gid != old.st_gid && fchown(fd, static_cast<uid_t>(-1), old.st_gid) != 0) {
    if (errno != EPERM) throw ErrnoFailure("set the group of", path, errno);
    mode &= ~S_ISGID;
  }
  // Only when it differs: most replaced files have the mode a new one is made with.
  if ((made.st_mode & 07777) != mode && fchmod(fd, mode) != 0) {
    throw ErrnoFailure("set permissions of", path, errno);
  }
}

}  // namespace

void OutputFile::TakePermissionsOf(const FoundName& old) {
  struct stat info;
  if (old.kind() != FileKind::kRegular) return;
  if (fstat(Fd(old.native()), &info) != 0) {
    throw ErrnoFailure("read the permissions of", old.path(), errno);
  }
  TakePermissions(Fd(file_), path_, info);
}

namespace {

// Whether nobody but this user and the system may add a name to the folder that holds to (the
// folder at toFolder, or to's folder by path with AT_FDCWD): its owner is either, and its mode,
// whose group bits are the mask of any access list, lets nobody else write.
bool OnlyOursMayAddNamesTo(int toFolder, const char* to) {
  struct stat info;
  const int got = toFolder == AT_FDCWD ? stat(FolderOf(to).c_str(), &info) : fstat(toFolder, &info);
  return got == 0 && S_ISDIR(info.st_mode) && (info.st_uid == geteuid() || info.st_uid == 0) &&
         (info.st_mode & 022) == 0;
}

// RenameWithoutReplacing, each name in the folder at its descriptor (AT_FDCWD: as a path);
// the full paths are for the failure.
void RenameWithoutReplacingAt(int fromFolder, const char* from, int toFolder, const char* to,
                              const std::string& fromPath, const std::string& toPath) {
  if (renameat2(fromFolder, from, toFolder, to, RENAME_NOREPLACE) == 0) return;
  int err = errno;
  const auto failure = [&] {
    return ErrnoFailure(Concat({"rename '", fromPath, "' to"}), toPath, err);
  };
  // A file system without the flag: a hard link is refused just the same when the name is
  // taken, and the old name is dropped once the new one holds the file. A folder cannot be
  // linked: an empty folder made at to takes the name, and a rename replaces only an empty one.
  const bool withoutTheFlag = err == EINVAL || err == ENOSYS || err == EOPNOTSUPP;
  if (!withoutTheFlag) throw failure();
  struct stat info;
  if (fstatat(fromFolder, from, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode)) {
    if (mkdirat(toFolder, to, 0700) == 0) {
      if (renameat(fromFolder, from, toFolder, to) == 0) return;
      err = errno;
      unlinkat(toFolder, to, AT_REMOVEDIR);
    } else {
      err = errno;
    }
  } else if (linkat(fromFolder, from, toFolder, to, 0) == 0) {
    if (unlinkat(fromFolder, from, 0) == 0) return;
    err = errno;
    unlinkat(toFolder, to, 0);
  } else {
    err = errno;
  }
  // Neither the flag nor links (FAT, also through FUSE): where nobody else may add a name, a
  // look first and a plain rename then take only a free name, as launchers take turns through
  // the folder's lock.
  if (err != EPERM && err != EOPNOTSUPP && err != ENOSYS) throw failure();
  if (!OnlyOursMayAddNamesTo(toFolder, to)) {
    throw Failure(Describe(Concat({"rename '", fromPath, "' to"}), toPath,
                           "the file system can neither rename without replacing a taken name "
                           "nor make hard links, and other users may add names to the folder"),
                  Cause::kFileSystemLacks);
  }
  if (fstatat(toFolder, to, &info, AT_SYMLINK_NOFOLLOW) == 0) {
    err = EEXIST;
    throw failure();
  }
  if (errno != ENOENT) {
    err = errno;
    throw failure();
  }
  if (renameat(fromFolder, from, toFolder, to) == 0) return;
  err = errno;
  throw failure();
}

}  // namespace

void RenameWithoutReplacing(const std::string& from, const std::string& to) {
  RenameWithoutReplacingAt(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), from, to);
}

bool SameName(const std::string& a, const std::string& b) { return a == b; }

FileStatus StatusOf(const std::string& path) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return {};
  if (S_ISDIR(info.st_mode)) return {FileKind::kFolder, 0, false};
  if (!S_ISREG(info.st_mode)) return {FileKind::kOther, 0, false};
  return {FileKind::kRegular, info.st_size, (info.st_mode & S_IXUSR) != 0};
}

FileKind NameKindOf(const std::string& path) {
  struct stat info;
  if (lstat(path.c_str(), &info) != 0) return FileKind::kNothing;
  if (S_ISLNK(info.st_mode)) return FileKind::kLink;
  if (S_ISDIR(info.st_mode)) return FileKind::kFolder;
  return S_ISREG(info.st_mode) ? FileKind::kRegular : FileKind::kOther;
}

FoundName::FoundName(FoundName&& other) noexcept
    : path_(std::move(other.path_)), file_(other.file_), kind_(other.kind_), size_(other.size_) {
  other.kind_ = FileKind::kNothing;
}

FoundName::~FoundName() {
  if (kind_ != FileKind::kNothing) Descriptor{Fd(file_)};
}

std::optional<FoundName::Identity> FoundName::identity() const {
  if (kind_ == FileKind::kNothing) return std::nullopt;
  struct stat info;
  if (fstat(Fd(file_), &info) != 0) throw ErrnoFailure("look at", path_, errno);
  return Identity{.volume = info.st_dev, .file = info.st_ino};
}

namespace {

FileKind KindOfMode(mode_t mode) {
  if (S_ISLNK(mode)) return FileKind::kLink;
  if (S_ISDIR(mode)) return FileKind::kFolder;
  return S_ISREG(mode) ? FileKind::kRegular : FileKind::kOther;
}

constexpr char kLinkOnTheWay[] = "a link is on the way, and links are not followed here";

// Looks a folder up by a part of a longer path, with no string made for it.
struct PathHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view path) const {
    return std::hash<std::string_view>{}(path);
  }
};

}  // namespace

struct DestinationFolder::State {
  std::string path;
  Descriptor fd;
  // The folders below resolved so far, by relative path, each opened as a place to make
  // things in (O_PATH), never by its name again.
  std::unordered_map<std::string, Descriptor, PathHash, std::equal_to<>> folders;

  // The folder that holds relative (its own name given back in name): a descriptor kept for
  // the run, or -1 with errno set.
  int FolderOf(const std::string& relative, std::string& name) {
    const std::string::size_type slash = relative.rfind('/');
    if (slash == std::string::npos) {
      name = relative;
      return fd.get();
    }
    name.assign(relative, slash + 1);
    return Folder(std::string_view(relative).substr(0, slash));
  }

  // The folder at relative ("": this one): a descriptor kept for the run, or -1 with errno set.
  int Folder(std::string_view folder) {
    if (folder.empty()) return fd.get();
    if (const auto found = folders.find(folder); found != folders.end()) {
      return found->second.get();
    }
    // Below the nearest folder resolved before, so that a folder made in it is found in it
    // wherever it is now, not looked up again from the top.
    int base = fd.get();
    std::string::size_type start = 0;
    for (std::string_view::size_type cut = folder.rfind('/');
         cut != std::string_view::npos && cut > 0; cut = folder.rfind('/', cut - 1)) {
      if (const auto found = folders.find(folder.substr(0, cut)); found != folders.end()) {
        base = found->second.get();
        start = cut + 1;
        break;
      }
    }
    Descriptor opened = OpenBeneath(base, std::string(folder.substr(start)));
    if (!opened.valid()) return -1;
    return folders.emplace(std::string(folder), std::move(opened)).first->second.get();
  }

  // Resolves the folder at relative below the folder at base, no link followed on the way and
  // nothing outside reached; none with errno set (ELOOP or EXDEV for a link).
  static Descriptor OpenBeneath(int base, const std::string& relative) {
    open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    for (int tries = 0; tries < 8; ++tries) {
      const long opened = syscall(SYS_openat2, base, relative.c_str(), &how, sizeof how);
      if (opened >= 0) return Descriptor(static_cast<int>(opened));
      // A rename elsewhere on the system during the walk: it is walked again.
      if (errno == EAGAIN) continue;
      if (errno != ENOSYS && errno != EINVAL && errno != E2BIG) return Descriptor();
      break;
    }
    // A kernel without openat2 (before Linux 5.6): one name at a time, none of them a link.
    Descriptor at;  // the folder reached below base; none while at base itself
    std::string::size_type start = 0;
    while (start <= relative.size()) {
      std::string::size_type end = relative.find('/', start);
      if (end == std::string::npos) end = relative.size();
      const std::string part = relative.substr(start, end - start);
      start = end + 1;
      Descriptor next;
      int err = EXDEV;
      struct stat info;
      if (part != "." && part != ".." && !part.empty()) {
        next = Descriptor(
            openat(at.valid() ? at.get() : base, part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        err = errno;
        if (next.valid() && fstat(next.get(), &info) != 0) {
          err = errno;
          next.Close();
        } else if (next.valid() && !S_ISDIR(info.st_mode)) {
          err = S_ISLNK(info.st_mode) ? ELOOP : ENOTDIR;
          next.Close();
        }
      }
      if (!next.valid()) {
        errno = err;
        return Descriptor();
      }
      at = std::move(next);
    }
    return at;
  }

  // A new file of the mode (the umask may take bits away), not through a link.
  OutputFile Create(const std::string& relative, mode_t mode) {
    std::string name;
    const std::string full = JoinPath(path, relative);
    const int folder = FolderOrFail(relative, name, "create");
    Descriptor file(
        openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!file.valid()) throw ErrnoFailure("create", full, errno);
    return OutputFile(full, file.release());
  }

  static std::string Reason(int err) {
    return err == ELOOP || err == EXDEV ? kLinkOnTheWay : ErrnoText(err);
  }

  // FolderOf, or a failure of what (a verb, as Describe takes it) on what relative names.
  int FolderOrFail(const std::string& relative, std::string& name, const std::string& what) {
    const int folder = FolderOf(relative, name);
    if (folder < 0) throw Failure(Describe(what, JoinPath(path, relative), Reason(errno)));
    return folder;
  }

  // Both ends of a rename from from to to, each resolved as FolderOrFail does.
  struct RenameEnds {
    std::string fromPath, toPath, what, fromName, toName;
    int fromFolder = -1, toFolder = -1;
  };
  RenameEnds EndsOf(const std::string& from, const std::string& to) {
    RenameEnds ends;
    ends.fromPath = JoinPath(path, from);
    ends.toPath = JoinPath(path, to);
    ends.what = Concat({"rename '", ends.fromPath, "' to"});
    ends.fromFolder = FolderOrFail(from, ends.fromName, "rename");
    ends.toFolder = FolderOrFail(to, ends.toName, ends.what);
    return ends;
  }
};

DestinationFolder::DestinationFolder(const std::string& path) : state_(std::make_unique<State>()) {
  state_->path = path;
  // Readable, as fsync needs.
  state_->fd = Descriptor(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!state_->fd.valid()) throw ErrnoFailure("open", path, errno);
}

DestinationFolder::DestinationFolder(NativeFile held, const std::string& path)
    : state_(std::make_unique<State>()) {
  state_->path = path;
  // The held descriptor only names the folder (O_PATH); its "." is the folder itself, opened
  // readable for fsync, with no name looked up on the way.
  state_->fd = Descriptor(openat(Fd(held), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!state_->fd.valid()) throw ErrnoFailure("open", path, errno);
}

DestinationFolder::~DestinationFolder() = default;

const std::string& DestinationFolder::path() const { return state_->path; }

NativeFile DestinationFolder::native() const { return state_->fd.get(); }

OutputFile DestinationFolder::CreateNew(const std::string& relative, bool executable) {
  // The mode at creation, so that the umask can only take bits away.
  return state_->Create(relative, executable ? 0755 : 0644);
}

OutputFile DestinationFolder::CreateOwn(const std::string& relative) {
  return state_->Create(relative, 0600);
}

void DestinationFolder::MakeFolder(const std::string& relative) {
  std::string name;
  const int folder = state_->FolderOrFail(relative, name, "create folder");
  if (mkdirat(folder, name.c_str(), 0755) != 0) {
    throw ErrnoFailure("create folder", JoinPath(state_->path, relative), errno);
  }
}

void DestinationFolder::ProvideFolder(const std::string& relative) {
  std::string name;
  const int folder = state_->FolderOrFail(relative, name, "create folder");
  if (mkdirat(folder, name.c_str(), 0755) == 0) return;
  const int err = errno;
  struct stat info;
  if (err == EEXIST && fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
      (S_ISDIR(info.st_mode) || S_ISLNK(info.st_mode))) {
    return;
  }
  throw ErrnoFailure("create folder", JoinPath(state_->path, relative), err);
}

void DestinationFolder::Rename(const std::string& from, const std::string& to) {
  const State::RenameEnds ends = state_->EndsOf(from, to);
  RenameWithoutReplacingAt(ends.fromFolder, ends.fromName.c_str(), ends.toFolder,
                           ends.toName.c_str(), ends.fromPath, ends.toPath);
}

void DestinationFolder::Replace(const std::string& from, const std::string& to) {
  const State::RenameEnds ends = state_->EndsOf(from, to);
  const std::string& fromPath = ends.fromPath;
  const std::string& toPath = ends.toPath;
  const std::string& what = ends.what;
  const std::string& fromName = ends.fromName;
  const std::string& toName = ends.toName;
  const int fromFolder = ends.fromFolder;
  const int toFolder = ends.toFolder;
  // Most targets are new: one rename that refuses a taken name places them, with nothing to
  // take over. (A file system without the flag answers EINVAL and takes the path below.)
  if (renameat2(fromFolder, fromName.c_str(), toFolder, toName.c_str(), RENAME_NOREPLACE) == 0) {
    return;
  }
  // A link at to is replaced by the rename itself and lends nothing.
  struct stat old;
  if (fstatat(toFolder, toName.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode)) {
    const Descriptor fd(openat(fromFolder, fromName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) throw ErrnoFailure("set permissions of", fromPath, errno);
    TakePermissions(fd.get(), fromPath, old);
  }
  if (renameat(fromFolder, fromName.c_str(), toFolder, toName.c_str()) != 0) {
    throw ErrnoFailure(what, toPath, errno);
  }
}

FoundName DestinationFolder::Find(const std::string& relative) {
  std::string name;
  const std::string path = JoinPath(state_->path, relative);
  const int folder = state_->FolderOf(relative, name);
  if (folder < 0 && errno == ENOENT) return FoundName(path, -1, FileKind::kNothing, 0);
  if (folder < 0) throw Failure(Describe("look at", path, State::Reason(errno)));
  Descriptor fd(openat(folder, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return FoundName(path, -1, FileKind::kNothing, 0);
    throw ErrnoFailure("look at", path, errno);
  }
  struct stat info;
  if (fstat(fd.get(), &info) != 0) throw ErrnoFailure("look at", path, errno);
  const FileKind kind = KindOfMode(info.st_mode);
  return FoundName(path, fd.release(), kind, kind == FileKind::kRegular ? info.st_size : 0);
}

std::unique_ptr<InputFile> DestinationFolder::OpenOwn(const std::string& relative) {
  std::string name;
  const std::string path = JoinPath(state_->path, relative);
  const int folder = state_->FolderOrFail(relative, name, "open");
  const auto owner = [](uid_t user) { return posix::AccountBook().DescribeUser(user); };
  // Without blocking, so that a pipe planted under the name cannot keep the open waiting.
  Descriptor opened(openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!opened.valid() && errno == ENOENT) return nullptr;
  if (!opened.valid() && errno == ELOOP) {
    struct stat link;
    const bool known = fstatat(folder, name.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0;
    throw NotOurs(path, "it is a link", known ? owner(link.st_uid) : "unknown");
  }
  if (!opened.valid()) throw ErrnoFailure("open", path, errno);
  const int fd = opened.get();
  std::unique_ptr<InputFile> file(new InputFile(path, opened.release(), 0));
  struct stat info;
  if (fstat(fd, &info) != 0) throw ErrnoFailure("read", path, errno);
  if (!S_ISREG(info.st_mode)) throw NotOurs(path, "it is not a regular file", owner(info.st_uid));
  if (info.st_uid != geteuid())
    throw NotOurs(path, "it belongs to another user", owner(info.st_uid));
  // Another name could be anywhere on the file system, given by anyone where the system lets
  // users link files they do not own: the file may be another one of ours.
  if (info.st_nlink != 1) {
    throw NotOurs(path, "it has other names, so it may be another file", owner(info.st_uid));
  }
  file->size_ = info.st_size;
  return file;
}

InputFile DestinationFolder::Read(const FoundName& found) {
  // Through the descriptor found, so that the file read is the file that was looked at.
  const std::string proc = "/proc/self/fd/" + std::to_string(Fd(found.native()));
  Descriptor fd(open(proc.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) throw ErrnoFailure("open", found.path(), errno);
  return InputFile(found.path(), fd.release(), found.size());
}

void DestinationFolder::LimitPermissions(const std::string& relative, const InputFile& source) {
  struct stat from;
  if (fstat(Fd(source.file_), &from) != 0) {
    throw ErrnoFailure("read the permissions of", source.path(), errno);
  }
  std::string name;
  const std::string path = JoinPath(state_->path, relative);
  const int folder = state_->FolderOrFail(relative, name, "set permissions of");
  Descriptor fd(openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT || errno == ELOOP) return;
    throw ErrnoFailure("read the permissions of", path, errno);
  }
  struct stat to;
  const bool read = fstat(fd.get(), &to) == 0;
  const int err = errno;
  const mode_t limited = to.st_mode & from.st_mode & 07777;
  // A file system that keeps no modes (FAT through FUSE answers ENOSYS) gave the file its
  // own; that is enough where it lets nobody but the owner in beyond what source allows.
  const bool set =
      !read || !S_ISREG(to.st_mode) || limited == (to.st_mode & 07777) ||
      fchmod(fd.get(), limited) == 0 ||
      ((errno == ENOSYS || errno == EOPNOTSUPP) && (to.st_mode & 077 & ~from.st_mode) == 0);
  const int setErr = errno;
  fd.Close();
  if (!read) throw ErrnoFailure("read the permissions of", path, err);
  if (!set) throw ErrnoFailure("set permissions of", path, setErr);
}

std::string DestinationFolder::StoredName(const std::string& relative) {
  return FileName(relative);
}

std::optional<std::string> DestinationFolder::Remove(const std::string& relative,
                                                     Removal removal) noexcept {
  try {
    std::string name;
    const int folder = state_->FolderOf(relative, name);
    if (folder < 0) return State::Reason(errno);
    struct stat info;
    if (fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      return errno == ENOENT ? std::nullopt : std::optional<std::string>(ErrnoText(errno));
    }
    const FileKind kind = KindOfMode(info.st_mode);
    const bool wanted = removal == Removal::kEmptyFolder
                            ? kind == FileKind::kFolder
                            : kind == FileKind::kRegular ||
                                  (kind == FileKind::kLink && removal == Removal::kFileOrLink);
    if (!wanted) {
      return kind == FileKind::kLink     ? "it is a link, and links are not followed here"
             : kind == FileKind::kFolder ? "it is a folder"
                                         : "it is not what was made under that name";
    }
    if (info.st_uid != geteuid()) {
      return Concat({"it belongs to user ", std::to_string(info.st_uid), ", not to this user"});
    }
    if (unlinkat(folder, name.c_str(), removal == Removal::kEmptyFolder ? AT_REMOVEDIR : 0) != 0) {
      return ErrnoText(errno);
    }
    return std::nullopt;
  } catch (...) {
    return "out of memory";
  }
}

void DestinationFolder::Flush() {
  if (fsync(state_->fd.get()) != 0) {
    throw ErrnoFailure("flush the names in", state_->path, errno);
  }
}

// The flush ahead runs in a child process, whose death the launcher survives and sees
// (docs/design.md says why not a thread). The child only flushes and ends with the error
// number, or 0.
struct FileSystemFlush::State {
  struct Opened {
    std::string folder;
    Descriptor fd;
  };
  std::vector<Opened> opened;  // one folder of each file system
  pid_t child = -1;            // a flush ahead under way, or ended and not yet waited for
  int error = 0;               // the first failure of a flush ahead

  // Waits for the child when it has ended, or (waiting) even when not; false while it runs.
  bool Reap(bool waiting) {
    if (child < 0) return true;
    int status = 0;
    const pid_t got = RetryAfterSignal(waitpid, child, &status, waiting ? 0 : WNOHANG);
    if (got == 0) return false;
    if (error == 0) {
      if (got < 0) {
        error = errno;
      } else if (!WIFEXITED(status)) {
        error = EIO;  // killed: its flush cannot be known to have ended
      } else {
        error = WEXITSTATUS(status);
      }
    }
    child = -1;
    return true;
  }
};

FileSystemFlush::FileSystemFlush(DestinationFolder& destination,
                                 const std::vector<std::string>& folders)
    : state_(std::make_unique<State>()) {
  DestinationFolder::State& below = *destination.state_;
  std::vector<dev_t> devices;
  for (const std::string& relative : folders) {
    const std::string folder = relative.empty() ? below.path : JoinPath(below.path, relative);
    const int at = below.Folder(relative);
    if (at < 0) throw Failure(Describe("open", folder, DestinationFolder::State::Reason(errno)));
    // The folder resolved is opened anew, readable as syncfs needs, through its "." alone.
    Descriptor fd(openat(at, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat info;
    if (!fd.valid() || fstat(fd.get(), &info) != 0) throw ErrnoFailure("open", folder, errno);
    if (std::find(devices.begin(), devices.end(), info.st_dev) != devices.end()) continue;
    devices.push_back(info.st_dev);
    state_->opened.push_back({folder, std::move(fd)});
  }
}

// The folders close with the state, once the flush ahead has ended.
FileSystemFlush::~FileSystemFlush() { state_->Reap(true); }

bool FileSystemFlush::BeginAhead() {
  if (state_->opened.empty() || !state_->Reap(false)) return false;
  const int fd = state_->opened.front().fd.get();
  const pid_t child = fork();
  if (child == 0) _exit(syncfs(fd) == 0 ? 0 : errno);
  if (child < 0) return false;
  state_->child = child;
  return true;
}

void FileSystemFlush::Flush(const std::string& what) {
  state_->Reap(true);
  if (state_->error != 0) {
    const int error = state_->error;
    state_->error = 0;
    throw ErrnoFailure("flush " + what, state_->opened.front().folder, error);
  }
  for (const State::Opened& opened : state_->opened) {
    if (syncfs(opened.fd.get()) != 0) {
      throw ErrnoFailure("flush " + what, opened.folder, errno);
    }
  }
}

std::uint64_t RandomNumber() {
  // Drawn 32 at a time: an extraction of many small files takes one per file, and a system
  // call each cost more than the names are worth.
  thread_local std::uint64_t pool[32];
  thread_local std::size_t left = 0;
  while (left == 0) {
    const ssize_t got = RetryAfterSignal(getrandom, pool, sizeof pool, 0);
    if (got >= static_cast<ssize_t>(sizeof pool[0])) {
      left = static_cast<std::size_t>(got) / sizeof pool[0];
    } else if (got < 0) {
      throw Failure("read the system's random source: " + ErrnoText(errno));
    }
  }
  return pool[--left];
}

std::string AnsiToUtf8(const std::string& ansi) { return ansi; }

std::string Utf8ToAnsi(const std::string& utf8) { return utf8; }

}  // namespace ml
