// Who could change what lies on the way to the host folder, the installer or the Modules
// folder: the walk from the root down, then the built programs refusing what another user
// could have changed, as root with a second local user. Giving files to another user and
// making that user need root.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <sstream>

#include "extraction/extract_files.h"
#include "extraction/extraction_steps.h"
#include "launcher/run_log.h"
#include "platform/error.h"
#include "platform/folder_lock.h"
#include "platform/posix/descriptor.h"
#include "platform/posix/trust_posix.h"
#include "platform/trust.h"
#include "tests/archive_builder.h"
#include "tests/posix_test_util.h"
#include "tests/program_run.h"
#include "tests/test_util.h"

namespace ml {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::RunResult;
using test::TempDir;
using test::WriteFile;

// distrust names fault, with reason and remedy among its words; nothing when fault is none.
void ExpectJudged(const std::optional<Distrust>& distrust, const std::optional<fs::path>& fault,
                  const std::string& reason, const std::string& remedy) {
  if (!fault) {
    EXPECT_FALSE(distrust) << distrust->path << ": " << distrust->reason;
    return;
  }
  ASSERT_TRUE(distrust);
  EXPECT_EQ(distrust->path, fault->string());
  EXPECT_NE(distrust->reason.find(reason), std::string::npos) << distrust->reason;
  EXPECT_NE(distrust->remedy.find(remedy), std::string::npos) << distrust->remedy;
}

using posix::AccessList;
using posix::AccountBook;
using posix::ObjectFacts;

// The bytes of system.posix_acl_access for entries of tag, permissions and id.
std::string PosixAcl(const std::vector<posix::PosixAclEntry>& entries, std::uint32_t version = 2) {
  std::string bytes;
  const auto put = [&](std::uint32_t value, int size) {
    for (int i = 0; i < size; ++i) bytes += static_cast<char>(value >> (8 * i) & 0xff);
  };
  put(version, 4);
  for (const auto& entry : entries) {
    put(entry.tag, 2);
    put(entry.perm, 2);
    put(entry.id, 4);
  }
  return bytes;
}

// The bytes of system.nfs4_acl: type, flags, access mask and who of each entry.
std::string Nfs4Acl(const std::vector<posix::Nfs4Ace>& entries) {
  std::string bytes;
  const auto put = [&](std::uint32_t value) {
    for (int i = 3; i >= 0; --i) bytes += static_cast<char>(value >> (8 * i) & 0xff);
  };
  put(static_cast<std::uint32_t>(entries.size()));
  for (const auto& entry : entries) {
    put(entry.type);
    put(entry.flags);
    put(entry.mask);
    put(static_cast<std::uint32_t>(entry.who.size()));
    bytes += entry.who;
    bytes.append((4 - entry.who.size() % 4) % 4, '\0');
  }
  return bytes;
}

// victim (1002) owns the object; its group 1002 has nobody else. other (1003) is in users
// and staff; vgroup lists victim alone, rootish lists victim and root.
constexpr char kPasswd[] =
    "root:x:0:0::/root:/bin/sh\n"
    "victim:x:1002:1002::/home/victim:/bin/sh\n"
    "other:x:1003:100::/home/other:/bin/sh\n";
constexpr char kGroup[] =
    "root:x:0:\n"
    "users:x:100:\n"
    "staff:x:50:other,victim\n"
    "victim:x:1002:\n"
    "vgroup:x:60:victim\n"
    "rootish:x:61:victim,root";  // the last line without its line break
constexpr uid_t kVictim = 1002;
constexpr std::uint16_t kRwx = 7, kRx = 5, kRw = 6, kR = 4;

// One folder or file of victim's, judged from its mode bits and access list alone.
TEST(TrustJudgement, WhoMayWriteByModeBitsAndAccessLists) {
  using posix::PosixAclEntry;
  const auto base = [](std::uint16_t group, std::uint16_t mask) {
    return std::vector<PosixAclEntry>{{posix::kAclUserObj, kRwx, 0},
                                      {posix::kAclGroupObj, group, 0},
                                      {posix::kAclMask, mask, 0},
                                      {posix::kAclOther, kRx, 0}};
  };
  const auto with = [&](PosixAclEntry named, std::uint16_t mask = kRwx) {
    std::vector<PosixAclEntry> entries = base(kRx, mask);
    entries.insert(entries.begin() + 1, named);
    return AccessList{AccessList::Kind::kPosix, PosixAcl(entries)};
  };
  const auto nfs4 = [](std::vector<posix::Nfs4Ace> entries) {
    return AccessList{AccessList::Kind::kNfs4, Nfs4Acl(entries)};
  };
  constexpr std::uint32_t kWriteData = 0x2, kReadData = 0x1, kDelete = 0x10000;
  struct Row {
    const char* what;
    gid_t group;
    mode_t mode;
    AccessList acl;
    std::string reason;  // empty when nobody else may write
    std::string remedy;
  };
  const Row rows[] = {
      {"mode bits, written by the owner alone", 1002, 0755, {}, "", ""},
      {"mode bits, the owner's private group may write", 1002, 0775, {}, "", ""},
      {"mode bits, every user may write",
       1002,
       0757,
       {},
       "every user may write the file",
       "chmod o-w '/h/f'"},
      {"mode bits, a group with another member may write",
       50,
       0775,
       {},
       "the members of group 50 (staff) may write the file",
       "chmod g-w '/h/f'"},
      {"mode bits, a group another account has as its primary group",
       100,
       0775,
       {},
       "group 100 (users)",
       "chmod g-w"},
      {"mode bits, a group of victim and root", 61, 0775, {}, "", ""},
      {"a named user who may write", 1002, 0775, with({posix::kAclUser, kRw, 1003}),
       "its access list lets user 1003 (other) write the file", "setfacl -x u:other '/h/f'"},
      {"a named user no line names", 1002, 0775, with({posix::kAclUser, kRw, 4242}),
       "lets user 4242 write", "setfacl -x u:4242 '/h/f'"},
      {"a named user whose write the mask takes away", 1002, 0755,
       with({posix::kAclUser, kRw, 1003}, kRx), "", ""},
      {"a named user who may only read", 1002, 0775, with({posix::kAclUser, kRx, 1003}), "", ""},
      {"a named entry for the owner", 1002, 0775, with({posix::kAclUser, kRwx, kVictim}), "", ""},
      {"a named entry for root", 1002, 0775, with({posix::kAclUser, kRwx, 0}), "", ""},
      {"a named group with another member", 1002, 0775, with({posix::kAclGroup, kRw, 50}),
       "lets the members of group 50 (staff) write", "setfacl -x g:staff '/h/f'"},
      {"a named group of the owner alone", 1002, 0775, with({posix::kAclGroup, kRw, 60}), "", ""},
      {"a named group whose write the mask takes away", 1002, 0745,
       with({posix::kAclGroup, kRwx, 50}, kR), "", ""},
      // The group bits show the mask: the owning group's entry says what it may do.
      {"the owning group, shared, may write through its entry", 50, 0775,
       AccessList{AccessList::Kind::kPosix, PosixAcl(base(kRw, kRwx))},
       "the members of group 50 (staff) may write", "chmod g-w '/h/f'"},
      {"the owning group, shared, may only read; the mask shows write", 50, 0775,
       with({posix::kAclUser, kRw, kVictim}), "", ""},
      {"every user may write, an access list beside", 1002, 0757, with({posix::kAclUser, kR, 1003}),
       "every user may write", "chmod o-w"},
      {"an access list of another version", 1002, 0755,
       AccessList{AccessList::Kind::kPosix, PosixAcl(base(kRx, kRx), 1)},
       "is in a form this program does not read", "setfacl -b '/h/f'"},
      {"an access list cut short", 1002, 0755,
       AccessList{AccessList::Kind::kPosix, PosixAcl(base(kRx, kRx)).substr(0, 15)},
       "is in a form this program does not read", "setfacl -b"},
      {"an entry of a tag nobody knows", 1002, 0755, with({0x40, kRwx, 0}),
       "is in a form this program does not read", ""},
      {"NFSv4, the owner and its private group may write", 1002, 0775,
       nfs4({{0, 0, kWriteData, "OWNER@"},
             {0, 0, kWriteData, "GROUP@"},
             {0, 0, kReadData, "EVERYONE@"}}),
       "", ""},
      {"NFSv4, everyone may write", 1002, 0755, nfs4({{0, 0, kWriteData, "EVERYONE@"}}),
       "its NFSv4 access list lets EVERYONE@ change the file", "nfs4_editfacl '/h/f'"},
      {"NFSv4, a named user may remove it", 1002, 0755,
       nfs4({{0, 0, kDelete, "other@example.org"}}), "lets other@example.org change", ""},
      {"NFSv4, the owner and root named", 1002, 0755,
       nfs4({{0, 0, kWriteData, "victim@example.org"}, {0, 0, kWriteData, "0"}}), "", ""},
      {"NFSv4, a named group with another member", 1002, 0755,
       nfs4({{0, posix::kNfs4IdentifierGroup, kWriteData, "staff@example.org"}}),
       "lets staff@example.org change", ""},
      {"NFSv4, a named group of the owner alone", 1002, 0755,
       nfs4({{0, posix::kNfs4IdentifierGroup, kWriteData, "vgroup@example.org"}}), "", ""},
      {"NFSv4, a shared owning group", 50, 0755, nfs4({{0, 0, kWriteData, "GROUP@"}}),
       "lets GROUP@ change", ""},
      {"NFSv4, a grant for folders made inside only", 1002, 0755,
       nfs4({{0, posix::kNfs4InheritOnly, kWriteData, "EVERYONE@"}}), "", ""},
      // Deny entries are not weighed: the grant is counted whatever comes before it.
      {"NFSv4, a grant a deny entry cuts back", 1002, 0755,
       nfs4({{1, 0, kWriteData, "EVERYONE@"}, {0, 0, kWriteData, "EVERYONE@"}}),
       "lets EVERYONE@ change", ""},
      {"NFSv4, a list cut short", 1002, 0755,
       AccessList{AccessList::Kind::kNfs4, Nfs4Acl({{0, 0, kReadData, "EVERYONE@"}}).substr(0, 20)},
       "is in a form this program does not read", "nfs4_editfacl"},
  };
  const AccountBook accounts(kPasswd, kGroup);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const ObjectFacts facts{
        .owner = kVictim, .group = row.group, .mode = S_IFREG | row.mode, .acl = row.acl};
    ExpectJudged(posix::JudgeWriters("/h/f", facts, "file", accounts),
                 row.reason.empty() ? std::nullopt : std::optional<fs::path>("/h/f"), row.reason,
                 row.remedy);
  }
}

