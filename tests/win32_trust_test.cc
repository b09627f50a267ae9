// The Windows trust check: the decision over owners and access lists that Wine cannot give a
// file (a fake owner and entries), and under Wine the real check of a file every account may
// write, alone and through the launcher.
#include <gtest/gtest.h>

#include <filesystem>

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
  struct Row {
    const char* what;
    bool folder;
    ObjectSecurity security;
    std::string reason;  // "" when trusted
  };
  const AllowedAccess systemFull{kSystem, "NT AUTHORITY\\SYSTEM", FILE_ALL_ACCESS, false};
  const AllowedAccess usersRead{kUsers, "BUILTIN\\Users", kReadAndRun, false};
  const Row rows[] = {
      {"the user's file", false, {kUser, "PC\\me", false, {systemFull, usersRead}}, ""},
      {"owned by Administrators", false, {kAdministrators, "", false, {usersRead}}, ""},
      {"owned by SYSTEM", false, {kSystem, "", false, {}}, ""},
      {"owned by TrustedInstaller", false, {kTrustedInstaller, "", false, {usersRead}}, ""},
      {"owned by another user", false, {kOtherUser, "PC\\mallory", false, {systemFull}},
       "the file is owned by PC\\mallory (S-1-5-21-1-2-3-1002)"},
      {"owned by Users", false, {kUsers, "BUILTIN\\Users", false, {}},
       "the file is owned by BUILTIN\\Users (S-1-5-32-545)"},
      {"no access list", false, {kUser, "", true, {}},
       "the file has no access list, so every account may change it"},
      {"Everyone may write", false,
       {kUser, "", false, {systemFull, {kEveryone, "\\Everyone", FILE_GENERIC_WRITE, false}}},
       "the file may be changed by \\Everyone (S-1-1-0)"},
      {"another user may delete", false,
       {kUser, "", false, {{kOtherUser, "", DELETE | kReadAndRun, false}}},
       "the file may be changed by S-1-5-21-1-2-3-1002"},
      {"Users may change the access list", false,
       {kUser, "", false, {{kUsers, "", WRITE_DAC, false}}}, "the file may be changed by"},
      {"generic rights", false, {kUser, "", false, {{kUsers, "", GENERIC_ALL, false}}},
       "the file may be changed by"},
      {"an entry only for what is made inside", false,
       {kUser, "", false, {{kUsers, "", GENERIC_ALL, true}}}, ""},
      {"creator owner", true, {kUser, "", false, {{kCreatorOwner, "", FILE_ALL_ACCESS, false}}},
       ""},
      // A folder where every user may add files, like the system's temporary folder: a file
      // another user adds is that user's own and fails the owner check.
      {"folder Users may add to", true,
       {kSystem, "", false, {{kUsers, "", FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | kReadAndRun, false}}},
       ""},
      {"folder Users may empty", true,
       {kSystem, "", false, {{kUsers, "BUILTIN\\Users", FILE_DELETE_CHILD, false}}},
       "its folder 'C:\\Host' may be changed by BUILTIN\\Users (S-1-5-32-545)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string called = row.folder ? "its folder 'C:\\Host'" : "the file";
    const std::string reason = win32::UntrustedReason(called, row.security, kUser, row.folder);
    if (row.reason.empty()) {
      EXPECT_EQ(reason, "");
    } else {
      EXPECT_EQ(reason.rfind(row.reason, 0), 0u) << reason;
    }
  }
}

TEST(Win32Trust, FileEveryoneMayWriteUnderWine) {
  test::TempDir dir;
  const fs::path file = dir / "ModuleInstall.exe";
  test::WriteFile(file, "installer");
  EXPECT_EQ(UntrustedFileReason(FromPath(file)), "");
  test::LetEveryoneWrite(file);
  const std::string reason = UntrustedFileReason(FromPath(file));
  EXPECT_NE(reason.find("the file may be changed by"), std::string::npos) << reason;
  EXPECT_NE(reason.find("S-1-1-0"), std::string::npos) << reason;
  EXPECT_THROW(UntrustedFileReason(FromPath(dir / "missing.exe")), Failure);
}

}  // namespace
}  // namespace ml
