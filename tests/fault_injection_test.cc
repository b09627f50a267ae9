// The launcher's first start under faults that stop root too: a file-size limit, a full or
// read-only file system in a scratch mount, a folder in the way, a program file only
// another user could read, a payload cut short. Each run must end with the error report
// (status 3) naming the file and the reason, write nothing outside the host folder, and
// leave the old files whole with no temporary file behind.
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "extraction/integrity.h"
#include "extraction/staged_files.h"
#include "platform/file_system.h"
#include "platform/folder_lock.h"
#include "platform/posix/descriptor.h"
#include "tests/posix_test_util.h"
#include "tests/private_mounts.h"
#include "tests/program_run.h"
#include "tests/test_util.h"
#include "tools/payload_tool.h"

namespace ml {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::RunResult;
using test::TempDir;
using test::WriteFile;

// Everything below root but the folder skip: relative path to the size and a hash of the
// contents ("/" for a folder; the time of the last change for a file the tests may not read).
using Snapshot = std::map<std::string, std::string>;

std::string Summary(const std::string& contents) {
  std::ostringstream summary;
  summary << contents.size() << " bytes #" << std::hex << std::hash<std::string>{}(contents);
  return summary.str();
}

Snapshot Take(const fs::path& root, const fs::path& skip = {}) {
  Snapshot snapshot;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    if (it->path() == skip) {
      it.disable_recursion_pending();
      continue;
    }
    const std::string relative = fs::relative(it->path(), root).string();
    if (it->is_directory()) {
      snapshot[relative] = "/";
    } else if (access(it->path().c_str(), R_OK) == 0) {
      snapshot[relative] = Summary(ReadFile(it->path()));
    } else {
      snapshot[relative] = std::to_string(it->file_size()) + " bytes, changed " +
                           std::to_string(it->last_write_time().time_since_epoch().count());
    }
  }
  return snapshot;
}

// In the child: a file-size limit, with SIGXFSZ at its default (ending the process) unless
// the launcher itself sees to it that a write past the limit fails instead.
void LimitFileSize() {
  signal(SIGXFSZ, SIG_DFL);
  const rlimit limit{64 * 1024, 64 * 1024};
  if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(123);
}

// In the child: run as nobody, for whom permission bits count; a user who is not root is
// such a user already.
void BecomeUnprivileged() {
  if (geteuid() != 0) return;
  constexpr uid_t kNobody = 65534;
  if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(124);
}

// Whether a child can become unprivileged (a container's root may have no such user).
bool CanBecomeUnprivileged() {
  const pid_t pid = fork();
  if (pid == 0) {
    BecomeUnprivileged();
    _exit(0);
  }
  int raw = 0;
  waitpid(pid, &raw, 0);
  return WIFEXITED(raw) && WEXITSTATUS(raw) == 0;
}

// Lets every user into the folders (read and search), as an ordinary install folder does.
void LetOthersIn(const std::vector<fs::path>& folders) {
  for (const fs::path& folder : folders) {
    fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
  }
}

class FaultInjection : public ::testing::Test {
 protected:
  FaultInjection() {
    for (const fs::path& folder : {program(), host(), root_ / "neighbour"}) {
      fs::create_directory(folder);
    }
    fs::copy_file(fs::path(ML_DIST_DIR) / "ModuleLauncher", launcher());
    WriteFile(program() / "a.bbl", "module");
    WriteFile(root_ / "neighbour" / "keep.txt", "beside the host folder");
  }
  ~FaultInjection() override {
    if (mounted_) umount2(host().c_str(), MNT_DETACH);
  }

  fs::path program() const { return root_ / "program"; }
  fs::path host() const { return root_ / "host"; }
  fs::path launcher() const { return program() / "ModuleLauncher"; }
  std::string at(const std::string& name) const { return (host() / name).string(); }

