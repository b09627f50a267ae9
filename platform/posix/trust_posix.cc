// The POSIX walk from the root down, one name at a time through descriptors, so that each
// thing judged is the thing the next name is looked up in. A folder is safe when root or
// this user owns it and nobody else may write it, by its mode bits or its access list (or it
// is sticky, so others may add names but not rename or remove ours); its group counts as
// somebody else unless it is the owner's private group.
#include "platform/posix/trust_posix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "platform/error.h"
#include "platform/function_ref.h"
#include "platform/posix/descriptor.h"
#include "platform/text.h"
#include "platform/trust.h"

namespace ml {

namespace posix {

namespace {

std::vector<std::string> Split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  parts.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), separator)) + 1);
  while (!text.empty()) {
    const std::size_t end = std::min(text.find(separator), text.size());
    if (end > 0) parts.emplace_back(text.substr(0, end));
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return parts;
}

// The fields of each line of a file such as /etc/passwd; the last line counts without its
// line break too.
std::vector<std::vector<std::string>> ColonLines(std::string_view text) {
  std::vector<std::vector<std::string>> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::vector<std::string> fields(1);
    for (char c : text.substr(start, end - start)) {
      if (c == ':') {
        fields.emplace_back();
      } else {
        fields.back() += c;
      }
    }
    lines.push_back(std::move(fields));
    start = end + 1;
  }
  return lines;
}

std::string FileText(const char* path) {
  std::string text;
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path, "re"), std::fclose);
  if (!file) return text;
  char buffer[4096];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) text.append(buffer, got);
  return text;
}

