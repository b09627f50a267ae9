// The Windows trust check: the decision over owners and access lists that Wine cannot give a
// file (a fake owner and entries), and under Wine the real check of a file every account may
// write, alone and through the launcher.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <vector>

#include "platform/error.h"
#include "platform/trust.h"
#include "platform/win32/trust_win32.h"
#include "platform/win32/win32.h"
#include "tests/path_conversion.h"
#include "tests/test_util.h"
#include "tests/win32_test_util.h"
// Need <windows.h> first.
#include <aclapi.h>
#include <sddl.h>

namespace ml {
namespace {

namespace fs = std::filesystem;
using win32::AllowedAccess;
using win32::ObjectSecurity;

constexpr char kUser[] = "S-1-5-21-1-2-3-1001";
constexpr char kOtherUser[] = "S-1-5-21-1-2-3-1002";
constexpr char kAdministrators[] = "S-1-5-32-544";
constexpr char kSystem[] = "S-1-5-18";
constexpr char kTrustedInstaller[] =
    "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
constexpr char kUsers[] = "S-1-5-32-545";
constexpr char kEveryone[] = "S-1-1-0";
constexpr char kCreatorOwner[] = "S-1-3-0";
constexpr std::uint32_t kReadAndRun = FILE_GENERIC_READ | FILE_GENERIC_EXECUTE;

TEST(Win32TrustDecision, OwnersAndAccessLists) {
  using win32::StepKind;
  struct Row {
    const char* what;
    StepKind kind;
    ObjectSecurity security;
    std::string reason;  // "" when trusted
    bool mayBeEmpty = false;
  };
  const AllowedAccess systemFull{
      .sid = kSystem, .account = "NT AUTHORITY\\SYSTEM", .mask = FILE_ALL_ACCESS};
  const AllowedAccess usersRead{.sid = kUsers, .account = "BUILTIN\\Users", .mask = kReadAndRun};
  const Row rows[] = {
      {"the user's file",
       StepKind::kFile,
       {.ownerSid = kUser, .ownerAccount = "PC\\me", .allowed = {systemFull, usersRead}},
       ""},
      {"owned by Administrators",
       StepKind::kFile,
       {.ownerSid = kAdministrators, .allowed = {usersRead}},
       ""},
      {"owned by SYSTEM", StepKind::kFile, {.ownerSid = kSystem}, ""},
      {"owned by TrustedInstaller",
       StepKind::kFolder,
       {.ownerSid = kTrustedInstaller, .allowed = {usersRead}},
       ""},
      {"owned by another user",
       StepKind::kFile,
       {.ownerSid = kOtherUser, .ownerAccount = "PC\\mallory", .allowed = {systemFull}},
       "the file belongs to PC\\mallory (S-1-5-21-1-2-3-1002)"},
      {"a folder owned by Users",
       StepKind::kFolder,
       {.ownerSid = kUsers, .ownerAccount = "BUILTIN\\Users"},
       "the folder belongs to BUILTIN\\Users (S-1-5-32-545)"},
      {"no access list",
       StepKind::kFile,
       {.ownerSid = kUser, .noAccessList = true},
       "the file has no access list, so every account may change it"},
      {"Everyone may write a file",
       StepKind::kFile,
       {.ownerSid = kUser,
        .allowed = {systemFull,
                    {.sid = kEveryone, .account = "\\Everyone", .mask = FILE_GENERIC_WRITE}}},
       "\\Everyone (S-1-1-0) may change, rename or remove the file"},
      {"Everyone may write into a folder, not delete",
       StepKind::kFolder,
       {.ownerSid = kUser,
        .allowed = {systemFull,
                    {.sid = kEveryone, .account = "\\Everyone", .mask = FILE_GENERIC_WRITE}}},
       ""},
      {"another user may delete",
       StepKind::kFile,
       {.ownerSid = kUser, .allowed = {{.sid = kOtherUser, .mask = DELETE | kReadAndRun}}},
       "S-1-5-21-1-2-3-1002 may change"},
      {"Users may change a folder's access list",
       StepKind::kFolder,
       {.ownerSid = kUser, .allowed = {{.sid = kUsers, .mask = WRITE_DAC}}},
       "may change, rename or remove"},
      {"Users may take a link",
       StepKind::kLink,
       {.ownerSid = kUser, .allowed = {{.sid = kUsers, .mask = WRITE_OWNER}}},
       "remove the link"},
      {"generic rights",
       StepKind::kFolder,
       {.ownerSid = kUser, .allowed = {{.sid = kUsers, .mask = GENERIC_ALL}}},
       "may change"},
      {"an entry only for what is made inside",
       StepKind::kFolder,
       {.ownerSid = kUser, .allowed = {{.sid = kUsers, .mask = GENERIC_ALL, .inheritOnly = true}}},
       ""},
      {"creator owner",
       StepKind::kFolder,
       {.ownerSid = kUser, .allowed = {{.sid = kCreatorOwner, .mask = FILE_ALL_ACCESS}}},
       ""},
      // A folder where every user may add files, like the system's temporary folder: a file
      // another user adds is that user's own and fails the owner check.
      {"folder Users may add to",
       StepKind::kFolder,
       {.ownerSid = kSystem,
        .allowed = {{.sid = kUsers, .mask = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | kReadAndRun}}},
       ""},
      // While a folder is empty, adding to it or changing its attributes sets a reparse point.
      {"empty folder Users may add to",
       StepKind::kFolder,
       {.ownerSid = kSystem,
        .allowed =
            {{.sid = kUsers, .account = "BUILTIN\\Users", .mask = FILE_ADD_FILE | kReadAndRun}}},
       "BUILTIN\\Users (S-1-5-32-545) may add to the folder and, while it is empty, make it a "
       "link; in the folder's Properties, Security, Advanced: take from BUILTIN\\Users "
       "(S-1-5-32-545) every right beyond reading",
       true},
      {"empty folder whose attributes Users may change",
       StepKind::kFolder,
       {.ownerSid = kUser, .allowed = {{.sid = kUsers, .mask = FILE_WRITE_ATTRIBUTES}}},
       "make it a link",
       true},
      {"empty folder Users may add folders to",
       StepKind::kFolder,
       {.ownerSid = kUser,
        .allowed = {{.sid = kUsers, .mask = FILE_ADD_SUBDIRECTORY | kReadAndRun}}},
       "",
       true},
      {"empty folder Users may read",
       StepKind::kFolder,
       {.ownerSid = kUser, .allowed = {systemFull, usersRead}},
       "",
       true},
      {"empty folder Users may delete",
       StepKind::kFolder,
       {.ownerSid = kUser, .allowed = {{.sid = kUsers, .mask = DELETE}}},
       "may change, rename or remove",
       true},
      {"a file whose attributes Users may change",
       StepKind::kFile,
       {.ownerSid = kUser, .allowed = {{.sid = kUsers, .mask = FILE_WRITE_ATTRIBUTES}}},
       "may change, rename or remove the file"},
      {"folder Users may empty",
       StepKind::kFolder,
       {.ownerSid = kSystem,
        .allowed = {{.sid = kUsers, .account = "BUILTIN\\Users", .mask = FILE_DELETE_CHILD}}},
       "BUILTIN\\Users (S-1-5-32-545) may change, rename or remove the folder"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::optional<Distrust> distrust =
        win32::JudgeObject("C:\\Host", row.kind, row.security, kUser, row.mayBeEmpty);
    if (row.reason.empty()) {
      EXPECT_FALSE(distrust) << distrust->reason;
    } else {
      ASSERT_TRUE(distrust);
      EXPECT_EQ(distrust->path, "C:\\Host");
      EXPECT_NE((distrust->reason + "; " + distrust->remedy).find(row.reason), std::string::npos)
          << distrust->reason;
    }
  }
}

// The folders on the way to a host folder under Program Files as Windows sets them up: the
// volume's root lets users add folders and hands them rights over what they make, and nothing
// lets them rename or remove what is there.
TEST(Win32TrustDecision, ProgramFilesPathPasses) {
  const AllowedAccess authenticatedAdd{.sid = "S-1-5-11",
                                       .account = "NT AUTHORITY\\Authenticated Users",
                                       .mask = FILE_ADD_SUBDIRECTORY | kReadAndRun};
  const AllowedAccess authenticatedModifyBelow{
      .sid = "S-1-5-11", .mask = FILE_GENERIC_WRITE | DELETE, .inheritOnly = true};
  const AllowedAccess usersRead{.sid = kUsers, .account = "BUILTIN\\Users", .mask = kReadAndRun};
  const AllowedAccess adminsFull{.sid = kAdministrators, .mask = FILE_ALL_ACCESS};
  const std::pair<const char*, ObjectSecurity> steps[] = {
      {"C:\\",
       {.ownerSid = kTrustedInstaller,
        .allowed = {adminsFull, authenticatedAdd, authenticatedModifyBelow, usersRead}}},
      {"C:\\Program Files (x86)",
       {.ownerSid = kTrustedInstaller, .allowed = {adminsFull, usersRead}}},
      {"C:\\Program Files (x86)\\Host",
       {.ownerSid = kAdministrators, .allowed = {adminsFull, usersRead}}},
  };
  for (const auto& [path, security] : steps) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(win32::JudgeObject(path, win32::StepKind::kFolder, security, kUser, false));
  }
}

// A folder made inside one that passes on rights (as C:\\ProgramData lets Users add to every
// folder below it): the user, SYSTEM and Administrators keep every right, others only read
// and run it, so none may add to it while it is empty and make it a junction.
TEST(Win32TrustDecision, FoldersWeMakeAreOurs) {
  const ObjectSecurity parent{
      .ownerSid = kSystem,
      .allowed = {
          {.sid = kUsers,
           .account = "BUILTIN\\Users",
           .mask = FILE_ADD_FILE | FILE_WRITE_ATTRIBUTES | kReadAndRun,
           .passedOn = true},
          {.sid = kEveryone, .mask = GENERIC_ALL, .inheritOnly = true, .passedOn = true},
          {.sid = kOtherUser, .mask = FILE_ALL_ACCESS},  // not passed on
          {.sid = kCreatorOwner, .mask = GENERIC_ALL, .inheritOnly = true, .passedOn = true},
          {.sid = kAdministrators, .mask = FILE_ALL_ACCESS, .passedOn = true},
          {.sid = "S-1-5-11", .mask = FILE_WRITE_DATA, .passedOn = true}}};  // nothing left to give
  const std::vector<AllowedAccess> made = win32::OwnFolderAccess(parent, kUser);
  std::vector<std::pair<std::string, std::uint32_t>> entries;
  for (const AllowedAccess& entry : made) {
    EXPECT_TRUE(entry.passedOn && !entry.inheritOnly) << entry.sid;
    entries.emplace_back(entry.sid, entry.mask);
  }
  const std::vector<std::pair<std::string, std::uint32_t>> expected = {
      {kUser, FILE_ALL_ACCESS},
      {kSystem, FILE_ALL_ACCESS},
      {kAdministrators, FILE_ALL_ACCESS},
      {kUsers, kReadAndRun},
      {kEveryone, kReadAndRun}};
  EXPECT_EQ(entries, expected);

  // Whatever a parent passes on, each right alone, what is made passes the rule for a folder
  // that may be empty.
  for (int bit = 0; bit < 32; ++bit) {
    SCOPED_TRACE(bit);
    const ObjectSecurity any{.ownerSid = kSystem,
                             .allowed = {{.sid = kUsers, .mask = 1u << bit, .passedOn = true}}};
    EXPECT_FALSE(win32::JudgeObject(
        "C:\\Data\\Host\\Modules", win32::StepKind::kFolder,
        {.ownerSid = kUser, .allowed = win32::OwnFolderAccess(any, kUser)}, kUser, true));
  }
}

// The walk over made-up objects, as Wine cannot make links or give a folder another owner:
// each name from the root down is opened before the next, and the first one another account
// could change ends it.
TEST(Win32TrustWalk, FromTheRootDownThroughLinks) {
  using win32::PathObject;
  using win32::StepKind;
  const ObjectSecurity ours{.ownerSid = kAdministrators};
  const ObjectSecurity theirs{.ownerSid = kOtherUser, .ownerAccount = "PC\\mallory"};
  const auto folder = [&](const ObjectSecurity& security) {
    return PathObject{StepKind::kFolder, security, std::nullopt};
  };
  const auto link = [&](const ObjectSecurity& security, const std::string& to) {
    return PathObject{StepKind::kLink, security, to};
  };
  const PathObject file{StepKind::kFile, ours, std::nullopt};
  const ObjectSecurity usersAdd{
      .ownerSid = kAdministrators,
      .allowed = {{.sid = kUsers, .mask = FILE_ADD_FILE | FILE_WRITE_ATTRIBUTES}}};
  struct Row {
    const char* what;
    std::map<std::string, PathObject> objects;
    std::string path;
    PathEnd end;
    std::vector<std::string> opened;
    std::optional<std::string> fault;
  };
  const Row rows[] = {
      {"all trusted",
       {{"C:\\", folder(ours)}, {"C:\\Host", folder(ours)}, {"C:\\Host\\ModuleInstall.exe", file}},
       "C:\\Host\\ModuleInstall.exe",
       PathEnd::kFile,
       {"C:\\", "C:\\Host", "C:\\Host\\ModuleInstall.exe"},
       std::nullopt},
      {"a folder above of another account's",
       {{"C:\\", folder(ours)}, {"C:\\Host", folder(theirs)}},
       "C:\\Host\\ModuleInstall.exe",
       PathEnd::kFile,
       {"C:\\", "C:\\Host"},
       "C:\\Host"},
      {"a link on the way, leading to a folder below one of another account's",
       {{"C:\\", folder(ours)},
        {"C:\\opt", folder(ours)},
        {"C:\\opt\\host", link(ours, "D:\\srv\\host")},
        {"D:\\", folder(ours)},
        {"D:\\srv", folder(theirs)}},
       "C:\\opt\\host",
       PathEnd::kFolder,
       {"C:\\", "C:\\opt", "C:\\opt\\host", "D:\\", "D:\\srv"},
       "D:\\srv"},
      // ".." goes back up where the link led, not where it stands.
      {"a link to a trusted folder, then the names below it",
       {{"C:\\", folder(ours)},
        {"C:\\host", link(ours, "\\\\server\\share\\host")},
        {"\\\\server\\share\\", folder(ours)},
        {"\\\\server\\share\\host", folder(ours)},
        {"\\\\server\\share\\host\\Modules", folder(ours)}},
       "C:\\host\\..\\host\\Modules",
       PathEnd::kFolder,
       {"C:\\", "C:\\host", "\\\\server\\share\\", "\\\\server\\share\\host",
        "\\\\server\\share\\host", "\\\\server\\share\\host\\Modules"},
       std::nullopt},
      {"a link of another account's",
       {{"C:\\", folder(ours)}, {"C:\\host", link(theirs, "C:\\elsewhere")}},
       "C:\\host",
       PathEnd::kFolder,
       {"C:\\", "C:\\host"},
       "C:\\host"},
      // A volume mounted only in a folder is walked from its own root.
      {"a link to a volume without a drive letter",
       {{"C:\\", folder(ours)},
        {"C:\\host", link(ours, "\\\\?\\Volume{1b2c}\\srv\\host")},
        {"\\\\?\\Volume{1b2c}\\", folder(ours)},
        {"\\\\?\\Volume{1b2c}\\srv", folder(theirs)}},
       "C:\\host",
       PathEnd::kKeptFolder,
       {"C:\\", "C:\\host", "\\\\?\\Volume{1b2c}\\", "\\\\?\\Volume{1b2c}\\srv"},
       "\\\\?\\Volume{1b2c}\\srv"},
      // Users may add to each folder, as below C:\ProgramData: harmless on the way and in the
      // host folder, which the run keeps from being empty; not at a folder that may be empty.
      {"the host folder, one that Users may add to",
       {{"C:\\", folder(ours)},
        {"C:\\Data", folder(usersAdd)},
        {"C:\\Data\\Host", folder(usersAdd)}},
       "C:\\Data\\Host",
       PathEnd::kKeptFolder,
       {"C:\\", "C:\\Data", "C:\\Data\\Host"},
       std::nullopt},
      {"a Modules folder that Users may add to",
       {{"C:\\", folder(ours)},
        {"C:\\Data", folder(usersAdd)},
        {"C:\\Data\\Host", folder(usersAdd)},
        {"C:\\Data\\Host\\Modules", folder(usersAdd)}},
       "C:\\Data\\Host\\Modules",
       PathEnd::kFolder,
       {"C:\\", "C:\\Data", "C:\\Data\\Host", "C:\\Data\\Host\\Modules"},
       "C:\\Data\\Host\\Modules"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::vector<std::string> opened;
    const std::optional<Distrust> distrust =
        win32::WalkPath(row.path, row.end, kUser, [&](const std::string& path, bool) {
          opened.push_back(path);
          const auto found = row.objects.find(path);
          if (found == row.objects.end()) throw Failure("no such object: " + path);
          return found->second;
        });
    EXPECT_EQ(opened, row.opened);
    ASSERT_EQ(distrust.has_value(), row.fault.has_value());
    if (distrust) {
      EXPECT_EQ(distrust->path, *row.fault);
    }
  }

  // What the walk cannot go on with.
  const std::map<std::string, PathObject> looping = {
      {"C:\\", folder(ours)}, {"C:\\a", link(ours, "C:\\a")}, {"C:\\f", file}};
  const auto open = [&](const std::string& path, bool) { return looping.at(path); };
  EXPECT_THROW(win32::WalkPath("C:\\a", PathEnd::kFolder, kUser, open), Failure);
  EXPECT_THROW(win32::WalkPath("C:\\f\\x", PathEnd::kFile, kUser, open), Failure);
  EXPECT_THROW(win32::WalkPath("C:\\", PathEnd::kFile, kUser, open), Failure);
}

// Under Wine, which gives every file an access list of its own: a file every account may
// write is refused, and what was found trusted is held so that it cannot be renamed,
// replaced or written, nor its folder renamed, until it is let go.
TEST(Win32Trust, HeldUnderWine) {
  test::TempDir dir;
  fs::create_directory(dir / "host");
  const fs::path file = dir / "host" / "ModuleInstall.exe";
  test::WriteFile(file, "installer");
  const auto renamed = [](const fs::path& from, const fs::path& to) {
    return MoveFileExW(from.wstring().c_str(), to.wstring().c_str(), 0) != 0;
  };
  {
    TrustedPaths held;
    ASSERT_FALSE(held.Hold(FromPath(file), PathEnd::kFile));
    EXPECT_FALSE(renamed(file, dir / "host" / "moved.exe"));
    EXPECT_FALSE(renamed(dir / "host", dir / "moved"));
    const win32::UniqueHandle writer(
        CreateFileW(file.wstring().c_str(), GENERIC_WRITE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    0, nullptr));
    EXPECT_FALSE(writer.valid());
    // Files are still made and renamed inside a held folder.
    test::WriteFile(dir / "host" / "new.tmp", "x");
    EXPECT_TRUE(renamed(dir / "host" / "new.tmp", dir / "host" / "new.dll"));
  }
  EXPECT_TRUE(renamed(dir / "host", dir / "moved"));

  const fs::path loose = dir / "moved" / "ModuleInstall.exe";
  test::LetEveryoneWrite(loose);
  TrustedPaths held;
  const std::optional<Distrust> distrust = held.Hold(FromPath(loose), PathEnd::kFile);
  ASSERT_TRUE(distrust);
  EXPECT_NE(distrust->reason.find("S-1-1-0"), std::string::npos) << distrust->reason;
  EXPECT_THROW(held.Hold(FromPath(dir / "missing.exe"), PathEnd::kFile), Failure);
}

// Under Wine, which keeps access lists (though it reports no SE_DACL_PROTECTED): a folder made
// in a host folder where Everyone may do anything takes none of that, and passes the rule for
// a folder that may be empty.
TEST(Win32Trust, AFolderWeMakeInheritsNoRightToAdd) {
  test::TempDir dir;
  fs::create_directory(dir / "host");
  test::SetAccessList(dir / "host", L"D:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;WD)");
  const std::string modules = FromPath(dir / "host" / "Modules");
  DestinationFolder(FromPath(dir / "host")).ProvideFolder("Modules");
  const std::optional<Distrust> distrust =
      win32::JudgeObject(modules, win32::StepKind::kFolder, win32::ReadObjectSecurity(modules),
                         win32::CurrentUserSid(), true);
  EXPECT_FALSE(distrust) << distrust->reason;
}

}  // namespace
}  // namespace ml
