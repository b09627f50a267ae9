// The POSIX walk from the root down, one name at a time through descriptors, so that each
// thing judged is the thing the next name is looked up in. A folder is safe when root or
// this user owns it and nobody else may write it (or it is sticky, so others may add names
// but not rename or remove ours); its group counts as somebody else unless it is the owner's
// private group, with no other member.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "platform/error.h"
#include "platform/trust.h"

namespace ml {

namespace {

// As the kernel allows on one lookup.
constexpr int kMostLinks = 40;

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  Descriptor(Descriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The fields of each line of a file such as /etc/passwd, read directly: a statically linked
// program cannot use the system's name services.
std::vector<std::vector<std::string>> ColonFile(const char* path) {
  std::vector<std::vector<std::string>> lines;
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path, "re"), std::fclose);
  if (!file) return lines;
  std::string line;
  for (int c = std::fgetc(file.get()); c != EOF; c = std::fgetc(file.get())) {
    if (c != '\n') {
      line += static_cast<char>(c);
      continue;
    }
    std::vector<std::string> fields(1);
    for (char d : line) {
      if (d == ':') {
        fields.emplace_back();
      } else {
        fields.back() += d;
      }
    }
    lines.push_back(std::move(fields));
    line.clear();
  }
  return lines;
}

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  for (char c : text) {
    if (c == separator) {
      if (!part.empty()) parts.push_back(part);
      part.clear();
    } else {
      part += c;
    }
  }
  if (!part.empty()) parts.push_back(part);
  return parts;
}

// The name of the entry of /etc/passwd (user) or /etc/group whose third field is id.
std::string NameOf(const char* file, unsigned id) {
  for (const auto& fields : ColonFile(file)) {
    if (fields.size() > 2 && fields[2] == std::to_string(id)) return fields[0];
  }
  return "";
}

std::string Named(const char* what, const char* file, unsigned id) {
  const std::string name = NameOf(file, id);
  return std::string(what) + " " + std::to_string(id) + (name.empty() ? "" : " (" + name + ")");
}

// Whether the group is the owner's own: the owner is its one member, by its primary group or
// by the group's list, and nobody else is in it either way.
bool IsPrivateGroup(gid_t group, uid_t owner) {
  bool ownerIn = false;
  for (const auto& user : ColonFile("/etc/passwd")) {
    if (user.size() < 4 || user[3] != std::to_string(group)) continue;
    if (user[2] != std::to_string(owner)) return false;
    ownerIn = true;
  }
  const std::string ownerName = NameOf("/etc/passwd", owner);
  for (const auto& entry : ColonFile("/etc/group")) {
    if (entry.size() < 4 || entry[2] != std::to_string(group)) continue;
    for (const std::string& member : Split(entry[3], ',')) {
      if (member != ownerName) return false;
      ownerIn = true;
    }
    return ownerIn;
  }
  return false;  // a group nobody can name cannot be shown to be private
}

std::string Quoted(const std::string& path) { return "'" + path + "'"; }

std::optional<Distrust> JudgeOwner(const std::string& path, const struct stat& info,
                                   const char* kind) {
  if (info.st_uid == 0 || info.st_uid == geteuid()) return std::nullopt;
  return Distrust{path, std::string("the ") + kind + " belongs to " +
                            Named("user", "/etc/passwd", info.st_uid),
                  std::string("give it to root (chown ") + (S_ISLNK(info.st_mode) ? "-h " : "") +
                      "root " + Quoted(path) + "), or remove it"};
}

// A folder, or a file that is written or run: the folder's sticky bit makes writing by others
// harmless to the names it holds.
std::optional<Distrust> JudgeWriters(const std::string& path, const struct stat& info,
                                     const char* kind) {
  if (auto owner = JudgeOwner(path, info, kind)) return owner;
  const bool sticky = S_ISDIR(info.st_mode) && (info.st_mode & S_ISVTX);
  if (sticky) return std::nullopt;
  if (info.st_mode & S_IWOTH) {
    return Distrust{path, std::string("every user may write the ") + kind,
                    "chmod o-w " + Quoted(path)};
  }
  if ((info.st_mode & S_IWGRP) && !IsPrivateGroup(info.st_gid, info.st_uid)) {
    return Distrust{path,
                    "the members of " + Named("group", "/etc/group", info.st_gid) +
                        " may write the " + kind,
                    "chmod g-w " + Quoted(path)};
  }
  return std::nullopt;
}

