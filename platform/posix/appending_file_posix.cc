// POSIX appending files: O_APPEND, so each write lands at the end whoever else writes; and
// the writes to the standard streams, through the same loop.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/appending_file.h"
#include "platform/error.h"
#include "platform/file.h"

namespace ml {

namespace {

// Writes all of text; false with errno set when the system refuses.
bool WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = write(fd, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

}  // namespace

AppendingFile::AppendingFile(const std::string& path) : path_(path) {
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) throw Failure(Describe("open", path, ErrnoText(errno)));
  file_ = fd;
}

AppendingFile::~AppendingFile() { close(static_cast<int>(file_)); }

void AppendingFile::Append(std::string_view text) {
  if (!WriteAll(static_cast<int>(file_), text)) {
    throw Failure(Describe("write", path_, ErrnoText(errno == 0 ? EIO : errno)));
  }
}

bool WriteStandardError(std::string_view text) { return WriteAll(STDERR_FILENO, text); }

bool WriteStandardOutput(std::string_view text) { return WriteAll(STDOUT_FILENO, text); }

}  // namespace ml