  // Appends one more entry to the launcher's payload, as the distributor would.
  void AddEntry(const std::string& name, const std::string& data, bool backup = false) {
    WriteFile(scratch_ / "entry", data);
    std::vector<std::string> args = {
        "payload-tool", "add", launcher().string(), (scratch_ / "entry").string(), "--name", name};
    if (backup) args.push_back("--backup");
    std::ostringstream out, err;
    ASSERT_EQ(RunPayloadTool(args, out, err), 0) << err.str();
  }

  // A fresh tmpfs of the given size on the host folder, mounted with the flags given; false
  // where mounting is not allowed.
  bool MountScratchFileSystem(const std::string& size, unsigned long flags = 0) {
    if (!test::PrivateMounts()) return false;
    const std::string options = "size=" + size + ",mode=0755";
    if (mount("tmpfs", host().c_str(), "tmpfs", flags, options.c_str()) != 0) return false;
    mounted_ = true;
    return true;
  }

  RunResult Launch(std::function<void()> restrict = nullptr) {
    return test::RunProgram({.program = "./ModuleLauncher",
                             .args = {},
                             .folder = program(),
                             .environment = test::CleanEnvironment({"TEMP=" + host().string()}),
                             .restrict = restrict},
                            scratch_.path());
  }

  // Runs the launcher and holds it to the three promises: the error report naming the file
  // and the reason, nothing written outside the host folder, and the host folder as it
  // was (old files whole, no temporary file).
  void ExpectCleanFailure(const std::string& file, const std::string& reason,
                          std::function<void()> restrict = nullptr) {
    const Snapshot outside = Take(root_.path(), host());
    const Snapshot inside = Take(host());
    const RunResult result = Launch(restrict);
    EXPECT_EQ(result.status, 3) << result.errors;
    EXPECT_NE(result.errors.find(file), std::string::npos) << result.errors;
    EXPECT_NE(result.errors.find(reason), std::string::npos) << result.errors;
    EXPECT_EQ(Take(root_.path(), host()), outside);
    EXPECT_EQ(Take(host()), inside);
  }

  // A write failing part-way: on the installer, which an empty file stands for, and on an
  // older file with content that one more entry (extracted first, as the last appended)
  // replaces.
  void ExpectWriteFailingPartWay(const std::string& reason, std::function<void()> restrict = {}) {
    WriteFile(at("ModuleInstall.exe"), "");  // an empty installer is extracted again
    ExpectCleanFailure(at("ModuleInstall.exe"), reason, restrict);
    AddEntry("data.bin", std::string(512 * 1024, 'd'));
    WriteFile(at("data.bin"), "older data");
    ExpectCleanFailure(at("data.bin"), reason, restrict);
  }

  // A launcher whose payload holds the installer and a large entry, extracted first.
  void CarryLargeEntry() {
    fs::remove(launcher());
    fs::copy_file(ML_BARE_LAUNCHER, launcher());
    AddEntry("ModuleInstall.exe", "#!/bin/sh\nexit 0\n");
    AddEntry("big.dat", std::string(64 << 20, 'b'));
  }

  // Whether a temporary file of big.dat, other than the one named other, holds data.
  bool LargeEntryBeingWritten(const std::string& other = "") const {
    std::error_code gone;
    for (const auto& entry : fs::directory_iterator(host(), gone)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("big.dat.", 0) == 0 && name != other && entry.file_size(gone) > 0) {
        return true;
      }
    }
    return false;
  }

  // Starts the launcher and sends it signal once reached() says so, unless it ended before;
  // returns the raw wait status.
  int StopWhen(const std::function<bool()>& reached, int signal) {
    const fs::path errors = scratch_ / "errors";
    const pid_t pid =
        test::StartProgram({.program = "./ModuleLauncher",
                            .args = {},
                            .folder = program(),
                            .environment = test::CleanEnvironment({"TEMP=" + host().string()})},
                           errors);
    // Watched, not timed: should the run end before the moment, the folder is as it leaves it.
    int raw = 0;
    while (true) {
      if (waitpid(pid, &raw, WNOHANG) == pid) return raw;
      if (reached()) break;
      sched_yield();
    }
    kill(pid, signal);
    posix::RetryAfterSignal(waitpid, pid, &raw, 0);
    return raw;
  }

  TempDir root_;     // program/, host/ and neighbour/
  TempDir scratch_;  // the launcher's standard error, files for payload-tool
  bool mounted_ = false;
};

