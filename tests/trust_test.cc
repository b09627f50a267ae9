// Who could change what lies on the way to the host folder, the installer or the Modules
// folder: the walk from the root down, then the built programs refusing what another user
// could have changed, as root with a second local user. Giving files to another user and
// making that user need root.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <sys/stat.h>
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
  if (!getpwnam(kOtherName) &&
      std::system((std::string("useradd -M -N -s /bin/false -G ") + kStaffName + " " +
                   kOtherName + " 2>/dev/null")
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
       PathEnd::kFolder, above, "the folder belongs to user " + std::to_string(other) +
       " (ml-other)", "chown root '" + above.string() + "'"},
      {"the host folder writable by a group with other members",
       [&] { Own(host, 0, staff, 0775); }, host, PathEnd::kFolder, host,
       "the members of group " + std::to_string(staff) + " (ml-staff) may write the folder",
       "chmod g-w '" + host.string() + "'"},
      {"a folder above writable by such a group", [&] { Own(above, 0, staff, 0775); }, installer,
       PathEnd::kFile, above, "the members of group", "chmod g-w '" + above.string() + "'"},
      {"a folder above every user may write, not sticky", [&] { Own(above, 0, 0, 0777); }, host,
       PathEnd::kFolder, above, "every user may write the folder",
       "chmod o-w '" + above.string() + "'"},
      {"a sticky folder above every user may write", [&] { Own(above, 0, 0, 01777); },
       installer, PathEnd::kFile, {}, "", ""},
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
       PathEnd::kFile, {}, "", ""},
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
      {"a relative link leading to a trusted folder",
       [&] { fs::create_directory_symlink("above/../elsewhere/target", root_ / "link"); },
       root_ / "link", PathEnd::kFolder, {}, "", ""},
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
    row.change();
    TrustedPaths held;
    const std::optional<Distrust> distrust = held.Hold(row.checked.string(), row.end);
    if (!row.fault) {
      EXPECT_FALSE(distrust) << distrust->path << ": " << distrust->reason;
      continue;
    }
    ASSERT_TRUE(distrust);
    EXPECT_EQ(distrust->path, row.fault->string());
    EXPECT_NE(distrust->reason.find(row.reason), std::string::npos) << distrust->reason;
    EXPECT_NE(distrust->remedy.find(row.remedy), std::string::npos) << distrust->remedy;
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
                const fs::path& hostFolder) {
    return test::RunProgram(
        {path, args, program(), test::CleanEnvironment({"TEMP=" + hostFolder.string()})},
        scratch_.path());
  }
  RunResult RunLauncher() { return Run("./ModuleLauncher", {"/S"}, host()); }
  TempDir scratch_;
};

// Refused before anything is written into the host folder or started from it: the launcher
// would otherwise write its installer there, or start the one there.
TEST_F(PlantedFiles, UntrustedPathsWriteAndStartNothing) {
  const uid_t other = accounts_.other;
  const gid_t staff = accounts_.staff;
  struct Row {
    const char* what;
    std::function<void()> change;
    bool installerThere;
    fs::path fault;
    std::string remedy;
  };
  const Row rows[] = {
      {"a folder above owned by another user", [&] { Own(above(), other, 0, 0755); }, false,
       above(), "chown root"},
      {"a folder above owned by another user, the installer there",
       [&] { Own(above(), other, 0, 0755); }, true, above(), "chown root"},
      {"the host folder writable by its group", [&] { Own(host(), 0, staff, 0775); }, false,
       host(), "chmod g-w '" + host().string() + "'"},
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
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    fs::remove_all(above());
    fs::create_directories(host());
    if (row.installerThere) fs::copy_file(ML_RECORDING_INSTALLER, host() / "ModuleInstall.exe");
    row.change();
    const std::set<std::string> before = test::Listing(host());
    const RunResult result = RunLauncher();
    EXPECT_EQ(result.status, 3) << result.errors;
    EXPECT_NE(result.errors.find("another user of this computer could change " +
                                 std::string(row.fault == host() / "ModuleInstall.exe"
                                                 ? "the installer "
                                                 : "") +
                                 row.fault.string()),
              std::string::npos)
        << result.errors;
    EXPECT_NE(result.errors.find(row.remedy), std::string::npos) << result.errors;
    EXPECT_EQ(test::Listing(host()), before);  // nothing written, nothing run
  }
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
  EXPECT_NE(result.errors.find((host() / "Modules").string()), std::string::npos)
      << result.errors;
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
    mode_t expected;
  };
  const Row rows[] = {
      {"older copy open to all, module private", 0600, 0644, 0600},
      {"older copy private, module open to all", 0644, 0640, 0640},
      {"older copy runnable by its group", 0750, 0754, 0750},
      {"a link of another user's", 0600, std::nullopt, 0600},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    fs::remove(copy);
    WriteFile(secret, "secret");
    Own(secret, 0, 0, 0644);
    Own(program() / "a.bbl", 0, 0, row.module);
    if (row.old) {
      WriteFile(copy, "older");
      Own(copy, 0, 0, *row.old);
    } else {
      fs::create_symlink(secret, copy);
      Own(copy, accounts_.other, accounts_.other, 0);
    }
    const RunResult result = Run(installer, {(program() / "a.bbl").string()}, host());
    EXPECT_EQ(result.status, 0) << result.errors;
    EXPECT_EQ(ReadFile(copy), "module");
    struct stat info;
    ASSERT_EQ(lstat(copy.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, row.expected);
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
    ExtractFiles((root_ / "program").string(), host.string(), steps);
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
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t reader = fork();
  if (reader == 0) {
    if (setgid(accounts_.staff) != 0 || setuid(accounts_.other) != 0) _exit(1);
    const int fd = open(host().c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0 || flock(fd, LOCK_SH) != 0) _exit(2);
    const int lock = open((host() / "ModuleInstall.exe.lock").c_str(), O_RDONLY | O_CREAT, 0644);
    if (lock >= 0) _exit(3);  // it may not even make the lock file
    if (write(ready[1], "x", 1) != 1) _exit(4);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1) << "the reader could not take its place";
  close(ready[0]);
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
      const FolderLock taken(root_.str(), std::chrono::minutes(1));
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
