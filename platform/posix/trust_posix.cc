// POSIX ownership and permission bits: a file is ours when this user or root owns it and
// nobody else may write it; a folder is ours when this user or root owns it and others may
// not write it, or it is sticky (others may add files but not rename or remove ours).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "platform/error.h"
#include "platform/paths.h"
#include "platform/trust.h"

namespace ml {

namespace {

struct stat Examine(const std::string& path, bool followLink) {
  struct stat info;
  if ((followLink ? stat(path.c_str(), &info) : lstat(path.c_str(), &info)) != 0) {
    throw Failure(Describe("check the owner of", path, ErrnoText(errno)));
  }
  return info;
}

// The user's name from the password file, read directly: a statically linked program
// cannot use the system's name services.
std::string UserName(uid_t uid) {
  std::unique_ptr<FILE, int (*)(FILE*)> passwd(std::fopen("/etc/passwd", "re"), std::fclose);
  if (!passwd) return "";
  char line[1024];
  while (std::fgets(line, sizeof line, passwd.get())) {
    const std::string text = line;
    const auto first = text.find(':');
    const auto second = text.find(':', first + 1);
    const auto third = text.find(':', second + 1);
    if (third == std::string::npos) continue;
    if (text.substr(second + 1, third - second - 1) == std::to_string(uid)) {
      return text.substr(0, first);
    }
  }
  return "";
}

std::string Owner(uid_t uid) {
  const std::string name = UserName(uid);
  return "user " + std::to_string(uid) + (name.empty() ? "" : " (" + name + ")");
}

bool OwnedByUsOrRoot(const struct stat& info) {
  return info.st_uid == geteuid() || info.st_uid == 0;
}

// called is how the reason names the file: "the file", or the file a link leads to.
std::string FileReason(const std::string& called, const struct stat& info) {
  if (!OwnedByUsOrRoot(info)) return called + " is owned by " + Owner(info.st_uid);
  // A link's own permission bits mean nothing; only its owner may change it.
  if (S_ISLNK(info.st_mode)) return "";
  if (info.st_mode & S_IWGRP) return called + " may be written by its group";
  if (info.st_mode & S_IWOTH) return called + " may be written by every user";
  return "";
}

// called is how the reason names the folder: "the folder", or by default "its folder 'x'".
std::string FolderReason(const std::string& folder, const std::string& called = "") {
  const struct stat info = Examine(folder, true);
  const std::string named = called.empty() ? "its folder '" + folder + "'" : called;
  if (!OwnedByUsOrRoot(info)) return named + " is owned by " + Owner(info.st_uid);
  if ((info.st_mode & S_IWOTH) && !(info.st_mode & S_ISVTX)) {
    return named + " may be written by every user and is not sticky";
  }
  return "";
}

}  // namespace

std::string UntrustedFileReason(const std::string& path) {
  // A link is judged as a file itself, in its folder, and so is the file it leads to.
  const struct stat link = Examine(path, false);
  std::string reason = FileReason("the file", link);
  if (reason.empty()) reason = FolderReason(FolderOf(path));
  if (!reason.empty() || !S_ISLNK(link.st_mode)) return reason;
  char* real = realpath(path.c_str(), nullptr);
  if (!real) throw Failure(Describe("check the owner of", path, ErrnoText(errno)));
  const std::string target = real;
  std::free(real);
  reason = FileReason("the file it leads to, '" + target + "',", Examine(target, true));
  return reason.empty() ? FolderReason(FolderOf(target)) : reason;
}

std::string UntrustedFolderReason(const std::string& folder) {
  const std::string reason = FolderReason(folder, "the folder");
  return reason.empty() ? FolderReason(FolderOf(folder)) : reason;
}

}  // namespace ml
