// POSIX rights: a folder is probed by asking for the right to make a file in it; there is no UAC,
// so a folder this user may not write is reported, never elevated.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/elevation.h"
#include "platform/error.h"

namespace ml {

namespace {

class PosixElevation : public Elevation {
 public:
  // The permissions are asked rather than tried with a file of our own: a probe file would
  // cost a write to the folder and change its time stamps on every start. Effective ids,
  // access lists and read-only mounts all count, as they would for the file.
  // The right to make a file there is also the right to rename and remove files there,
  // which replacing one needs (a sticky folder aside, which no host folder is).
  FolderProbe ProbeFolder(const std::string& folder,
                          FunctionRef<std::vector<std::string>()> /*replaced*/) override {
    // One call: with a separator at its end the path resolves only to a folder (ENOTDIR for
    // anything else), and a folder not there answers ENOENT.
    const std::string asFolder = folder.empty() || folder.ends_with('/') ? folder : folder + '/';
    if (faccessat(AT_FDCWD, asFolder.c_str(), W_OK | X_OK, AT_EACCESS) == 0) {
      return {FolderAccess::kWritable, ""};
    }
    const int err = errno;
    const std::string details = Describe("create a file in", folder, ErrnoText(err));
    if (err == ENOENT || err == ENOTDIR) return {FolderAccess::kMissing, details};
    if (err == EACCES || err == EPERM) return {FolderAccess::kDenied, details};
    return {FolderAccess::kFailed, details};
  }

  bool CanElevate() override { return false; }

  std::string PathForElevated(const std::string& path) override { return path; }

  std::optional<std::string> SessionOnlyDrive(const std::string&) override { return std::nullopt; }

  std::optional<int> RunElevated(const std::string& program,
                                 const std::vector<std::string>& /*arguments*/,
                                 const std::string& /*workingFolder*/) override {
    throw Failure(Describe("start", program, "raising rights is a Windows matter"));
  }
};

}  // namespace

std::unique_ptr<Elevation> SystemElevation() { return std::make_unique<PosixElevation>(); }

}  // namespace ml