TEST_F(FaultInjection, SizeLimitReachedPartWay) {
  ExpectWriteFailingPartWay("File too large", LimitFileSize);
}

TEST_F(FaultInjection, FileSystemFullPartWay) {
  if (!MountScratchFileSystem("256k")) GTEST_SKIP() << "this machine allows no scratch mount";
  ASSERT_GT(fs::file_size(fs::path(ML_DIST_DIR) / "ModuleInstall"), 256u * 1024);
  ExpectWriteFailingPartWay("No space left on device");
}

TEST_F(FaultInjection, ReadOnlyFileSystem) {
  if (!MountScratchFileSystem("1m")) GTEST_SKIP() << "this machine allows no scratch mount";
  WriteFile(at("ModuleInstall.exe"), "");
  ASSERT_EQ(mount(nullptr, host().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
  // Found before anything is written: the message names the folder.
  ExpectCleanFailure("the host folder " + at(""), "Read-only file system");
}

// What the system answers decides the headline: a system call of the extraction fails as it
// would on a full disk, a failing disk or a file system that lacks a call. Each run ends with
// the error report whose first words say what happened and what to do, and the host folder as
// it was; where even the undo failed, the report says so, and the next start puts it right.
TEST_F(FaultInjection, EachCauseHasItsOwnHeadline) {
  struct Fault {
    std::uint32_t call;
    int err;
  };
  struct Row {
    const char* what;
    std::vector<Fault> faults;
    std::string headline;
    std::string reason;
    bool leftForTheNextStart = false;
    bool sharedHost = false;  // sticky and open to all, as /tmp
  };
  const std::string notWritten =
      "Module Launcher: The module installer could not be written into the host application's "
      "folder " +
      at("");
  const std::string noRoom = notWritten +
                             ": its disk is full, or your share of it is used up; "
                             "nothing was changed. Make room on that disk, then start "
                             "ModuleLauncher again.";
  const std::string diskError = notWritten +
                                ": the disk reported an error; nothing was "
                                "changed. Have the disk checked, then start ModuleLauncher again.";
  const std::string type = FileSystemName(host().string());
  const std::string lacks = notWritten + ": its file system" +
                            (type.empty() ? "" : " (" + type + ")") +
                            " lacks what writing it safely needs, which the details below name; "
                            "nothing was changed.";
  const Row rows[] = {
      {"no room", {{SYS_copy_file_range, ENOSPC}}, noRoom, "No space left on device"},
      {"quota used up", {{SYS_copy_file_range, EDQUOT}}, noRoom, "Disk quota exceeded"},
      {"disk error while writing", {{SYS_copy_file_range, EIO}}, diskError, "Input/output error"},
      {"turned read-only while writing",
       {{SYS_copy_file_range, EROFS}},
       diskError,
       "Read-only file system"},
      {"disk error at the flush", {{SYS_syncfs, EIO}}, diskError, "Input/output error"},
      {"a call the file system lacks", {{SYS_fsync, ENOSYS}}, lacks, "Function not implemented"},
      {.what = "no rename that keeps a taken name, no hard links, a folder others may add names to",
       .faults = {{SYS_renameat2, EINVAL}, {SYS_linkat, EPERM}},
       .headline = lacks,
       .reason = "can neither rename without replacing a taken name nor make hard links",
       .sharedHost = true},
      {.what = "disk error at the renames, and at the removals that undo them",
       .faults = {{SYS_renameat2, EIO}, {SYS_unlinkat, EIO}, {SYS_unlink, EIO}},
       .headline = notWritten + ": the disk reported an error; what was begun there will be "
                                "finished or undone at the next start. Have the disk checked, "
                                "then start ModuleLauncher again.",
       .reason = "Input/output error",
       .leftForTheNextStart = true},
  };
  if (test::InChild([] { return test::FailSystemCall(SYS_syncfs, EIO) ? 0 : 100; }) != 0) {
    GTEST_SKIP() << "this system refuses a seccomp filter";
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    fs::remove_all(host());
    fs::create_directory(host());
    if (row.sharedHost) fs::permissions(host(), fs::perms::all | fs::perms::sticky_bit);
    const auto fail = [&] {
      for (const Fault& fault : row.faults) {
        if (!test::FailSystemCall(fault.call, fault.err)) _exit(125);
      }
    };
    if (!row.leftForTheNextStart) {
      ExpectCleanFailure(row.headline, row.reason, fail);
      continue;
    }
    const RunResult result = Launch(fail);
    EXPECT_EQ(result.status, 3) << result.errors;
    EXPECT_NE(result.errors.find(row.headline), std::string::npos) << result.errors;
    EXPECT_TRUE(fs::exists(host() / kJournalName));
    const RunResult again = Launch();
    EXPECT_EQ(again.status, 0) << again.errors;
    EXPECT_EQ(ReadFile(host() / "ModuleInstall.exe"),
              ReadFile(fs::path(ML_DIST_DIR) / "ModuleInstall"));
    EXPECT_EQ(test::Listing(host()),
              (std::set<std::string>{"ModuleInstall.exe", "Modules/", "Modules/a.bbl"}));
  }
}

// A host folder on a file system that allows no program to be started: found before anything
// is written, with a headline that leads out of the loop (writing the installer again would
// not help).
TEST_F(FaultInjection, HostFolderWhereNoProgramMayStart) {
  if (!MountScratchFileSystem("4m", MS_NOEXEC)) {
    GTEST_SKIP() << "this machine allows no scratch mount";
  }
  ExpectCleanFailure("Module Launcher: The file system of " + at("") +
                         " does not allow "
                         "programs to be started, so the module installer cannot run there and no "
                         "module was installed. Ask an administrator",
                     "start programs in '" + at("") + "': its file system is mounted with noexec");
  // An installer already there changes nothing: it could not be started either.
  WriteFile(at("ModuleInstall.exe"), "#!/bin/sh\nexit 0\n");
  ExpectCleanFailure("does not allow programs to be started", "mounted with noexec");
}

TEST_F(FaultInjection, HostFolderTheUserMayNotWrite) {
  if (!CanBecomeUnprivileged()) GTEST_SKIP() << "no unprivileged user to run as";
  // Only root may write the host folder; a user who is not root gets no write permission.
  LetOthersIn({root_.path(), program(), host()});
  if (geteuid() != 0) fs::permissions(host(), fs::perms::owner_write, fs::perm_options::remove);
  ExpectCleanFailure("the host folder " + at("") + " cannot be written", "Permission denied",
                     BecomeUnprivileged);
}

TEST_F(FaultInjection, FolderInTheWay) {
  struct Row {
    const char* what;
    std::string entry;  // a second entry, extracted before the installer; "" for none
    bool backup;
    std::vector<std::string> folders;          // made in the host folder
    std::map<std::string, std::string> files;  // made in the host folder
    std::string file;                          // named in the error report
    std::string reason;
  };
  const std::string inTheWay = "a folder of that name is in the way";
  // The second entry is put in place before the installer: it stays out too.
  const Row rows[] = {
      {"folder where the target goes",
       "notes.txt",
       false,
       {"ModuleInstall.exe", "ModuleInstall.exe/in"},
       {},
       at("ModuleInstall.exe"),
       inTheWay},
      {"folder where a file in the subfolder goes",
       "sub\\notes.txt",
       false,
       {"sub", "sub/notes.txt"},
       {},
       at("sub/notes.txt"),
       inTheWay},
      {"file where the subfolder goes",
       "sub\\notes.txt",
       false,
       {},
       {{"sub", "a file"}},
       at("sub"),
       "a file of that name is in the way"},
      {"folder where the backup goes",
       "config.ini",
       true,
       {"config.ini.Form1.backup"},
       {{"config.ini", "old settings"}},
       at("config.ini.Form1.backup"),
       inTheWay},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    fs::remove_all(host());
    fs::create_directory(host());
    fs::copy_file(fs::path(ML_DIST_DIR) / "ModuleLauncher", launcher(),
                  fs::copy_options::overwrite_existing);
    if (!row.entry.empty()) AddEntry(row.entry, "new data", row.backup);
    for (const std::string& folder : row.folders) fs::create_directory(at(folder));
    for (const auto& [name, data] : row.files) WriteFile(at(name), data);
    ExpectCleanFailure(row.file, row.reason);
  }
}

TEST_F(FaultInjection, ProgramFileTheUserMayNotRead) {
  if (!CanBecomeUnprivileged()) GTEST_SKIP() << "no unprivileged user to run as";
  // Anyone may run the launcher, nobody but root may read it.
  LetOthersIn({root_.path(), program()});
  // Sticky, as a folder every user may write has to be for the launcher to trust it.
  fs::permissions(host(), fs::perms::all | fs::perms::sticky_bit);
  fs::permissions(launcher(),
                  fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec);
  ExpectCleanFailure(launcher().string(), "Permission denied", BecomeUnprivileged);
}

// The bare launcher with a small archive, cut at every length: each cut is either the
// intact shorter archive, which runs, or no archive at all, which ends with the report of a
// damaged download; never a partial or stray file.
TEST_F(FaultInjection, PayloadCutShortAtEveryByte) {
  const std::string installer = "#!/bin/sh\nexit 0\n";
  fs::remove(launcher());
  fs::copy_file(ML_BARE_LAUNCHER, launcher());
  const std::uintmax_t bare = fs::file_size(launcher());
  AddEntry("ModuleInstall.exe", installer);
  // The first entry as the full archive holds it: its record gives way to the one for both.
  const std::uintmax_t oneEntry =
      fs::file_size(launcher()) - static_cast<std::uintmax_t>(kRecordFixedSize + kChecksumSize);
  AddEntry("sub\\notes.txt", "notes");
  const std::uintmax_t full = fs::file_size(launcher());
  const Snapshot outside = Take(root_.path(), host());

  // Between the bare image and the first entry's data lie the zero bytes that align it: a
  // file cut among them is the bare image and some zeros, and carries no archive whatever
  // their number. Of those lengths, the bare image and the whole padding are run.
  const std::uintmax_t aligned = (bare + 4095) / 4096 * 4096;
  for (std::uintmax_t length = full - 1; length >= bare; --length) {
    if (length > bare && length < aligned) continue;
    SCOPED_TRACE(length);
    fs::resize_file(launcher(), length);
    fs::remove_all(host());
    fs::create_directory(host());
    const RunResult result = Launch();
    if (length == oneEntry) {
      EXPECT_EQ(result.status, 0) << result.errors;
      EXPECT_EQ(Take(host()), (Snapshot{{"ModuleInstall.exe", Summary(installer)}}));
    } else {
      EXPECT_EQ(result.status, 3) << result.errors;
      EXPECT_NE(result.errors.find("is damaged: its built-in installer cannot be read"),
                std::string::npos)
          << result.errors;
      EXPECT_EQ(Take(host()), Snapshot{});
    }
    Snapshot now = Take(root_.path(), host());
    now.erase("program/ModuleLauncher");
    Snapshot expected = outside;
    expected.erase("program/ModuleLauncher");
    EXPECT_EQ(now, expected);
    if (HasFailure()) break;
  }
}

// The temporary names a journal lists, relative to its folder: where each file or folder of
// the plan is made, and where a displaced file waits. Each record is a letter and its fields,
// each ending in a NUL byte.
std::set<std::string> TemporaryNamesIn(const std::string& journal) {
  std::set<std::string> names;
  const std::string header = "module-launcher journal 1\n";
  if (journal.compare(0, header.size(), header) != 0) return names;
  std::size_t at = header.size();
  while (at < journal.size()) {
    const char kind = journal[at++];
    // A folder made (F: where, target), one made inside it (I: where), a file written into it
    // (W: where, target), a file written beside its target (R: where, target, where when the
    // renames reach it, backup, aside); any other letter ends the plan.
    const int fields = kind == 'R' ? 5 : kind == 'F' || kind == 'W' ? 2 : kind == 'I' ? 1 : 0;
    if (fields == 0) break;
    for (int i = 0; i < fields; ++i) {
      const std::size_t end = journal.find('\0', at);
      if (end == std::string::npos) return names;
      if ((i == 0 || i == 2 || i == 4) && end > at) names.insert(journal.substr(at, end - at));
      at = end + 1;
    }
  }
  return names;
}

// The launcher killed (SIGKILL) while it writes a payload with one large entry, at moments
// found by watching the host folder, then started again. Killed, the folder holds the files as
// they were or as a whole run leaves them, besides the journal and names it lists; once the
// journal holds its mark the renames may have begun, and each name holds its old file, its new
// one or a name the journal lists. Started again, the folder is exactly as a whole run leaves
// it: no temporary name, no journal, the user's files named like ours kept. Whatever moment
// the kill meets, the verdict is the same.
TEST_F(FaultInjection, KilledWhileExtractingThenStartedAgain) {
  CarryLargeEntry();
  AddEntry("notes.txt", "new notes", true);
  AddEntry("sub\\small.txt", "new small");
  AddEntry("made\\inside.txt", "inside");
  const std::string usersTemporary = "big.dat.0123456789abcdef.tmp";
  const auto prepare = [&] {
    fs::remove_all(host());
    fs::create_directories(host() / "sub");
    WriteFile(host() / "notes.txt", "old notes");
    WriteFile(host() / "sub" / "small.txt", "old small");
    WriteFile(host() / usersTemporary, "the user's");
    WriteFile(host() / "x.Form1.backup", "the user's too");
  };
  prepare();
  const Snapshot before = Take(host());
  RunResult result = Launch();
  ASSERT_EQ(result.status, 0) << result.errors;
  const Snapshot after = Take(host());
  ASSERT_EQ(after.at("big.dat"), Summary(std::string(64 << 20, 'b')));
  ASSERT_EQ(after.at("notes.txt.Form1.backup"), Summary("old notes"));
  ASSERT_EQ(after.at(usersTemporary), Summary("the user's"));
  ASSERT_EQ(after.at("x.Form1.backup"), Summary("the user's too"));

  const fs::path journal = host() / kJournalName;
  const auto journalBytes = [&] {
    std::error_code gone;
    return fs::exists(journal, gone) ? ReadFile(journal) : std::string();
  };
  struct Moment {
    const char* what;
    std::function<bool()> reached;
  };
  const Moment moments[] = {
      {"the journal appears", [&] { return fs::exists(journal); }},
      {"the large entry is being written", [&] { return LargeEntryBeingWritten(usersTemporary); }},
      // The plan ends in its own letter; the mark is the one byte after it.
      {"the journal holds the mark",
       [&] {
         const std::string bytes = journalBytes();
         return !bytes.empty() && bytes.back() == 'M';
       }},
  };
  for (const Moment& moment : moments) {
    SCOPED_TRACE(moment.what);
    prepare();
    StopWhen(moment.reached, SIGKILL);

    const std::string bytes = journalBytes();
    const bool marked = !bytes.empty() && bytes.back() == 'M';
    const std::set<std::string> temporary = TemporaryNamesIn(bytes);
    Snapshot now = Take(host());
    // The lock's file stays, naming the holder that was killed.
    now.erase(kLockFileName);
    now.erase(kJournalName);
    // Exactly expected, besides temporary names the journal lists.
    const auto asWithTemporaryNames = [&](const Snapshot& expected) {
      for (const auto& [name, contents] : expected) {
        if (!now.count(name) || now.at(name) != contents) return false;
      }
      for (const auto& entry : now) {
        if (!expected.count(entry.first) && !temporary.count(entry.first)) return false;
      }
      return true;
    };
    if (!marked) {
      EXPECT_TRUE(asWithTemporaryNames(before) || asWithTemporaryNames(after));
    } else {
      for (const auto& [name, contents] : now) {
        const bool known = (before.count(name) && before.at(name) == contents) ||
                           (after.count(name) && after.at(name) == contents);
        EXPECT_TRUE(known || temporary.count(name)) << name;
      }
    }

    // The start that finishes or undoes the run lets its lock go like any other.
    result = Launch();
    EXPECT_EQ(result.status, 0) << result.errors;
    EXPECT_EQ(Take(host()), after);
    if (HasFailure()) break;
  }
}

// A journal of another user's in the host folder, as anyone may leave in /tmp, is never read
// and nothing it names is touched: a start that finds the installer in place goes on, one that
// must write it stops with the report naming the file and its owner.
TEST_F(FaultInjection, AnotherUsersJournalIsNeverRead) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to give the journal to another user";
  const std::string nul(1, '\0');
  const std::string staged = "ModuleInstall.exe.0123456789abcdef.tmp";
  struct Row {
    const char* what;
    bool installerThere;
    int status;
  };
  const Row rows[] = {
      {"nothing to write", true, 0},
      {"the installer to write", false, 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    fs::remove_all(host());
    fs::create_directory(host());
    // Sticky, as /tmp: others may add names to it.
    fs::permissions(host(), fs::perms::all | fs::perms::sticky_bit);
    if (row.installerThere) {
      fs::copy_file(fs::path(ML_DIST_DIR) / "ModuleInstall", host() / "ModuleInstall.exe");
    }
    WriteFile(host() / staged, "the other user's");
    WriteFile(host() / kJournalName, "module-launcher journal 1\nR" + staged + nul +
                                         "ModuleInstall.exe" + nul + staged + nul + nul + nul +
                                         "E");
    ASSERT_EQ(chown((host() / staged).c_str(), 65534, 65534), 0);
    ASSERT_EQ(chown((host() / kJournalName).c_str(), 65534, 65534), 0);
    const Snapshot before = Take(host());
    const RunResult result = Launch();
    EXPECT_EQ(result.status, row.status) << result.errors;
    Snapshot now = Take(host());
    now.erase("Modules");
    now.erase("Modules/a.bbl");
    EXPECT_EQ(now, before);
    if (row.status == 3) {
      EXPECT_NE(result.errors.find("because the file " + at(kJournalName) +
                                   " there, owned by user 65534"),
                std::string::npos)
          << result.errors;
    }
  }
}

// SIGTERM (as SIGINT and SIGHUP) while the launcher writes a large entry: the run is undone
// and the lock let go before the program ends as the signal asks, so the folder is as it was.
TEST_F(FaultInjection, EndedBySignalWhileExtractingLeavesNothingBehind) {
  CarryLargeEntry();
  WriteFile(at("keep.txt"), "the user's");
  const Snapshot before = Take(host());
  const int raw = StopWhen([&] { return LargeEntryBeingWritten(); }, SIGTERM);
  EXPECT_TRUE(WIFSIGNALED(raw) && WTERMSIG(raw) == SIGTERM) << raw;
  EXPECT_EQ(Take(host()), before);
}

}  // namespace
}  // namespace ml
