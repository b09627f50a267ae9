// The decision taken before anything is written: go on, hand the run to one elevated copy,
// or stop with a message in plain words. Wine cannot show a filtered token, a UAC prompt or
// an ACL, so every case runs here against the fake.
#include "launcher/host_access.h"

#include <gtest/gtest.h>

#include "platform/error.h"
#include "platform/paths.h"
#include "tests/fakes.h"

namespace ml {
namespace {

using test::FakeElevation;

constexpr char kHost[] = "C:\\Program Files (x86)\\Host\\";
constexpr char kSelf[] = "C:\\Downloads\\ModuleLauncher.exe";

// A run that replaces no file.
constexpr auto kNothingReplaced = [] { return std::vector<std::string>(); };

TEST(SecureHostFolder, Decision) {
  enum class Expect { kGoOn, kStatus, kFailure };
  struct Row {
    const char* what;
    FolderAccess access;
    bool canElevate = false;
    bool silent = false;
    bool elevated = false;
    std::optional<int> elevatedStatus{};  // what the elevated copy answers
    Expect expect;
    int status = 0;             // with kStatus
    const char* headline = "";  // with kFailure: a part of it
    bool elevates = false;
  };
  const Row rows[] = {
      {.what = "writable: the run goes on here",
       .access = FolderAccess::kWritable,
       .canElevate = true,
       .expect = Expect::kGoOn},
      {.what = "denied, filtered token: the elevated copy's status",
       .access = FolderAccess::kDenied,
       .canElevate = true,
       .elevatedStatus = 1,
       .expect = Expect::kStatus,
       .status = 1,
       .elevates = true},
      {.what = "elevated copy that found no modules",
       .access = FolderAccess::kDenied,
       .canElevate = true,
       .elevatedStatus = 2,
       .expect = Expect::kStatus,
       .status = 2,
       .elevates = true},
      {.what = "prompt declined",
       .access = FolderAccess::kDenied,
       .canElevate = true,
       .elevatedStatus = std::nullopt,
       .expect = Expect::kFailure,
       .headline = "administrator rights were declined",
       .elevates = true},
      {.what = "denied, standard user",
       .access = FolderAccess::kDenied,
       .expect = Expect::kFailure,
       .headline = "cannot be written with the rights this program has"},
      {.what = "denied in the elevated copy: never asks again",
       .access = FolderAccess::kDenied,
       .canElevate = true,
       .elevated = true,
       .expect = Expect::kFailure,
       .headline = "cannot be written with the rights"},
      {.what = "denied in a silent run: no prompt",
       .access = FolderAccess::kDenied,
       .canElevate = true,
       .silent = true,
       .expect = Expect::kFailure,
       .headline = "cannot be written with the rights"},
      {.what = "missing: elevation would not help",
       .access = FolderAccess::kMissing,
       .canElevate = true,
       .expect = Expect::kFailure,
       .headline = "does not exist"},
      {.what = "failed otherwise (read-only disk)",
       .access = FolderAccess::kFailed,
       .canElevate = true,
       .expect = Expect::kFailure,
       .headline = "cannot be written, for the reason below"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    FakeElevation elevation;
    elevation.access = row.access;
    elevation.canElevate = row.canElevate;
    elevation.elevatedStatus = row.elevatedStatus;
    try {
      const std::optional<int> status =
          SecureHostFolder(kHost, kNothingReplaced, elevation,
                           {.program = kSelf, .silent = row.silent, .elevated = row.elevated});
      EXPECT_NE(row.expect, Expect::kFailure) << "no failure";
      EXPECT_EQ(status.has_value(), row.expect == Expect::kStatus);
      EXPECT_EQ(status.value_or(0), row.status);
    } catch (const Failure& failure) {
      EXPECT_EQ(row.expect, Expect::kFailure) << failure.what();
      EXPECT_NE(failure.headline().find(row.headline), std::string::npos) << failure.headline();
      EXPECT_EQ(failure.headline().rfind("The modules were not installed", 0), 0u);
      if (row.access != FolderAccess::kDenied || !row.elevates) {
        EXPECT_NE(failure.headline().find(kHost), std::string::npos) << "names the folder";
        EXPECT_EQ(failure.details(),
                  "create a file in '" + std::string(kHost) + "': " + elevation.reason);
      }
    }
    EXPECT_EQ(elevation.probed, std::vector<std::string>{kHost});
    EXPECT_EQ(elevation.runs.size(), row.elevates ? 1u : 0u);
  }
}

TEST(SecureHostFolder, TheElevatedCopyGetsTheSameArgumentsAndTheMarker) {
  FakeElevation elevation;
  elevation.access = FolderAccess::kDenied;
  elevation.canElevate = true;
  elevation.elevatedStatus = 0;
  const std::vector<std::string> arguments = {"/S", "/LOG=C:\\My Logs\\run.log"};
  EXPECT_EQ(SecureHostFolder(kHost, kNothingReplaced, elevation,
                             {.program = kSelf, .arguments = arguments}),
            0);
  EXPECT_EQ(elevation.runs,
            (std::vector<FakeElevation::Run>{
                {kSelf, {"/S", "/LOG=C:\\My Logs\\run.log", kElevatedMarker}, FolderOf(kSelf)}}));
}

// The elevated copy runs in a logon session of its own, where the user's drive mappings do
// not exist: its own path, its folder (its working folder) and its log are handed over on
// the share itself. ('/' separates here, as on every platform.)
TEST(SecureHostFolder, FromAMappedDriveTheElevatedCopyGetsSharePaths) {
  FakeElevation elevation;
  elevation.access = FolderAccess::kDenied;
  elevation.canElevate = true;
  const std::vector<std::string> arguments = {"/log=Z:/logs/run.log", "--log=Z:/b.log", "/LOG",
                                              "Z:/not-a-switch", "/S"};
  EXPECT_EQ(
      SecureHostFolder(kHost, kNothingReplaced, elevation,
                       {.program = "Z:/Downloads/ModuleLauncher.exe", .arguments = arguments}),
      0);
  EXPECT_EQ(elevation.runs, (std::vector<FakeElevation::Run>{
                                {"//server/share/Downloads/ModuleLauncher.exe",
                                 {"/LOG=//server/share/logs/run.log", "/LOG=//server/share/b.log",
                                  "/LOG", "Z:/not-a-switch", "/S", kElevatedMarker},
                                 "//server/share/Downloads"}}));
}

// A host folder on a drive letter of this logon session alone is said to be so before the
// prompt: the elevated copy, which reads the host folder itself, would not find it.
TEST(SecureHostFolder, AHostFolderOnASessionOnlyDriveIsToldBeforeThePrompt) {
  for (const std::string host : {"Z:\\Host\\", "s:/Host/"}) {
    SCOPED_TRACE(host);
    FakeElevation elevation;
    elevation.access = FolderAccess::kDenied;
    elevation.canElevate = true;
    try {
      SecureHostFolder(host, kNothingReplaced, elevation, {.program = kSelf});
      ADD_FAILURE() << "no failure";
    } catch (const Failure& failure) {
      EXPECT_EQ(failure.headline().rfind("The modules were not installed: the host folder " + host +
                                             " lies on a drive that the copy of this "
                                             "program that administrator rights start cannot "
                                             "see: drive ",
                                         0),
                0u)
          << failure.headline();
      EXPECT_NE(failure.headline().find("INSTALLDIR"), std::string::npos);
    }
    EXPECT_TRUE(elevation.runs.empty());
  }
}

// A folder where the user may make files but not remove or rename them, or an installer
// that another account owns, is found by the probe before anything is written, and the run
// is handed to the elevated copy as for a folder that refuses new files.
TEST(SecureHostFolder, WhatTheProbeFindsRefusedBeyondCreatingAFileOffersElevation) {
  for (const char* step : {"rename a file in", "remove a file in", "replace"}) {
    SCOPED_TRACE(step);
    FakeElevation elevation;
    elevation.access = FolderAccess::kDenied;
    elevation.step = step;
    elevation.canElevate = true;
    const std::vector<std::string> replaced = {std::string(kHost) + "ModuleInstall.exe"};
    EXPECT_EQ(SecureHostFolder(kHost, [&] { return replaced; }, elevation, {.program = kSelf}), 0);
    EXPECT_EQ(elevation.replaced, replaced);
    EXPECT_EQ(elevation.runs.size(), 1u);
    elevation.canElevate = false;
    try {
      SecureHostFolder(kHost, [&] { return replaced; }, elevation, {.program = kSelf});
      ADD_FAILURE() << "no failure";
    } catch (const Failure& failure) {
      EXPECT_EQ(failure.details().rfind(step, 0), 0u) << failure.details();
    }
  }
}

}  // namespace
}  // namespace ml