// A group (1002 unless said) is the owner's own only when no line of the group database
// with its number and no account's primary group lets anyone else in.
TEST(TrustJudgement, PrivateGroups) {
  struct Row {
    const char* what;
    std::string passwd;
    std::string group;
    bool isPrivate;
    gid_t id = 1002;
  };
  const std::string victim = "victim:x:1002:1002::/home/victim:/bin/sh\n";
  const std::string other = "other:x:1003:100::/home/other:/bin/sh\n";
  const Row rows[] = {
      {"the owner's primary group, nobody listed", victim + other, "victim:x:1002:\n", true},
      {"the owner listed, its primary group another", victim, "solo:x:1060:victim\n", true, 1060},
      {"a second line with the same number listing another user", victim + other,
       "victim:x:1002:\nvshared:x:1002:other\n", false},
      {"such a line last, without its line break", victim + other,
       "victim:x:1002:\nvshared:x:1002:other", false},
      {"the number written with a leading zero", victim + other,
       "victim:x:1002:\nvshared:x:01002:other\n", false},
      {"another account's primary group too", victim + "other:x:1003:1002::/:/bin/sh\n",
       "victim:x:1002:\n", false},
      {"listing a name no account has", victim, "victim:x:1002:ghost\n", false},
      {"listing a name two accounts have, one of them another user",
       victim + "victim:x:1003:100::/:/bin/sh\n", "solo:x:1060:victim\n", false, 1060},
      {"no line names the group", victim, "users:x:100:\n", false},
      {"the owner nowhere in it", other, "victim:x:1002:\n", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(AccountBook(row.passwd, row.group).IsPrivateGroup(row.id, kVictim), row.isPrivate);
  }
}

TEST(TrustJudgement, RemediesQuotePathsForTheShell) {
  EXPECT_EQ(posix::ShellQuoted("/srv/it's here"), R"('/srv/it'\''s here')");
}

// The second user, and a group it belongs to besides its own.
constexpr char kOtherName[] = "ml-other";
constexpr char kStaffName[] = "ml-staff";

struct Accounts {
  uid_t other;
  gid_t staff;
};

// Made once on this machine and kept: later runs find them.
std::optional<Accounts> SecondUser() {
  if (geteuid() != 0) return std::nullopt;
  if (!getgrnam(kStaffName) &&
      std::system((std::string("groupadd ") + kStaffName + " 2>/dev/null").c_str()) != 0) {
    return std::nullopt;
  }
  if (!getpwnam(kOtherName) && std::system((std::string("useradd -M -N -s /bin/false -G ") +
                                            kStaffName + " " + kOtherName + " 2>/dev/null")
                                               .c_str()) != 0) {
    return std::nullopt;
  }
  const passwd* user = getpwnam(kOtherName);
  const group* staff = getgrnam(kStaffName);
  if (!user || !staff) return std::nullopt;
  return Accounts{user->pw_uid, staff->gr_gid};
}

// Whether root's group 0 has root alone in it, so that a folder its group may write counts
// as root's own.
bool RootGroupIsPrivate() {
  const group* root = getgrgid(0);
  if (!root || (root->gr_mem[0] && std::string(root->gr_mem[0]) != "root")) return false;
  setpwent();
  bool alone = true;
  while (const passwd* user = getpwent()) {
    if (user->pw_gid == 0 && user->pw_uid != 0) alone = false;
  }
  endpwent();
  return alone;
}

void Own(const fs::path& path, uid_t uid, gid_t gid, mode_t mode) {
  ASSERT_EQ(lchown(path.c_str(), uid, gid), 0) << path;
  if (!fs::is_symlink(path)) {
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
  }
}

// Whether setfacl is here and the file system of path keeps access lists.
bool AccessListsAt(const fs::path& path) {
  return std::system(("setfacl -m u:" + std::string(kOtherName) + ":r '" + path.string() +
                      "' 2>/dev/null && setfacl -b '" + path.string() + "'")
                         .c_str()) == 0;
}

void SetAcl(const fs::path& path, const std::string& entries) {
  ASSERT_EQ(std::system(("setfacl -m " + entries + " '" + path.string() + "'").c_str()), 0)
      << entries << " " << path;
}

class TrustTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::optional<Accounts> accounts = SecondUser();
    if (!accounts) GTEST_SKIP() << "needs root, to make a second user and give files to it";
    accounts_ = *accounts;
  }
  Accounts accounts_{};
  TempDir root_;
};

