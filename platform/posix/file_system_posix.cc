// The mount's flags through fstatvfs, its type from /proc/self/mountinfo.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "platform/file_system.h"
#include "platform/posix/descriptor.h"
#include "platform/posix/errno_failure.h"
#include "platform/text.h"

namespace ml {

namespace {

// The folder, opened only to ask about it.
posix::Descriptor Look(const std::string& folder) {
  // The descriptor is invalid when the folder cannot be opened; FileSystemName then gives up with
  // an empty name.
  return posix::Descriptor(open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

}  // namespace

// Nothing means programs may start from the folder; a noexec mount gives the reason, and a failed
// fstatvfs throws.
std::optional<std::string> WhyNoProgramStartsIn(const DestinationFolder& folder) {
  struct statvfs info;
  if (fstatvfs(static_cast<int>(folder.native()), &info) != 0) {
    throw ErrnoFailure("look at the file system of", folder.path(), errno);
  }
  if ((info.f_flag & ST_NOEXEC) == 0) return std::nullopt;
  return "its file system is mounted with noexec";
}

// An empty result means the folder could not be looked at, mountinfo could not be read, or no line
// names its device.
std::string FileSystemName(const std::string& folder) {
  const posix::Descriptor looked = Look(folder);
  struct stat info;
  if (!looked.valid() || fstat(looked.get(), &info) != 0) return "";
  // "36 35 98:0 /root /mount options - type source options": the mount's device, then its type.
  const std::string device =
      Concat({std::to_string(major(info.st_dev)), ":", std::to_string(minor(info.st_dev))});
  std::unique_ptr<FILE, int (*)(FILE*)> mounts(std::fopen("/proc/self/mountinfo", "re"),
                                               std::fclose);
  if (!mounts) return "";
  char* text = nullptr;
  std::size_t capacity = 0;
  std::string type;
  // The loop stops at the first matching line; getline reuses and grows the one buffer.
  while (type.empty() && getline(&text, &capacity, mounts.get()) > 0) {
    const std::string_view line(text);
    // The third field is the device.
    const std::size_t first = line.find(' ');
    const std::size_t second = first == line.npos ? line.npos : line.find(' ', first + 1);
    // The trailing space keeps device "8:1" from matching a field "8:10", since "8:10" differs
    // from "8:1 ".
    if (second == line.npos || line.substr(second + 1, device.size() + 1) != device + " ") continue;
    const std::size_t dash = line.find(" - ");
    if (dash == line.npos) continue;
    const std::string_view rest = line.substr(dash + 3);
    // The type runs up to the next space, or to the line's end.
    type = rest.substr(0, rest.find_first_of(" \n"));
  }
  // getline allocated the buffer, so it is freed even when nothing matched.
  std::free(text);
  return type;
}

}  // namespace ml
