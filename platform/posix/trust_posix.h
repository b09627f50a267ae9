// The POSIX trust decision for one folder or file, kept apart from the system calls that
// gather its facts so that tests can judge access lists and account databases a test machine
// cannot easily be given.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/trust.h"

namespace ml::posix {

// The accounts as /etc/passwd and /etc/group list them, read directly: a statically linked
// program cannot use the system's name services.
class AccountBook {
 public:
  // The system's, each file read when first needed.
  AccountBook();
  // From the texts of the two files.
  AccountBook(std::string passwd, std::string group);

  // "user 1001 (mallory)", "group 27 (sudo)"; the number alone when no line names it.
  std::string DescribeUser(uid_t user) const;
  std::string DescribeGroup(gid_t group) const;
  // The name setfacl takes: the account's name, or its number when no line names it.
  std::string UserName(uid_t user) const;
  std::string GroupName(gid_t group) const;
  // Whether the group is the owner's own: the owner is in it (by its primary group or the
  // group's member list) and nobody else is but root, on every line of the group database
  // with its number. A group no line names cannot be shown to be private.
  bool IsPrivateGroup(gid_t group, uid_t owner) const;
  // The numbers of the accounts a name or number stands for (a name may have several lines).
  std::vector<uid_t> UsersNamed(const std::string& name) const;
  std::vector<gid_t> GroupsNamed(const std::string& name) const;

 private:
  using Lines = std::vector<std::vector<std::string>>;
  const Lines& Users() const;
  const Lines& Groups() const;
  mutable std::optional<Lines> users_;
  mutable std::optional<Lines> groups_;
};

// An object's access list as the file system keeps it, in the bytes of its attribute.
struct AccessList {
  enum class Kind { kNone, kPosix, kNfs4 };
  Kind kind = Kind::kNone;  // kNone: the mode bits say everything
  std::string bytes;        // system.posix_acl_access, or system.nfs4_acl
};

// What one folder or file is, as fstat and its access list tell.
struct ObjectFacts {
  uid_t owner = 0;
  gid_t group = 0;
  mode_t mode = 0;
  AccessList acl{};
};

// One entry of a POSIX access list (version 2, little-endian: tag, permissions, id).
struct PosixAclEntry {
  std::uint16_t tag = 0;
  std::uint16_t perm = 0;
  std::uint32_t id = 0;
};
constexpr std::uint16_t kAclUserObj = 0x01;
constexpr std::uint16_t kAclUser = 0x02;
constexpr std::uint16_t kAclGroupObj = 0x04;
constexpr std::uint16_t kAclGroup = 0x08;
constexpr std::uint16_t kAclMask = 0x10;
constexpr std::uint16_t kAclOther = 0x20;
constexpr std::uint16_t kAclWrite = 0x02;

// The entries, or nothing when the bytes are no access list of version 2.
std::optional<std::vector<PosixAclEntry>> ParsePosixAcl(std::string_view bytes);

// One entry of an NFSv4 access list (XDR, big-endian: type, flags, access mask, who).
struct Nfs4Ace {
  std::uint32_t type = 0;  // 0 allows, 1 denies, others audit or alarm
  std::uint32_t flags = 0;
  std::uint32_t mask = 0;
  std::string who;  // "OWNER@", "GROUP@", "EVERYONE@", "name@domain" or a number
};
constexpr std::uint32_t kNfs4Allow = 0;
constexpr std::uint32_t kNfs4InheritOnly = 0x8;
constexpr std::uint32_t kNfs4IdentifierGroup = 0x40;

// The entries, or nothing when the bytes are no NFSv4 access list.
std::optional<std::vector<Nfs4Ace>> ParseNfs4Acl(std::string_view bytes);

// Why someone other than the owner, root and the owner's private group may write the
// folder or file at path (kind: "folder" or "file"), by its mode bits or its access list,
// said as Distrust; nothing when nobody may. The owner itself is judged apart, and so is the
// sticky bit, which makes writing by others harmless to what a folder holds.
std::optional<Distrust> JudgeWriters(const std::string& path, const ObjectFacts& facts,
                                     const char* kind, const AccountBook& accounts);

// path in single quotes as a shell reads it back.
std::string ShellQuoted(const std::string& path);

}  // namespace ml::posix
