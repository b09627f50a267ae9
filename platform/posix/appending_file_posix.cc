// POSIX appending files: O_APPEND, so each write lands at the end whoever else writes, opened
// without following a link or waiting on a pipe, and checked through the descriptor; and
// the writes to the standard streams, through the same loop.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/appending_file.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/posix/descriptor.h"
#include "platform/standard_streams.h"

namespace ml {

namespace {

// Writes all of text; false with errno set when the system refuses.
bool WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = posix::RetryAfterSignal(write, fd, text.data(), text.size());
    if (written <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

}  // namespace

AppendingFile::AppendingFile(const std::string& path) : path_(path) {
  constexpr int kFlags = O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  posix::Descriptor fd(open(path.c_str(), kFlags, 0600));
  if (!fd.valid()) {
    throw Failure(Describe("open", path, errno == ELOOP ? "it is a link" : ErrnoText(errno)));
  }
  struct stat info;
  std::string refused;
  if (fstat(fd.get(), &info) != 0) {
    refused = ErrnoText(errno);
  } else if (!S_ISREG(info.st_mode)) {
    refused = "it is not a plain file";
  } else if (info.st_uid != geteuid()) {
    refused = "it belongs to user " + std::to_string(info.st_uid);
  } else if (info.st_nlink != 1) {
    refused = "it has other names, so it may be another file";
  }
  if (!refused.empty()) throw Failure(Describe("open", path, refused));
  file_ = fd.release();
}

AppendingFile::~AppendingFile() { posix::Descriptor{static_cast<int>(file_)}; }

void AppendingFile::Append(std::string_view text) {
  if (!WriteAll(static_cast<int>(file_), text)) {
    throw Failure(Describe("write", path_, ErrnoText(errno == 0 ? EIO : errno)));
  }
}

bool WriteStandardError(std::string_view text) { return WriteAll(STDERR_FILENO, text); }

bool WriteStandardOutput(std::string_view text) { return WriteAll(STDOUT_FILENO, text); }

}  // namespace ml