// The number a field holds, as the C library reads it; nothing for any other text.
std::optional<unsigned long> Number(const std::string& field) {
  if (field.empty() || field.size() > 10 ||
      !std::all_of(field.begin(), field.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return std::strtoul(field.c_str(), nullptr, 10);
}

bool FieldIs(const std::vector<std::string>& line, std::size_t field, unsigned long id) {
  return line.size() > field && Number(line[field]) == id;
}

// The numbers of the lines of a name (a number stands for itself).
template <typename Id>
std::vector<Id> IdsNamed(const std::vector<std::vector<std::string>>& lines,
                         const std::string& name) {
  if (const auto number = Number(name)) return {static_cast<Id>(*number)};
  std::vector<Id> ids;
  for (const auto& line : lines) {
    const auto number = line.size() > 2 ? Number(line[2]) : std::nullopt;
    if (line[0] == name && number) ids.push_back(static_cast<Id>(*number));
  }
  return ids;
}

std::uint32_t Little32(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

std::uint32_t Big32(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

}  // namespace

AccountBook::AccountBook() = default;

AccountBook::AccountBook(std::string passwd, std::string group)
    : users_(ColonLines(passwd)), groups_(ColonLines(group)) {}

const AccountBook::Lines& AccountBook::Users() const {
  if (!users_) users_ = ColonLines(FileText("/etc/passwd"));
  return *users_;
}

const AccountBook::Lines& AccountBook::Groups() const {
  if (!groups_) groups_ = ColonLines(FileText("/etc/group"));
  return *groups_;
}

std::string AccountBook::UserName(uid_t user) const {
  for (const auto& line : Users()) {
    if (FieldIs(line, 2, user) && !line[0].empty()) return line[0];
  }
  return std::to_string(user);
}

std::string AccountBook::GroupName(gid_t group) const {
  for (const auto& line : Groups()) {
    if (FieldIs(line, 2, group) && !line[0].empty()) return line[0];
  }
  return std::to_string(group);
}

std::string AccountBook::DescribeUser(uid_t user) const {
  const std::string name = UserName(user);
  return Concat({"user ", std::to_string(user),
                 (name == std::to_string(user) ? "" : Concat({" (", name, ")"}))});
}

std::string AccountBook::DescribeGroup(gid_t group) const {
  const std::string name = GroupName(group);
  return Concat({"group ", std::to_string(group),
                 (name == std::to_string(group) ? "" : Concat({" (", name, ")"}))});
}

std::vector<uid_t> AccountBook::UsersNamed(const std::string& name) const {
  return IdsNamed<uid_t>(Users(), name);
}

std::vector<gid_t> AccountBook::GroupsNamed(const std::string& name) const {
  return IdsNamed<gid_t>(Groups(), name);
}

bool AccountBook::IsPrivateGroup(gid_t group, uid_t owner) const {
  // Root may change everything anyway: being in the group gives it nothing.
  const auto harmless = [&](uid_t user) { return user == owner || user == 0; };
  bool ownerIn = false;
  for (const auto& line : Users()) {
    if (!FieldIs(line, 3, group)) continue;
    const auto user = Number(line[2]);
    if (!user || !harmless(static_cast<uid_t>(*user))) return false;
    ownerIn = ownerIn || *user == owner;
  }
  bool named = false;
  // Every line with the number counts: a second line of another name may list others.
  for (const auto& line : Groups()) {
    if (!FieldIs(line, 2, group)) continue;
    named = true;
    if (line.size() < 4) continue;
    for (const std::string& member : Split(line[3], ',')) {
      const std::vector<uid_t> users = UsersNamed(member);
      if (users.empty() || !std::all_of(users.begin(), users.end(), harmless)) return false;
      ownerIn = ownerIn || std::find(users.begin(), users.end(), owner) != users.end();
    }
  }
  return named && ownerIn;
}

std::optional<std::vector<PosixAclEntry>> ParsePosixAcl(std::string_view bytes) {
  constexpr std::uint32_t kVersion = 2;
  if (bytes.size() < 4 || (bytes.size() - 4) % 8 != 0 || Little32(bytes, 0) != kVersion) {
    return std::nullopt;
  }
  std::vector<PosixAclEntry> entries;
  for (std::size_t at = 4; at < bytes.size(); at += 8) {
    const std::uint32_t tagAndPerm = Little32(bytes, at);
    PosixAclEntry entry{static_cast<std::uint16_t>(tagAndPerm & 0xffff),
                        static_cast<std::uint16_t>(tagAndPerm >> 16), Little32(bytes, at + 4)};
    switch (entry.tag) {
      case kAclUserObj:
      case kAclUser:
      case kAclGroupObj:
      case kAclGroup:
      case kAclMask:
      case kAclOther:
        break;
      default:
        return std::nullopt;
    }
    entries.push_back(entry);
  }
  return entries;
}

std::optional<std::vector<Nfs4Ace>> ParseNfs4Acl(std::string_view bytes) {
  if (bytes.size() < 4) return std::nullopt;
  const std::uint32_t count = Big32(bytes, 0);
  std::vector<Nfs4Ace> entries;
  std::size_t at = 4;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (bytes.size() - at < 16) return std::nullopt;
    Nfs4Ace entry{Big32(bytes, at), Big32(bytes, at + 4), Big32(bytes, at + 8), ""};
    const std::uint32_t length = Big32(bytes, at + 12);
    at += 16;
    const std::size_t padded = (static_cast<std::size_t>(length) + 3) / 4 * 4;
    if (bytes.size() - at < padded) return std::nullopt;
    entry.who.assign(bytes.substr(at, length));
    at += padded;
    entries.push_back(std::move(entry));
  }
  if (at != bytes.size()) return std::nullopt;
  return entries;
}

std::string ShellQuoted(const std::string& path) {
  std::string quoted = "'";
  for (char c : path) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

namespace {

// With an access list too, chmod g-w takes the write away: it sets the mask.
Distrust OwningGroupWrites(const std::string& path, const ObjectFacts& facts,
                           const std::string& what, const AccountBook& accounts) {
  return Distrust{
      path, Concat({"the members of ", accounts.DescribeGroup(facts.group), " may write ", what}),
      "chmod g-w " + ShellQuoted(path)};
}

std::optional<Distrust> JudgePosixAcl(const std::string& path, const ObjectFacts& facts,
                                      const std::string& what, const AccountBook& accounts) {
  const auto entries = ParsePosixAcl(facts.acl.bytes);
  if (!entries) {
    return Distrust{path,
                    "its access list (system.posix_acl_access) is in a form this program "
                    "does not read",
                    "setfacl -b " + ShellQuoted(path)};
  }
  // With named entries the mask bounds every grant but the owner's and the others'.
  std::uint16_t mask = 0xffff;
  for (const PosixAclEntry& entry : *entries) {
    if (entry.tag == kAclMask) mask = entry.perm;
  }
  for (const PosixAclEntry& entry : *entries) {
    if (!(entry.perm & mask & kAclWrite)) continue;
    if (entry.tag == kAclUser && entry.id != facts.owner && entry.id != 0) {
      return Distrust{
          path, Concat({"its access list lets ", accounts.DescribeUser(entry.id), " write ", what}),
          Concat({"setfacl -x u:", accounts.UserName(entry.id), " ", ShellQuoted(path)})};
    }
    if (entry.tag == kAclGroup && !accounts.IsPrivateGroup(entry.id, facts.owner)) {
      return Distrust{
          path,
          Concat({"its access list lets the members of ", accounts.DescribeGroup(entry.id),
                  " write ", what}),
          Concat({"setfacl -x g:", accounts.GroupName(entry.id), " ", ShellQuoted(path)})};
    }
    if (entry.tag == kAclGroupObj && !accounts.IsPrivateGroup(facts.group, facts.owner)) {
      return OwningGroupWrites(path, facts, what, accounts);
    }
  }
  return std::nullopt;
}

// Whether an NFSv4 principal is the owner, root or the owner's private group.
bool HarmlessPrincipal(const Nfs4Ace& entry, const ObjectFacts& facts,
                       const AccountBook& accounts) {
  if (entry.who == "OWNER@") return true;
  if (entry.who == "GROUP@") return accounts.IsPrivateGroup(facts.group, facts.owner);
  if (entry.who.empty() || entry.who.back() == '@') return false;  // EVERYONE@ and the like
  // The client's mapping takes "name@domain" to the local account of that name.
  const std::string name = entry.who.substr(0, entry.who.find('@'));
  if (entry.flags & kNfs4IdentifierGroup) {
    const std::vector<gid_t> groups = accounts.GroupsNamed(name);
    return !groups.empty() && std::all_of(groups.begin(), groups.end(), [&](gid_t group) {
      return accounts.IsPrivateGroup(group, facts.owner);
    });
  }
  const std::vector<uid_t> users = accounts.UsersNamed(name);
  return !users.empty() && std::all_of(users.begin(), users.end(), [&](uid_t user) {
    return user == facts.owner || user == 0;
  });
}

std::optional<Distrust> JudgeNfs4Acl(const std::string& path, const ObjectFacts& facts,
                                     const std::string& what, const AccountBook& accounts) {
  // Writing, appending, adding or removing names, removing the object, and changing its
  // named attributes, access list or owner. Deny entries are not weighed: a grant they would
  // cut back still counts.
  constexpr std::uint32_t kChanges = 0x2 | 0x4 | 0x10 | 0x40 | 0x10000 | 0x40000 | 0x80000;
  const auto entries = ParseNfs4Acl(facts.acl.bytes);
  const std::string edit = "nfs4_editfacl " + ShellQuoted(path);
  if (!entries) {
    return Distrust{path,
                    "its NFSv4 access list (system.nfs4_acl) is in a form this program "
                    "does not read",
                    edit};
  }
  for (const Nfs4Ace& entry : *entries) {
    if (entry.type != kNfs4Allow || (entry.flags & kNfs4InheritOnly) || !(entry.mask & kChanges) ||
        HarmlessPrincipal(entry, facts, accounts)) {
      continue;
    }
    return Distrust{path, Concat({"its NFSv4 access list lets ", entry.who, " change ", what}),
                    Concat({edit, " (take the write rights from ", entry.who, ")"})};
  }
  return std::nullopt;
}

}  // namespace

std::optional<Distrust> JudgeWriters(const std::string& path, const ObjectFacts& facts,
                                     const char* kind, const AccountBook& accounts) {
  const std::string what = std::string("the ") + kind;
  if (facts.mode & S_IWOTH) {
    return Distrust{path, "every user may write " + what, "chmod o-w " + ShellQuoted(path)};
  }
  switch (facts.acl.kind) {
    case AccessList::Kind::kPosix:
      // The group bits are the mask here: the owning group's own entry says what it may do.
      return JudgePosixAcl(path, facts, what, accounts);
    case AccessList::Kind::kNfs4:
      if (auto distrust = JudgeNfs4Acl(path, facts, what, accounts)) return distrust;
      break;
    case AccessList::Kind::kNone:
      break;
  }
  if ((facts.mode & S_IWGRP) && !accounts.IsPrivateGroup(facts.group, facts.owner)) {
    return OwningGroupWrites(path, facts, what, accounts);
  }
  return std::nullopt;
}

}  // namespace posix

namespace {

using posix::AccessList;
using posix::AccountBook;
using posix::Descriptor;
using posix::ObjectFacts;
using posix::ShellQuoted;

// As the kernel allows on one lookup.
constexpr int kMostLinks = 40;

// What the attribute name of an object holds, read through a descriptor.
struct Attribute {
  std::optional<std::string> value;  // nothing: the object has none
  bool unsupported = false;          // its file system keeps no such attribute
};

// The attribute name of the object open as fd (an O_PATH descriptor, which fgetxattr and
// getxattrat refuse): read through /proc/self/fd, which leads to that very object.
Attribute ReadAttribute(int fd, const char* name, const std::string& path) {
  const std::string through = "/proc/self/fd/" + std::to_string(fd);
  std::string value;
  for (int attempt = 0; attempt < 8; ++attempt) {
    ssize_t size = getxattr(through.c_str(), name, nullptr, 0);
    if (size >= 0) {
      value.resize(static_cast<std::size_t>(size));
      size = getxattr(through.c_str(), name, value.data(), value.size());
      if (size >= 0) {
        value.resize(static_cast<std::size_t>(size));
        return {std::move(value), false};
      }
      if (errno == ERANGE) continue;  // it grew meanwhile
    }
    if (errno == ENODATA) return {};
    if (errno == EOPNOTSUPP) return {std::nullopt, true};
    throw Failure(Describe("read the access list of", path,
                           errno == ENOENT ? "/proc is not mounted" : ErrnoText(errno)));
  }
  throw Failure(Describe("read the access list of", path, "it keeps changing"));
}

// A folder's or file's owner, mode and access list: the POSIX one, or where the file system
// has none an NFSv4 one; where it keeps neither, the mode bits are all there is.
class FactReader {
 public:
  ObjectFacts FactsOf(int fd, const struct stat& info, const std::string& path) {
    ObjectFacts facts{.owner = info.st_uid, .group = info.st_gid, .mode = info.st_mode};
    if (info.st_mode & S_IWOTH) return facts;  // every user may write it, whatever the list says
    std::vector<std::pair<dev_t, bool>>& posixLists = PosixLists();
    const auto known = std::find_if(posixLists.begin(), posixLists.end(), [&](const auto& device) {
      return device.first == info.st_dev;
    });
    // Where the file system keeps POSIX lists, the group bits are the mask, which bounds every
    // entry but the owner's and the others': without their write bit no entry may write.
    if (known != posixLists.end() && known->second && !(info.st_mode & S_IWGRP)) return facts;
    Attribute acl = ReadAttribute(fd, "system.posix_acl_access", path);
    if (known == posixLists.end()) posixLists.emplace_back(info.st_dev, !acl.unsupported);
    if (acl.value) {
      facts.acl = {AccessList::Kind::kPosix, std::move(*acl.value)};
    } else if (acl.unsupported) {
      acl = ReadAttribute(fd, "system.nfs4_acl", path);
      if (acl.value) facts.acl = {AccessList::Kind::kNfs4, std::move(*acl.value)};
    }
    return facts;
  }

 private:
  // Each file system met so far in this process (one run), and whether it keeps POSIX lists,
  // learnt from its first object: a path crosses few, so the lists of most folders need not
  // be read.
  static std::vector<std::pair<dev_t, bool>>& PosixLists() {
    static std::vector<std::pair<dev_t, bool>> lists;
    return lists;
  }
};

std::optional<Distrust> JudgeOwner(const std::string& path, const struct stat& info,
                                   const char* kind, const AccountBook& accounts) {
  if (info.st_uid == 0 || info.st_uid == geteuid()) return std::nullopt;
  return Distrust{path, Concat({"the ", kind, " belongs to ", accounts.DescribeUser(info.st_uid)}),
                  Concat({"give it to root (chown ", (S_ISLNK(info.st_mode) ? "-h " : ""), "root ",
                          ShellQuoted(path), "), or remove it"})};
}

std::string Joined(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : Concat({folder, "/", name});
}

// A folder held already that path lies below, and the names from it down; nothing where path
// lies below none, or names "." or ".." on the way.
struct BelowHeld {
  int folder;
  std::string path;  // the held folder's, without a separator at its end
  std::vector<std::string> names;
};
std::optional<BelowHeld> FindBelowHeld(const std::vector<std::pair<std::string, NativeFile>>& held,
                                       const std::string& path) {
  for (const auto& [heldPath, folder] : held) {
    std::string_view base = heldPath;
    while (base.size() > 1 && base.back() == '/') base.remove_suffix(1);
    const std::size_t from = base == "/" ? 1 : base.size() + 1;
    if (path.size() <= from || path.compare(0, base.size(), base) != 0 || path[from - 1] != '/') {
      continue;
    }
    std::vector<std::string> names = posix::Split(std::string_view(path).substr(from), '/');
    if (std::find_if(names.begin(), names.end(), [](const std::string& name) {
          return name == "." || name == "..";
        }) != names.end()) {
      continue;
    }
    return BelowHeld{static_cast<int>(folder), std::string(base), std::move(names)};
  }
  return std::nullopt;
}

// Whether others may add names to the folder open as fd, which passed as a folder: it is
// sticky, and others may write it.
bool OthersMayAddNames(int fd, const std::string& path, FactReader& reader,
                       const AccountBook& accounts) {
  struct stat info;
  if (fstat(fd, &info) != 0) throw Failure(Describe("check", path, ErrnoText(errno)));
  return (info.st_mode & S_ISVTX) &&
         posix::JudgeWriters(path, reader.FactsOf(fd, info, path), "folder", accounts);
}

// The rule for the file at the end of a path: here, open as fd (info its status), in the folder
// at folder, of which shared tells whether others may add names to it. Throws Failure when it
// is no regular file.
std::optional<Distrust> JudgeEndFile(const std::string& here, int fd, const struct stat& info,
                                     const std::string& folder, FunctionRef<bool()> shared,
                                     FactReader& reader, const AccountBook& accounts) {
  if (!S_ISREG(info.st_mode)) {
    throw Failure(Describe("check", here,
                           S_ISDIR(info.st_mode) ? "it is a folder" : "it is not a regular file"));
  }
  if (auto distrust = JudgeOwner(here, info, "file", accounts)) return distrust;
  if (auto distrust = posix::JudgeWriters(here, reader.FactsOf(fd, info, here), "file", accounts)) {
    return distrust;
  }
  // Where others may add names, any of them may have given this name to a file of root's
  // or of this user's (a hard link, or a file whose other names are gone since): only a
  // file this user made there, with no other name, is what this user put there.
  if ((info.st_uid != geteuid() || info.st_nlink != 1) && shared()) {
    if (info.st_uid != geteuid()) {
      return Distrust{
          here,
          Concat({"it lies in ", folder,
                  ", where other users may add names, and "
                  "belongs to ",
                  accounts.DescribeUser(info.st_uid), ", not to the user running this"}),
          "rm " + ShellQuoted(here)};
    }
    return Distrust{here,
                    Concat({"it has ", std::to_string(info.st_nlink), " names and lies in ", folder,
                            ", where other users may add names: another user may "
                            "have given this name to a file of its choosing"}),
                    "rm " + ShellQuoted(here)};
  }
  return std::nullopt;
}

}  // namespace

std::optional<Distrust> JudgeFound(const FoundName& found) {
  if (found.kind() == FileKind::kNothing) return std::nullopt;
  const int fd = static_cast<int>(found.native());
  struct stat info;
  if (fstat(fd, &info) != 0) throw Failure(Describe("check", found.path(), ErrnoText(errno)));
  const char* kind = found.kind() == FileKind::kLink     ? "link"
                     : found.kind() == FileKind::kFolder ? "folder"
                                                         : "file";
  const AccountBook accounts;
  std::optional<Distrust> distrust = JudgeOwner(found.path(), info, kind, accounts);
  // A link's mode means nothing. A folder below the host folder is written into, so others may
  // not even add names to it, sticky or not.
  if (!distrust && found.kind() != FileKind::kLink) {
    distrust = posix::JudgeWriters(found.path(), FactReader().FactsOf(fd, info, found.path()), kind,
                                   accounts);
  }
  if (distrust) distrust->owner = accounts.DescribeUser(info.st_uid);
  return distrust;
}

TrustedPaths::~TrustedPaths() {
  for (NativeFile fd : held_) Descriptor{static_cast<int>(fd)};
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
  const AccountBook accounts;
  FactReader reader;
  // The folders walked into so far, each with its path as walked (links resolved).
  struct Folder {
    Descriptor owned;  // none for a held folder a walk begins in: this object keeps that one
    int fd;
    std::string path;
    std::optional<bool> shared;  // sticky, and others may add names to it; asked when needed
  };
  std::vector<Folder> folders;
  struct stat info;
  // Judges the folder open as fd (info its status) and walks into it.
  const auto enter = [&](Descriptor fd, const std::string& at) -> std::optional<Distrust> {
    if (auto distrust = JudgeOwner(at, info, "folder", accounts)) return distrust;
    const auto writers =
        posix::JudgeWriters(at, reader.FactsOf(fd.get(), info, at), "folder", accounts);
    const bool sticky = info.st_mode & S_ISVTX;
    if (writers && !sticky) return writers;
    const int raw = fd.get();
    folders.push_back({std::move(fd), raw, at, writers.has_value()});
    return std::nullopt;
  };
  const auto root = [&]() -> std::optional<Distrust> {
    folders.clear();
    Descriptor fd(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid() || fstat(fd.get(), &info) != 0) throw fail("/", errno);
    return enter(std::move(fd), "/");
  };
  // Whether others may add names to folder: asked of a held folder a walk began in only when
  // it matters.
  const auto sharedOf = [&](Folder& folder) {
    if (!folder.shared) folder.shared = OthersMayAddNames(folder.fd, folder.path, reader, accounts);
    return *folder.shared;
  };
  // The names still to walk, the next one last.
  std::vector<std::string> names;
  const auto fromRoot = [&]() -> std::optional<Distrust> {
    names = posix::Split(absolute, '/');
    std::reverse(names.begin(), names.end());
    return root();
  };
  // A path below a folder held already is walked on from there: the folders above it were
  // judged when it was held, and as they passed, only this user or root could have changed
  // them since.
  if (std::optional<BelowHeld> below = FindBelowHeld(folders_, path)) {
    folders.push_back({Descriptor(), below->folder, std::move(below->path), std::nullopt});
    names = std::move(below->names);
    std::reverse(names.begin(), names.end());
  } else if (auto distrust = fromRoot()) {
    return distrust;
  }
  int links = 0;
  while (!names.empty()) {
    const std::string name = std::move(names.back());
    names.pop_back();
    if (name == ".") continue;
    if (name == "..") {
      if (folders.size() > 1) {
        folders.pop_back();
      } else if (!folders.back().owned.valid()) {
        // A link led above the held folder the walk began in: all of it from the root.
        if (auto distrust = fromRoot()) return distrust;
      }
      continue;
    }
    Folder& folder = folders.back();
    const std::string here = Joined(folder.path, name);
    // Opened without following, so what is judged is what is walked into next.
    Descriptor opened(openat(folder.fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!opened.valid()) throw fail(here, errno);
    if (fstat(opened.get(), &info) != 0) throw fail(here, errno);
    if (S_ISLNK(info.st_mode)) {
      // Judged itself (its mode means nothing; its owner may point it elsewhere), then by
      // the path it names, walked like the rest.
      if (auto distrust = JudgeOwner(here, info, "link", accounts)) return distrust;
      if (++links > kMostLinks) throw fail(here, ELOOP);
      std::string target(PATH_MAX, '\0');
      const ssize_t length = readlinkat(opened.get(), "", target.data(), target.size());
      if (length < 0) throw fail(here, errno);
      target.resize(static_cast<std::size_t>(length));
      const std::vector<std::string> parts = posix::Split(target, '/');
      names.insert(names.end(), parts.rbegin(), parts.rend());
      if (!target.empty() && target[0] == '/') {
        if (auto distrust = root()) return distrust;
      }
      continue;
    }
    const bool last = names.empty();
    if (!last || end != PathEnd::kFile) {
      if (!S_ISDIR(info.st_mode)) throw fail(here, ENOTDIR);
      if (auto distrust = enter(std::move(opened), here)) return distrust;
      continue;
    }
    if (auto distrust = JudgeEndFile(
            here, opened.get(), info, folder.path, [&] { return sharedOf(folder); }, reader,
            accounts)) {
      return distrust;
    }
  }
  if (end != PathEnd::kFile) {
    // The folder judged last is the one handed on: never looked up by its name again.
    Folder& last = folders.back();
    const int kept = last.owned.valid() ? last.owned.release() : fcntl(last.fd, F_DUPFD_CLOEXEC, 0);
    if (kept < 0) throw fail(last.path, errno);
    held_.push_back(kept);
    folders_.emplace_back(path, held_.back());
  }
  return std::nullopt;
}

std::optional<Distrust> TrustedPaths::HoldFound(const FoundName& found) {
  const std::optional<BelowHeld> below = FindBelowHeld(folders_, found.path());
  if (found.kind() != FileKind::kRegular || !below || below->names.size() != 1) {
    return Hold(found.path(), PathEnd::kFile);
  }
  // Straight in a held folder: judged through the descriptor it was found by, which a walk
  // from that folder would open again.
  const int fd = static_cast<int>(found.native());
  const std::string here = Joined(below->path, below->names.front());
  struct stat info;
  if (fstat(fd, &info) != 0) throw Failure(Describe("check", here, ErrnoText(errno)));
  const AccountBook accounts;
  FactReader reader;
  return JudgeEndFile(
      here, fd, info, below->path,
      [&] { return OthersMayAddNames(below->folder, below->path, reader, accounts); }, reader,
      accounts);
}

}  // namespace ml