std::string Joined(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

}  // namespace

void LimitPermissionsTo(const std::string& target, const std::string& source) {
  struct stat from;
  if (stat(source.c_str(), &from) != 0) {
    throw Failure(Describe("read the permissions of", source, ErrnoText(errno)));
  }
  const Descriptor file(open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0) {
    if (errno == ENOENT || errno == ELOOP) return;
    throw Failure(Describe("read the permissions of", target, ErrnoText(errno)));
  }
  struct stat to;
  if (fstat(file.get(), &to) != 0) {
    throw Failure(Describe("read the permissions of", target, ErrnoText(errno)));
  }
  if (!S_ISREG(to.st_mode)) return;
  const mode_t limited = to.st_mode & from.st_mode & 07777;
  if (limited != (to.st_mode & 07777) && fchmod(file.get(), limited) != 0) {
    throw Failure(Describe("set permissions of", target, ErrnoText(errno)));
  }
}

TrustedPaths::~TrustedPaths() {
  for (NativeFile fd : held_) close(static_cast<int>(fd));
}

std::optional<Distrust> TrustedPaths::Hold(const std::string& path, PathEnd end) {
  std::string absolute = path;
  if (absolute.empty() || absolute[0] != '/') {
    std::unique_ptr<char, void (*)(void*)> here(getcwd(nullptr, 0), std::free);
    if (!here) throw Failure(Describe("check the folders above", path, ErrnoText(errno)));
    absolute = Joined(here.get(), absolute);
  }
  const auto fail = [&](const std::string& at, int err) {
    return Failure(Describe("check", at, ErrnoText(err)));
  };
  // The folders walked into so far, each with its path as walked (links resolved).
  std::vector<std::pair<Descriptor, std::string>> folders;
  const auto root = [&] {
    folders.clear();
    const int fd = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw fail("/", errno);
    folders.emplace_back(Descriptor(fd), "/");
  };
  root();
  struct stat info;
  if (fstat(folders.back().first.get(), &info) != 0) throw fail("/", errno);
  if (auto distrust = JudgeWriters("/", info, "folder")) return distrust;

  // The names still to walk, the next one last.
  std::vector<std::string> names = Split(absolute, '/');
  std::reverse(names.begin(), names.end());
  int links = 0;
  while (!names.empty()) {
    const std::string name = std::move(names.back());
    names.pop_back();
    if (name == ".") continue;
    if (name == "..") {
      if (folders.size() > 1) folders.pop_back();
      continue;
    }
    const int at = folders.back().first.get();
    const std::string here = Joined(folders.back().second, name);
    // Opened without following, so what is judged is what is walked into next.
    Descriptor opened(openat(at, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (opened.get() < 0) throw fail(here, errno);
    if (fstat(opened.get(), &info) != 0) throw fail(here, errno);
    if (S_ISLNK(info.st_mode)) {
      // Judged itself (its mode means nothing; its owner may point it elsewhere), then by
      // the path it names, walked like the rest.
      if (auto distrust = JudgeOwner(here, info, "link")) return distrust;
      if (++links > kMostLinks) throw fail(here, ELOOP);
      std::string target(PATH_MAX, '\0');
      const ssize_t length = readlinkat(opened.get(), "", target.data(), target.size());
      if (length < 0) throw fail(here, errno);
      target.resize(static_cast<std::size_t>(length));
      const std::vector<std::string> parts = Split(target, '/');
      names.insert(names.end(), parts.rbegin(), parts.rend());
      if (!target.empty() && target[0] == '/') root();
      continue;
    }
    const bool last = names.empty();
    if (!last || end == PathEnd::kFolder) {
      if (!S_ISDIR(info.st_mode)) throw fail(here, ENOTDIR);
      if (auto distrust = JudgeWriters(here, info, "folder")) return distrust;
      folders.emplace_back(std::move(opened), here);
      continue;
    }
    if (!S_ISREG(info.st_mode)) {
      throw Failure(Describe("check", here, S_ISDIR(info.st_mode) ? "it is a folder"
                                                                  : "it is not a regular file"));
    }
    if (auto distrust = JudgeWriters(here, info, "file")) return distrust;
  }
  return std::nullopt;
}

}  // namespace ml
