// POSIX rights: a folder is probed by making a file in it; there is no UAC, so a folder this
// user may not write is reported, never elevated.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/digits.h"
#include "platform/elevation.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/paths.h"

namespace ml {

namespace {

class PosixElevation : public Elevation {
 public:
  FolderProbe ProbeFolder(const std::string& folder) override {
    while (true) {
      const std::string name = ".ml-probe." + Hex64(RandomNumber()) + ".tmp";
      const std::string path = JoinPath(folder, name);
      const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd >= 0) {
        unlink(path.c_str());
        close(fd);
        return {FolderAccess::kWritable, ""};
      }
      const int err = errno;
      if (err == EEXIST || err == EINTR) continue;
      const std::string details = Describe("create a file in", folder, ErrnoText(err));
      if (err == ENOENT || err == ENOTDIR) return {FolderAccess::kMissing, details};
      if (err == EACCES || err == EPERM) return {FolderAccess::kDenied, details};
      return {FolderAccess::kFailed, details};
    }
  }

  bool CanElevate() override { return false; }

  std::optional<int> RunElevated(const std::string& program,
                                 const std::vector<std::string>& /*arguments*/) override {
    throw Failure(Describe("start", program, "raising rights is a Windows matter"));
  }
};

}  // namespace

std::unique_ptr<Elevation> SystemElevation() { return std::make_unique<PosixElevation>(); }

}  // namespace ml