// root_/above/host/ModuleInstall.exe and root_/elsewhere/target, all root's, then one change.
TEST_F(TrustTest, EveryFolderFromTheRootDown) {
  const fs::path above = root_ / "above";
  const fs::path host = above / "host";
  const fs::path installer = host / "ModuleInstall.exe";
  const fs::path elsewhere = root_ / "elsewhere";
  const fs::path target = elsewhere / "target";
  const uid_t other = accounts_.other;
  const gid_t staff = accounts_.staff;
  struct Row {
    const char* what;
    std::function<void()> change;
    fs::path checked;
    PathEnd end;
    std::optional<fs::path> fault;  // nothing when trusted
    std::string reason;
    std::string remedy;
  };
  const Row rows[] = {
      {"all root's", [] {}, installer, PathEnd::kFile, {}, "", ""},
      {"a folder above owned by another user", [&] { Own(above, other, 0, 0755); }, host,
       PathEnd::kFolder, above,
       "the folder belongs to user " + std::to_string(other) + " (ml-other)",
       "chown root '" + above.string() + "'"},
      {"the host folder writable by a group with other members", [&] { Own(host, 0, staff, 0775); },
       host, PathEnd::kFolder, host,
       "the members of group " + std::to_string(staff) + " (ml-staff) may write the folder",
       "chmod g-w '" + host.string() + "'"},
      {"a folder above writable by such a group", [&] { Own(above, 0, staff, 0775); }, installer,
       PathEnd::kFile, above, "the members of group", "chmod g-w '" + above.string() + "'"},
      {"a folder above every user may write, not sticky", [&] { Own(above, 0, 0, 0777); }, host,
       PathEnd::kFolder, above, "every user may write the folder",
       "chmod o-w '" + above.string() + "'"},
      {"a sticky folder above every user may write",
       [&] { Own(above, 0, 0, 01777); },
       installer,
       PathEnd::kFile,
       {},
       "",
       ""},
      {"something in a sticky folder owned by another user",
       [&] {
         Own(above, 0, 0, 01777);
         Own(host, other, other, 0755);
       },
       host, PathEnd::kFolder, host, "belongs to user", ""},
      {"the installer owned by another user", [&] { Own(installer, other, 0, 0755); }, installer,
       PathEnd::kFile, installer, "the file belongs to user", ""},
      {"the installer writable by a group", [&] { Own(installer, 0, staff, 0775); }, installer,
       PathEnd::kFile, installer, "may write the file", "chmod g-w"},
      {"a link on the way, root's, to a trusted folder",
       [&] { fs::create_directory_symlink(host, root_ / "link"); },
       root_ / "link" / "ModuleInstall.exe",
       PathEnd::kFile,
       {},
       "",
       ""},
      {"a link on the way owned by another user",
       [&] {
         fs::create_directory_symlink(host, root_ / "link");
         Own(root_ / "link", other, other, 0);
       },
       root_ / "link", PathEnd::kFolder, root_ / "link", "the link belongs to user",
       "chown -h root"},
      {"a link leading below a folder of another user",
       [&] {
         fs::create_directory_symlink("elsewhere/target", root_ / "link");
         Own(elsewhere, other, 0, 0755);
       },
       root_ / "link", PathEnd::kFolder, elsewhere, "the folder belongs to user", ""},
      // Walked below the held host folder too: ".." leads above it, to where the kernel goes.
      {"the installer a relative link out of its folder, to a folder of another user",
       [&] {
         fs::remove(installer);
         fs::create_symlink("../../elsewhere/target/tool", installer);
         WriteFile(target / "tool", "a program");
         Own(elsewhere, other, 0, 0755);
       },
       installer, PathEnd::kFile, elsewhere, "the folder belongs to user", ""},
      {"the installer a relative link out of its folder, to a trusted file",
       [&] {
         fs::remove(installer);
         fs::create_symlink("../../elsewhere/target/tool", installer);
         WriteFile(target / "tool", "a program");
       },
       installer,
       PathEnd::kFile,
       {},
       "",
       ""},
      {"a relative link leading to a trusted folder",
       [&] { fs::create_directory_symlink("above/../elsewhere/target", root_ / "link"); },
       root_ / "link",
       PathEnd::kFolder,
       {},
       "",
       ""},
      // Anyone may give a name there to a file of root's (where the system lets them link
      // what they do not own): a second name says it may not be root's choice.
      {"the installer a second name of a file of root's, in a sticky folder all may write",
       [&] {
         Own(host, 0, 0, 01777);
         fs::remove(installer);
         fs::create_hard_link(elsewhere / "tool", installer);
       },
       installer, PathEnd::kFile, installer, "it has 2 names and lies in " + host.string(),
       "rm '" + installer.string() + "'"},
      {"the installer with a second name where only root may add names",
       [&] {
         fs::remove(installer);
         fs::create_hard_link(elsewhere / "tool", installer);
       },
       installer,
       PathEnd::kFile,
       {},
       "",
       ""},
      {"a sticky folder only root may write holding a second name",
       [&] {
         Own(host, 0, 0, 01755);
         fs::remove(installer);
         fs::create_hard_link(elsewhere / "tool", installer);
       },
       installer,
       PathEnd::kFile,
       {},
       "",
       ""},
      {"the installer root's own, with one name, in a sticky folder all may write",
       [&] { Own(host, 0, 0, 01777); },
       installer,
       PathEnd::kFile,
       {},
       "",
       ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    fs::remove_all(above);
    fs::remove_all(elsewhere);
    fs::remove(root_ / "link");
    fs::create_directories(host);
    fs::create_directories(target);
    WriteFile(installer, "installer");
    chmod(installer.c_str(), 0755);
    WriteFile(elsewhere / "tool", "a program of root's");
    row.change();
    TrustedPaths held;
    ExpectJudged(held.Hold(row.checked.string(), row.end), row.fault, row.reason, row.remedy);
    // The same verdict when the folder is held first and the file judged below it, as a run
    // holds the host folder and later judges the installer in it.
    TrustedPaths folderFirst;
    const std::string folder = row.checked.parent_path().string();
    if (row.end == PathEnd::kFile && !folderFirst.Hold(folder, PathEnd::kKeptFolder)) {
      SCOPED_TRACE("below the folder held");
      ExpectJudged(folderFirst.Hold(row.checked.string(), row.end), row.fault, row.reason,
                   row.remedy);
      // And when the file is judged through what a look in that folder found.
      DestinationFolder inFolder(folderFirst.HeldFolder(folder), folder);
      ExpectJudged(folderFirst.HoldFound(inFolder.Find(row.checked.filename().string())), row.fault,
                   row.reason, row.remedy);
    }
  }
}

// As Debian's rule for the files a login trusts: a group of which the owner is the one
// member is the owner's own.
TEST_F(TrustTest, AGroupWithTheOwnerAloneIsTheOwners) {
  if (!RootGroupIsPrivate()) GTEST_SKIP() << "root's group has other members here";
  fs::create_directory(root_ / "host");
  Own(root_ / "host", 0, 0, 0775);
  TrustedPaths held;
  EXPECT_FALSE(held.Hold((root_ / "host").string(), PathEnd::kFolder));
}

// root_/above/host/ModuleInstall.exe, all root's and closed to others by their mode bits,
// then an access list on one of them.
TEST_F(TrustTest, AccessListsCountAsTheSystemGrantsThem) {
  if (!AccessListsAt(root_.path())) GTEST_SKIP() << "needs setfacl and a file system with ACLs";
  const fs::path above = root_ / "above";
  const fs::path host = above / "host";
  const fs::path installer = host / "ModuleInstall.exe";
  const std::string other = kOtherName;
  struct Row {
    const char* what;
    std::function<void()> change;
    fs::path checked;
    std::optional<fs::path> fault;  // nothing when trusted
    std::string reason;
    std::string remedy;
  };
  const Row rows[] = {
      {"another user may write the installer", [&] { SetAcl(installer, "u:" + other + ":rw"); },
       installer, installer, "its access list lets user " + std::to_string(accounts_.other),
       "setfacl -x u:" + other + " '" + installer.string() + "'"},
      {"another user may write the host folder", [&] { SetAcl(host, "u:" + other + ":rwx"); }, host,
       host, "write the folder", "setfacl -x u:" + other + " '" + host.string() + "'"},
      {"a group of others may write a folder above",
       [&] { SetAcl(above, std::string("g:") + kStaffName + ":rwx"); }, installer, above,
       "lets the members of group " + std::to_string(accounts_.staff),
       std::string("setfacl -x g:") + kStaffName + " '" + above.string() + "'"},
      {"the mask takes the write away",
       [&] { SetAcl(host, "u:" + other + ":rwx,m::r-x"); },
       host,
       {},
       "",
       ""},
      {"another user may read and run the installer",
       [&] { SetAcl(installer, "u:" + other + ":r-x"); },
       installer,
       {},
       "",
       ""},
      {"a named entry for root", [&] { SetAcl(installer, "u:root:rwx"); }, installer, {}, "", ""},
      // Others may add names to a sticky folder through its access list too.
      {"a second name in a sticky folder another user may write through its access list",
       [&] {
         Own(host, 0, 0, 01755);
         SetAcl(host, "u:" + other + ":rwx");
         fs::remove(installer);
         fs::create_hard_link(root_ / "tool", installer);
       },
       installer, installer, "it has 2 names", "rm '" + installer.string() + "'"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    fs::remove_all(above);
    fs::create_directories(host);
    WriteFile(installer, "installer");
    WriteFile(root_ / "tool", "a program of root's");
    Own(above, 0, 0, 0755);
    Own(host, 0, 0, 0755);
    Own(installer, 0, 0, 0755);
    row.change();
    TrustedPaths held;
    ExpectJudged(
        held.Hold(row.checked.string(), row.checked == host ? PathEnd::kFolder : PathEnd::kFile),
        row.fault, row.reason, row.remedy);
  }
}

TEST_F(TrustTest, WhatIsNotThereOrNotWhatWasAskedForFails) {
  fs::create_directory(root_ / "folder");
  WriteFile(root_ / "file", "x");
  TrustedPaths held;
  EXPECT_THROW(held.Hold((root_ / "missing.exe").string(), PathEnd::kFile), Failure);
  EXPECT_THROW(held.Hold((root_ / "folder").string(), PathEnd::kFile), Failure);
  EXPECT_THROW(held.Hold((root_ / "file").string(), PathEnd::kFolder), Failure);
  fs::create_symlink("loop", root_ / "loop");
  EXPECT_THROW(held.Hold((root_ / "loop").string(), PathEnd::kFile), Failure);
}

// The built programs, run as root, against what another user could have done.
class PlantedFiles : public TrustTest {
 protected:
  void SetUp() override {
    TrustTest::SetUp();
    if (IsSkipped()) return;
    fs::create_directory(program());
    fs::create_directories(host());
    fs::copy_file(fs::path(ML_DIST_DIR) / "ModuleLauncher", program() / "ModuleLauncher");
    WriteFile(program() / "a.bbl", "module");
  }
  fs::path program() const { return root_ / "program"; }
  fs::path above() const { return root_ / "above"; }
  fs::path host() const { return root_ / "above" / "host"; }
  RunResult Run(const std::string& path, const std::vector<std::string>& args,
                const fs::path& hostFolder, std::function<void()> restrict = nullptr) {
    return test::RunProgram({.program = path,
                             .args = args,
                             .folder = program(),
                             .environment = test::CleanEnvironment({"TEMP=" + hostFolder.string()}),
                             .restrict = restrict},
                            scratch_.path());
  }
  RunResult RunLauncher() { return Run("./ModuleLauncher", {"/S"}, host()); }
  TempDir scratch_;
};

// Refused before anything is written into the host folder or started from it: the launcher
// would otherwise write its installer there, or start the one there, or write what it carries
// into a folder there another user may change.
TEST_F(PlantedFiles, UntrustedPathsWriteAndStartNothing) {
  const uid_t other = accounts_.other;
  const gid_t staff = accounts_.staff;
  const fs::path help = host() / "Help";
  struct Row {
    const char* what;
    std::function<void()> change;
    bool installerThere;
    fs::path fault;
    std::string remedy;
    const char* carried = nullptr;  // a file the launcher carries besides its installer
  };
  const Row rows[] = {
      {"a folder above owned by another user", [&] { Own(above(), other, 0, 0755); }, false,
       above(), "chown root"},
      {"a folder above owned by another user, the installer there",
       [&] { Own(above(), other, 0, 0755); }, true, above(), "chown root"},
      {"the host folder writable by its group", [&] { Own(host(), 0, staff, 0775); }, false, host(),
       "chmod g-w '" + host().string() + "'"},
      {"the host folder writable by its group, the installer there",
       [&] { Own(host(), 0, staff, 0775); }, true, host(), "chmod g-w"},
      {"a folder above writable by its group", [&] { Own(above(), 0, staff, 0775); }, false,
       above(), "chmod g-w"},
      {"the installer another user's", [&] { Own(host() / "ModuleInstall.exe", other, 0, 0755); },
       true, host() / "ModuleInstall.exe", "chown root"},
      // Replacing it would take its owner and mode over: the payload would be that user's.
      {"an empty installer of another user's in a sticky host folder",
       [&] {
         Own(host(), 0, 0, 01777);
         WriteFile(host() / "ModuleInstall.exe", "");
         Own(host() / "ModuleInstall.exe", other, other, 0666);
       },
       false, host() / "ModuleInstall.exe", "chown root"},
      // Made by root itself, as another user could where the system lets anyone link files
      // they do not own: no setting of the system changed.
      {"a second name of a program of root's as the installer in a sticky host folder",
       [&] {
         Own(host(), 0, 0, 01777);
         fs::copy_file(ML_RECORDING_INSTALLER, root_ / "tool");
         fs::create_hard_link(root_ / "tool", host() / "ModuleInstall.exe");
       },
       false, host() / "ModuleInstall.exe", "rm '" + (host() / "ModuleInstall.exe").string() + "'"},
      // mkdir -m777 by another user, before the launcher's first start.
      {"a folder the launcher writes into, another user's",
       [&] {
         fs::create_directory(help);
         Own(help, other, other, 0777);
       },
       false, help,
       "the folder belongs to user " + std::to_string(other) + " (" + kOtherName +
           "). Nothing was written. To mend it: give it to root (chown root '" + help.string() +
           "'), or remove it",
       "Help/readme.txt"},
      {"a folder the launcher writes into, root's, that every user may write",
       [&] {
         fs::create_directory(help);
         Own(help, 0, 0, 0777);
       },
       false, help,
       ", which belongs to user 0 (root): every user may write the folder. Nothing was "
       "written. To mend it: chmod o-w '" +
           help.string() + "'",
       "Help/readme.txt"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    fs::remove_all(above());
    fs::remove(root_ / "tool");
    std::string launcher = ReadFile(fs::path(ML_DIST_DIR) / "ModuleLauncher");
    if (row.carried) test::AppendEntry(launcher, row.carried, 0, "carried");
    WriteFile(program() / "ModuleLauncher", launcher);
    fs::permissions(program() / "ModuleLauncher", fs::perms::owner_all);
    fs::create_directories(host());
    if (row.installerThere) fs::copy_file(ML_RECORDING_INSTALLER, host() / "ModuleInstall.exe");
    row.change();
    const std::set<std::string> before = test::Listing(host());
    const RunResult result = RunLauncher();
    EXPECT_EQ(result.status, 3) << result.errors;
    EXPECT_NE(result.errors.find(
                  "another user of this computer could change " +
                  std::string(row.fault == host() / "ModuleInstall.exe" ? "the installer " : "") +
                  row.fault.string()),
              std::string::npos)
        << result.errors;
    EXPECT_NE(result.errors.find(row.remedy), std::string::npos) << result.errors;
    EXPECT_EQ(test::Listing(host()), before);  // nothing written, nothing run
  }
}

// An access list that lets another user write what the launcher would write into or start.
TEST_F(PlantedFiles, AccessListsOfOtherUsersStopTheRun) {
  if (!AccessListsAt(root_.path())) GTEST_SKIP() << "needs setfacl and a file system with ACLs";
  const fs::path installer = host() / "ModuleInstall.exe";
  const std::string other = std::string("u:") + kOtherName;
  struct Row {
    const char* what;
    fs::path changed;
    std::string entries;
    bool installerThere;
    std::string remedy;
  };
  const Row rows[] = {
      {"on the installer, with the owner's group bits showing the mask", installer, other + ":rw",
       true, "setfacl -x " + other + " '" + installer.string() + "'"},
      {"on the host folder, the installer missing", host(), other + ":rwx", false,
       "setfacl -x " + other + " '" + host().string() + "'"},
      {"on the host folder, the installer there", host(), other + ":rwx", true,
       "setfacl -x " + other},
      {"on a folder above", above(), std::string("g:") + kStaffName + ":rwx", true,
       std::string("setfacl -x g:") + kStaffName + " '" + above().string() + "'"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    fs::remove_all(above());
    fs::create_directories(host());
    if (row.installerThere) fs::copy_file(ML_RECORDING_INSTALLER, installer);
    SetAcl(row.changed, row.entries);
    const std::set<std::string> before = test::Listing(host());
    const RunResult result = RunLauncher();
    EXPECT_EQ(result.status, 3) << result.errors;
    EXPECT_NE(result.errors.find("another user of this computer could change"), std::string::npos)
        << result.errors;
    EXPECT_NE(result.errors.find(row.remedy), std::string::npos) << result.errors;
    EXPECT_EQ(test::Listing(host()), before);  // nothing written, nothing run
  }
}

// In a sticky host folder, an installer of root's is not what an ordinary user put there:
// another user may have given it that name.
TEST_F(PlantedFiles, AnOrdinaryUserRunsOnlyItsOwnInstallerFromASharedFolder) {
  Own(host(), 0, 0, 01777);
  fs::copy_file(ML_RECORDING_INSTALLER, host() / "ModuleInstall.exe");
  const passwd* user = getpwnam(kOtherName);
  ASSERT_TRUE(user);
  const uid_t uid = user->pw_uid;
  const gid_t gid = user->pw_gid;
  const auto asOther = [uid, gid] {
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(123);
  };
  RunResult result = Run("./ModuleLauncher", {"/S"}, host(), asOther);
  EXPECT_EQ(result.status, 3) << result.errors;
  EXPECT_NE(result.errors.find("not to the user running this"), std::string::npos) << result.errors;
  EXPECT_FALSE(fs::exists(host() / "log"));

  Own(host() / "ModuleInstall.exe", uid, gid, 0755);
  result = Run("./ModuleLauncher", {"/S"}, host(), asOther);
  EXPECT_EQ(result.status, 0) << result.errors;
  EXPECT_EQ(test::ReadRuns(host() / "log"), test::Runs{{(program() / "a.bbl").string()}});
}

// A group of root alone is root's own, until a second line of the group database gives its
// number to another user too.
TEST_F(PlantedFiles, AGroupNumberOnASecondLineIsShared) {
  constexpr char kSolo[] = "ml-solo";
  constexpr char kShared[] = "ml-solo-shared";
  // ml-solo is made once and kept; the second line only for this test.
  const auto run = [](const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
  };
  if (getgrnam(kShared)) run(std::string("groupdel ") + kShared);
  if (!getgrnam(kSolo) && !run(std::string("groupadd -U root ") + kSolo)) {
    GTEST_SKIP() << "groupadd cannot make a group here";
  }
  const gid_t solo = getgrnam(kSolo)->gr_gid;
  Own(host(), 0, solo, 0775);
  fs::copy_file(ML_RECORDING_INSTALLER, host() / "ModuleInstall.exe");
  RunResult result = RunLauncher();
  EXPECT_EQ(result.status, 0) << result.errors;

  ASSERT_TRUE(run("groupadd -o -g " + std::to_string(solo) + " -U " + kOtherName + " " + kShared));
  result = RunLauncher();
  run(std::string("groupdel ") + kShared);
  EXPECT_EQ(result.status, 3) << result.errors;
  EXPECT_NE(result.errors.find("chmod g-w '" + host().string() + "'"), std::string::npos)
      << result.errors;
  EXPECT_EQ(test::ReadRuns(host() / "log").size(), 1u);  // the first run's alone
}

// A sticky folder every user may write, like /tmp, above the host folder: what this user
// puts there is used as always.
TEST_F(PlantedFiles, StickySharedFolderAboveWorks) {
  Own(above(), 0, 0, 01777);
  fs::copy_file(ML_RECORDING_INSTALLER, host() / "ModuleInstall.exe");
  const RunResult result = RunLauncher();
  EXPECT_EQ(result.status, 0) << result.errors;
  EXPECT_EQ(test::ReadRuns(host() / "log"), test::Runs{{(program() / "a.bbl").string()}});
}

// The host folder named through a link: judged itself and by where it leads.
TEST_F(PlantedFiles, LinkToTheHostFolder) {
  fs::copy_file(ML_RECORDING_INSTALLER, host() / "ModuleInstall.exe");
  const fs::path link = root_ / "link";
  fs::create_directory_symlink(host(), link);
  RunResult result = Run("./ModuleLauncher", {"/S"}, link);
  EXPECT_EQ(result.status, 0) << result.errors;

  Own(link, accounts_.other, accounts_.other, 0);
  result = Run("./ModuleLauncher", {"/S"}, link);
  EXPECT_EQ(result.status, 3) << result.errors;
  EXPECT_NE(result.errors.find("could change " + link.string()), std::string::npos)
      << result.errors;
  EXPECT_EQ(test::ReadRuns(host() / "log").size(), 1u);
}

// Another user made host/Modules a link to a folder only root may use: nothing is written
// where it leads. A link of root's own to a trusted folder is followed.
TEST_F(PlantedFiles, ModulesALinkOfAnotherUser) {
  const fs::path secret = root_ / "secret";
  fs::create_directory(secret);
  Own(secret, 0, 0, 0700);
  fs::create_directory_symlink(secret, host() / "Modules");
  Own(host() / "Modules", accounts_.other, accounts_.other, 0);
  const std::string installer = std::string(ML_DIST_DIR) + "/ModuleInstall";
  RunResult result = Run(installer, {(program() / "a.bbl").string()}, host());
  EXPECT_EQ(result.status, 1) << result.errors;
  EXPECT_NE(result.errors.find((host() / "Modules").string()), std::string::npos) << result.errors;
  EXPECT_TRUE(fs::is_empty(secret));

  Own(host() / "Modules", 0, 0, 0);
  result = Run(installer, {(program() / "a.bbl").string()}, host());
  EXPECT_EQ(result.status, 0) << result.errors;
  EXPECT_EQ(ReadFile(secret / "a.bbl"), "module");
}

// A replaced copy keeps the older copy's permissions, but none its module lacks; a link where
// the copy goes is replaced itself, and what it leads to keeps its content, owner and mode.
TEST_F(PlantedFiles, AModuleCopyIsNeverOpenToMoreThanItsModule) {
  const fs::path modules = host() / "Modules";
  const fs::path copy = modules / "a.bbl";
  const fs::path secret = root_ / "secret";
  const std::string installer = std::string(ML_DIST_DIR) + "/ModuleInstall";
  fs::create_directory(modules);
  struct Row {
    const char* what;
    mode_t module;
    std::optional<mode_t> old;  // nothing: a link of another user's to secret
    mode_t expected;            // the copy's mode; the older copy's where it is refused
    uid_t oldOwner = 0;
    int status = 0;
  };
  const Row rows[] = {
      {"older copy open to all, module private", 0600, 0644, 0600},
      {"older copy private, module open to all", 0644, 0640, 0640},
      {"older copy runnable by its group", 0750, 0754, 0750},
      {"a link of another user's", 0600, std::nullopt, 0600},
      // Its owner and mode would pass to the copy: the other user could change the module.
      {"older copy of another user's", 0644, 0644, 0644, accounts_.other, 1},
      {"older copy every user may write", 0644, 0666, 0666, 0, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    fs::remove(copy);
    WriteFile(secret, "secret");
    Own(secret, 0, 0, 0644);
    Own(program() / "a.bbl", 0, 0, row.module);
    if (row.old) {
      WriteFile(copy, "older");
      Own(copy, row.oldOwner, 0, *row.old);
    } else {
      fs::create_symlink(secret, copy);
      Own(copy, accounts_.other, accounts_.other, 0);
    }
    const RunResult result = Run(installer, {(program() / "a.bbl").string()}, host());
    EXPECT_EQ(result.status, row.status) << result.errors;
    EXPECT_EQ(ReadFile(copy), row.status == 0 ? "module" : "older");
    if (row.status != 0) {
      EXPECT_NE(result.errors.find("could change its older copy " + copy.string()),
                std::string::npos)
          << result.errors;
    }
    struct stat info;
    ASSERT_EQ(lstat(copy.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, row.expected);
    EXPECT_EQ(info.st_uid, row.status == 0 ? 0u : row.oldOwner);
    EXPECT_EQ(fs::directory_iterator(modules)->path(), copy) << "nothing else is left";
    EXPECT_EQ(ReadFile(secret), "secret");
    ASSERT_EQ(stat(secret.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u);
    EXPECT_EQ(info.st_uid, 0u);
  }
}

// Were the staged copy of an entry swapped for a link to a file only root may use, before the
// permissions of the file it replaces are taken over (root itself stands in for another user
// here, as the trusted path keeps others out): the owner and mode are set through the
// descriptor of the file that was written, so the linked file keeps its own.
TEST_F(TrustTest, ATemporaryFileSwappedForALinkGivesNothingAway) {
  const fs::path host = root_ / "host";
  const fs::path secret = root_ / "secret";
  fs::create_directory(host);
  WriteFile(secret, "secret");
  Own(secret, 0, 0, 0600);
  WriteFile(host / "ModuleInstall.exe", "");
  Own(host / "ModuleInstall.exe", accounts_.other, accounts_.other, 0666);
  std::string program = test::Image();
  test::AppendEntry(program, "ModuleInstall.exe", 0, "installer");
  WriteFile(root_ / "program", program);
  struct SwapForLink : ExtractionSteps {
    fs::path secret;
    void EntryStaged(const std::string&, const std::string& staged) override {
      fs::remove(staged);
      fs::create_symlink(secret, staged);
    }
  } steps;
  steps.secret = secret;
  try {
    DestinationFolder folder(host.string());
    ExtractFiles((root_ / "program").string(), folder, steps);
  } catch (const Failure&) {
    // Refusing the link is one sound outcome; giving the secret away is not.
  }
  struct stat info;
  ASSERT_EQ(stat(secret.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 0u);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(ReadFile(secret), "secret");
}

// A user who may only read the host folder locks it, and opens what it can there: the
// launcher writes its installer without waiting for that user.
TEST_F(PlantedFiles, AReaderCannotHoldTheLauncherUp) {
  Own(above(), 0, 0, 0755);
  Own(host(), 0, 0, 0755);
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  posix::Descriptor ready(ends[0]);
  posix::Descriptor tell(ends[1]);
  const pid_t reader = fork();
  if (reader == 0) {
    if (setgid(accounts_.staff) != 0 || setuid(accounts_.other) != 0) _exit(1);
    const int fd = open(host().c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0 || flock(fd, LOCK_SH) != 0) _exit(2);
    const int lock = open((host() / "ModuleInstall.exe.lock").c_str(), O_RDONLY | O_CREAT, 0644);
    if (lock >= 0) _exit(3);  // it may not even make the lock file
    if (write(tell.get(), "x", 1) != 1) _exit(4);
    pause();
    _exit(0);
  }
  tell.Close();
  char byte = 0;
  ASSERT_EQ(read(ready.get(), &byte, 1), 1) << "the reader could not take its place";
  ready.Close();
  const RunResult result = RunLauncher();
  kill(reader, SIGKILL);
  waitpid(reader, nullptr, 0);
  EXPECT_EQ(result.status, 0) << result.errors;
  EXPECT_TRUE(fs::exists(host() / "Modules" / "a.bbl"));
  EXPECT_FALSE(fs::exists(host() / "ModuleInstall.exe.lock"));
}

// What holds the lock file's name and is not a lock file this user made is reported at
// once, never waited for or written through.
TEST_F(TrustTest, ALockFileNotOursIsReportedAtOnce) {
  const fs::path lock = root_ / kLockFileName;
  WriteFile(root_ / "secret", "secret");
  struct Row {
    const char* what;
    std::function<void()> make;
    std::string reason;
  };
  const Row rows[] = {
      {"a link", [&] { fs::create_symlink(root_ / "secret", lock); }, "a link has its name"},
      {"a pipe", [&] { ASSERT_EQ(mkfifo(lock.c_str(), 0600), 0); }, "other than a plain file"},
      {"another user's file",
       [&] {
         WriteFile(lock, "");
         Own(lock, accounts_.other, accounts_.other, 0600);
       },
       "belongs to user"},
      {"a file others may open",
       [&] {
         WriteFile(lock, "");
         Own(lock, 0, 0, 0644);
       },
       "may open it"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    fs::remove(lock);
    row.make();
    const auto started = std::chrono::steady_clock::now();
    try {
      DestinationFolder folder(root_.str());
      const FolderLock taken(folder, std::chrono::minutes(1));
      ADD_FAILURE() << "taken";
    } catch (const LockNotTaken& failure) {
      EXPECT_NE(failure.details().find(row.reason), std::string::npos) << failure.details();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(ReadFile(root_ / "secret"), "secret");
  }
}

// Another user who may write the folder of a log puts something at its name beforehand: the
// log is not written through it, nor waits on it; the run goes on without a log.
TEST_F(TrustTest, ALogIsWrittenOnlyIntoAPlainFileOfThisUser) {
  const fs::path log = root_ / "run.log";
  const fs::path secret = root_ / "secret";
  struct Row {
    const char* what;
    std::function<void()> make;
    std::string reason;
  };
  const Row rows[] = {
      {"a link to a file of this user's", [&] { fs::create_symlink(secret, log); }, "it is a link"},
      {"a link leading nowhere", [&] { fs::create_symlink(root_ / "nowhere", log); },
       "it is a link"},
      {"a pipe", [&] { ASSERT_EQ(mkfifo(log.c_str(), 0666), 0); }, "No such device"},
      {"another user's file",
       [&] {
         WriteFile(log, "");
         Own(log, accounts_.other, accounts_.other, 0666);
       },
       "it belongs to user " + std::to_string(accounts_.other)},
      {"a second name of a file of this user's", [&] { fs::create_hard_link(secret, log); },
       "it has other names"},
      {"a folder", [&] { fs::create_directory(log); }, "Is a directory"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    fs::remove_all(log);
    WriteFile(secret, "secret");
    Own(secret, 0, 0, 0600);
    row.make();
    RunLog runLog;
    runLog.Open(log.string());
    runLog.Write("a step");
    EXPECT_FALSE(runLog.writing());
    ASSERT_TRUE(runLog.failure());
    EXPECT_NE(runLog.failure()->find(row.reason), std::string::npos) << *runLog.failure();
    EXPECT_EQ(ReadFile(secret), "secret");
    struct stat info;
    ASSERT_EQ(stat(secret.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
  }
  fs::remove_all(log);
  RunLog made;
  made.Open(log.string());
  made.Write("a step");
  EXPECT_TRUE(made.writing()) << made.failure().value_or("");
  struct stat info;
  ASSERT_EQ(stat(log.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);  // read by this user alone
}

// A run whose module is named to look like a line of a crontab, logging into a shared folder
// under the name it chose itself.
TEST_F(PlantedFiles, AModuleNameStartsNoLineInTheLog) {
  Own(above(), 0, 0, 01777);
  fs::copy_file(ML_RECORDING_INSTALLER, host() / "ModuleInstall.exe");
  const std::string name = "x\n* * * * * root touch pwned #.bbl";
  WriteFile(program() / name, "module");
  const RunResult result = Run("./ModuleLauncher", {"/S", "/LOG"}, above());
  EXPECT_EQ(result.status, 0) << result.errors;
  std::vector<fs::path> logs;
  for (const auto& entry : fs::directory_iterator(above())) {
    if (entry.path().extension() == ".log") logs.push_back(entry.path());
  }
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_TRUE(std::regex_match(logs[0].filename().string(),
                               std::regex(R"(ModuleLauncher-\d{8}-\d{6}-[0-9a-f]{8}\.log)")))
      << logs[0];
  std::istringstream lines(ReadFile(logs[0]));
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    EXPECT_TRUE(std::regex_search(line, std::regex(R"(^\d{4}-\d\d-\d\dT)"))) << line;
  }
  EXPECT_GT(count, 3);
}

}  // namespace
}  // namespace ml
