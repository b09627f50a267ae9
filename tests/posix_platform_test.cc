// The POSIX adapters against the real system.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "platform/appending_file.h"
#include "platform/background_work.h"
#include "platform/command_line.h"
#include "platform/elevation.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/platform.h"
#include "platform/posix/descriptor.h"
#include "platform/standard_streams.h"
#include "tests/posix_test_util.h"
#include "tests/test_util.h"

namespace ml {
namespace {

// A program ended by signal N comes back as 128 + N, the way a shell reports it. So `kill -TERM
// $$`, where the shell kills itself, gives 128 + 15 = 143, and exit 255 is the largest plain
// status.
TEST(PosixProcessRunner, ExitCodesAndSignalsComeBack) {
  struct Row {
    std::string script;
    std::int32_t expected;
  };
  const Row rows[] = {
      {"exit 0", 0},
      {"exit 7", 7},
      {"exit 255", 255},
      {"kill -TERM $$", 128 + 15},
      {"kill -KILL $$", 128 + 9},
  };
  // One runner serves every row, so a run must leave nothing behind that changes the next run.
  std::unique_ptr<ProcessRunner> runner = SystemProcessRunner();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.script);
    EXPECT_EQ(runner->RunAndWait(QuoteProgram("/bin/sh") + " -c " + QuoteArgument(row.script)),
              row.expected);
  }
}

// Its body is never meant to run; installing it makes the signal caught, not ignored, in the test
// process.
void NoteSignal(int) {}

// The launcher ignores SIGXFSZ and may have inherited other ignored signals, or catch some: the
// installer it starts gets the default for each, and none is ignored or blocked in it.
TEST(PosixProcessRunner, StartedProgramGetsTheDefaultForEverySignal) {
  // Each row sets a disposition here before the program starts, and the started shell checks that
  // none of it reached it.
  struct Row {
    const char* what;
    int signal;
    void (*handler)(int);
  };
  const Row rows[] = {
      {"ignored here", SIGXFSZ, SIG_IGN},
      {"ignored here, a real-time signal", SIGRTMIN + 3, SIG_IGN},
      {"caught here", SIGUSR1, NoteSignal},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // The previous disposition is kept and put back at the end of the row, so later rows and tests
    // do not inherit this one.
    const auto previous = signal(row.signal, row.handler);
    // Shell arithmetic that takes a hex mask line from the shell's own /proc/self/status and
    // extracts bit signal - 1. SIGUSR1 is 10, so bit 9. FIELD is a placeholder replaced by the
    // line's name.
    const std::string mask = "$(( 0x$(sed -n 's/^FIELD:[[:space:]]*//p' /proc/self/status) >> (" +
                             std::to_string(row.signal) + " - 1) & 1 ))";
    // Replaces the first FIELD with the given name; 5 is the length of "FIELD".
    const auto field = [&](const char* name) {
      std::string script = mask;
      script.replace(script.find("FIELD"), 5, name);
      return script;
    };
    // The shell's exit status packs the three bits: 1 if ignored, 2 if caught, 4 if blocked. Only
    // 0 means default and unblocked; an inherited SIG_IGN would give 1.
    const std::string script = "exit $(( " + field("SigIgn") + " + 2 * " + field("SigCgt") +
                               " + 4 * " + field("SigBlk") + " ))";
    EXPECT_EQ(
        SystemProcessRunner()->RunAndWait(QuoteProgram("/bin/sh") + " -c " + QuoteArgument(script)),
        0);
    // A second proof: the shell kills itself with that signal and must die by it (128 + signal).
    // Had the ignore been inherited, the kill would do nothing and the shell would exit 0.
    EXPECT_EQ(SystemProcessRunner()->RunAndWait(
                  QuoteProgram("/bin/sh") + " -c " +
                  QuoteArgument("kill -" + std::to_string(row.signal) + " $$")),
              128 + row.signal);
    signal(row.signal, previous);
  }
}

// The folder and file names both contain spaces, so QuoteProgram must keep the whole path as one
// program. The script's exit 4 shows that the file itself ran.
TEST(PosixProcessRunner, ProgramPathWithSpacesRuns) {
  test::TempDir dir;
  const auto program = dir / "host folder" / "Module Install.exe";
  std::filesystem::create_directory(program.parent_path());
  test::WriteFile(program, "#!/bin/sh\nexit 4\n");
  // Replaces the permission bits with rwx for the owner, so the script can run.
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  EXPECT_EQ(SystemProcessRunner()->RunAndWait(QuoteProgram(program.string()) + " x"), 4);
}

// A program that cannot start is a thrown Failure, not an exit code: "start '<path>': " followed
// by the system's text for the error.
TEST(PosixProcessRunner, ProgramThatCannotStartIsAFailureNamingIt) {
  test::TempDir dir;
  const std::string missing = (dir / "ModuleInstall.exe").string();
  try {
    SystemProcessRunner()->RunAndWait(QuoteProgram(missing) + " arg");
    // Reached only if RunAndWait returned instead of throwing.
    FAIL() << "no failure";
  } catch (const Failure& e) {
    EXPECT_EQ(std::string(e.what()), "start '" + missing + "': No such file or directory");
  }
}

// The caller's TMPDIR is saved and put back at the end; if it was unset before, it stays unset
// after the unsetenv below.
TEST(PosixEnvironment, TemporaryFolderFallsBackToTmpdirThenTmp) {
  std::unique_ptr<Environment> environment = SystemEnvironment();
  const char* saved = std::getenv("TMPDIR");
  const std::string savedValue = saved ? saved : "";
  setenv("TMPDIR", "/var/scratch", 1);
  EXPECT_EQ(environment->SystemTempFolder(), "/var/scratch");
  unsetenv("TMPDIR");
  EXPECT_EQ(environment->SystemTempFolder(), "/tmp");
  if (saved) setenv("TMPDIR", savedValue.c_str(), 1);
}

// StatusOf follows links: a link reports its target's kind and size, while a broken link, or a
// path below a regular file, reports kNothing. The program's size of 10 is the byte count of
// "#!/bin/sh\n"; folders report size 0.
TEST(PosixFiles, StatusFollowsLinks) {
  test::TempDir dir;
  test::WriteFile(dir / "empty", "");
  test::WriteFile(dir / "five", "12345");
  test::WriteFile(dir / "program", "#!/bin/sh\n");
  // perm_options::add keeps the existing bits and only adds owner execute.
  std::filesystem::permissions(dir / "program", std::filesystem::perms::owner_exec,
                               std::filesystem::perm_options::add);
  std::filesystem::create_directory(dir / "folder");
  std::filesystem::create_symlink("five", dir / "link to file");
  std::filesystem::create_symlink("folder", dir / "link to folder");
  std::filesystem::create_symlink("missing", dir / "broken link");
  // A named pipe is neither a regular file nor a folder, so it is the row for kOther.
  ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);
  struct Row {
    std::string name;
    FileKind kind;
    std::int64_t size;
    bool executable;
  };
  const Row rows[] = {
      {"missing", FileKind::kNothing, 0, false},
      {"empty", FileKind::kRegular, 0, false},
      {"five", FileKind::kRegular, 5, false},
      {"program", FileKind::kRegular, 10, true},
      {"folder", FileKind::kFolder, 0, false},
      {"link to file", FileKind::kRegular, 5, false},
      {"link to folder", FileKind::kFolder, 0, false},
      {"broken link", FileKind::kNothing, 0, false},
      {"pipe", FileKind::kOther, 0, false},
      {"five/below", FileKind::kNothing, 0, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const FileStatus status = StatusOf((dir / row.name).string());
    EXPECT_EQ(status.kind, row.kind);
    EXPECT_EQ(status.size, row.size);
    EXPECT_EQ(status.executable, row.executable);
  }
}

// The system answers a read of a removed folder with ENOENT: the listing ends there, with the
// names read before, as the C library's readdir ends it.
TEST(PosixFiles, AFolderRemovedWhileListedEndsItsListing) {
  test::TempDir dir;
  const std::filesystem::path folder = dir / "modules";
  std::filesystem::create_directory(folder);
  constexpr int kFiles = 400;  // more than one read of the folder takes
  for (int i = 0; i < kFiles; ++i) test::WriteFile(folder / ("module-" + std::to_string(i)), "");
  int seen = 0;
  // The first callback removes the whole folder. ForEachFileName must still report success rather
  // than a failure.
  EXPECT_TRUE(ForEachFileName(folder.string(), [&](std::string_view) {
    if (seen++ == 0) std::filesystem::remove_all(folder);
  }));
  // At least the first name arrived, but fewer than all 400, so the listing really ended early.
  EXPECT_GT(seen, 0);
  EXPECT_LT(seen, kFiles);
}

// A row with an empty reason must end with a folder at the path. Any other row must throw "create
// folder '<path>': reason". "link" names a folder through a link and is accepted as the last name,
// but "link/new" would go through the link and is refused.
TEST(PosixFiles, ProvideFolderTakesAFolderThatIsThereAndNamesWhatStandsInTheWay) {
  test::TempDir dir;
  test::WriteFile(dir / "file", "x");
  std::filesystem::create_directory(dir / "there");
  std::filesystem::create_directory_symlink(dir / "there", dir / "link");
  struct Row {
    std::string name;
    std::string reason;  // empty when the folder is made or already there
  };
  const Row rows[] = {
      {"new", ""},
      {"there", ""},
      {"file", "File exists"},
      {"missing/new", "No such file or directory"},
      {"link", ""},
      {"link/new", "a link is on the way, and links are not followed here"},
  };
  // Every name in the rows is relative to this one DestinationFolder.
  DestinationFolder folder(dir.str());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = (dir / row.name).string();
    try {
      folder.ProvideFolder(row.name);
      // Fails when the row expected a refusal but ProvideFolder returned.
      EXPECT_EQ(row.reason, "");
      EXPECT_TRUE(std::filesystem::is_directory(path));
    } catch (const Failure& e) {
      EXPECT_EQ(std::string(e.what()), "create folder '" + path + "': " + row.reason);
    }
  }
}

// Where the file system lacks the flag that keeps a rename from replacing (a filter refuses
// it here), a file or a folder still takes only a free name, and what holds a taken one is
// left as it was.
TEST(PosixFiles, RenameWithoutReplacingWhereTheFileSystemLacksTheFlag) {
  namespace fs = std::filesystem;
  test::TempDir dir;
  struct Row {
    const char* from;
    const char* to;
    bool renamed;
  };
  // Each row's index i is its bit in the result. The last row moves a folder onto an existing
  // file, which must be refused as well.
  const Row rows[] = {
      {"file", "free", true},           {"file2", "taken file", false},
      {"folder", "free2", true},        {"folder2", "taken folder", false},
      {"folder3", "taken file", false},
  };
  for (const char* name : {"file", "file2", "taken file"}) test::WriteFile(dir / name, name);
  for (const char* name : {"folder", "folder2", "folder3"}) {
    fs::create_directory(dir / name);
    test::WriteFile(dir / name / "inside", name);
  }
  fs::create_directory(dir / "taken folder");
  // The refusals are installed inside InChild, keeping them out of the test process; the lambda's
  // int comes back as renamed.
  const int renamed = test::InChild([&] {
    // renameat2 with RENAME_NOREPLACE now fails with EINVAL. 100 marks that the filter could not
    // be installed: five rows use only bits 0 to 4, at most 31, so a result never equals it.
    if (!test::FailSystemCall(SYS_renameat2, EINVAL, RENAME_NOREPLACE)) return 100;
    int done = 0;
    for (std::size_t i = 0; i < std::size(rows); ++i) {
      try {
        RenameWithoutReplacing((dir / rows[i].from).string(), (dir / rows[i].to).string());
        // Sets bit i for each rename that went through; a Failure leaves the bit clear.
        done |= 1 << i;
      } catch (const Failure&) {
      }
    }
    return done;
  });
  if (renamed == 100) GTEST_SKIP() << "this system refuses a seccomp filter";
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(std::string(row.from) + " to " + row.to);
    EXPECT_EQ((renamed >> i & 1) != 0, row.renamed);
    // Every file holds its own original name, and every folder holds it in "inside". The content
    // is found at the new name after a rename and at the old name after a refusal.
    const fs::path moved = dir / (row.renamed ? row.to : row.from);
    // rfind with position 0 tests whether the name starts with "folder".
    const bool folder = std::string(row.from).rfind("folder", 0) == 0;
    EXPECT_EQ(test::ReadFile(folder ? moved / "inside" : moved), row.from);
    EXPECT_EQ(fs::exists(dir / row.from), !row.renamed);
  }
  // The targets that were taken still hold what they held before.
  EXPECT_EQ(test::ReadFile(dir / "taken file"), "taken file");
  EXPECT_TRUE(fs::is_empty(dir / "taken folder"));
}

// Where the file system has neither the flag nor hard links (FAT, also through FUSE; a filter
// refuses both here), a file takes a free name by a plain rename after a look, but only in a
// folder where nobody else may add a name meanwhile; elsewhere the rename is refused as what
// the file system lacks, and nothing is renamed.
TEST(PosixFiles, RenameWithoutReplacingWhereTheFileSystemLacksTheFlagAndLinks) {
  namespace fs = std::filesystem;
  test::TempDir dir;
  struct Row {
    const char* folder;
    const char* from;
    const char* to;
    bool renamed;
  };
  // Three rows use bits 0 to 2 for a rename and bits 4 to 6 for a wrong cause. 100 is bits 2, 5
  // and 6, and row 2 cannot both rename and throw, so the sentinel stays apart from any result.
  const Row rows[] = {
      {"ours", "file", "free", true},
      {"ours", "file2", "taken", false},
      {"shared", "file", "free", false},
  };
  for (const char* folder : {"ours", "shared"}) {
    fs::create_directory(dir / folder);
    for (const char* name : {"file", "file2", "taken"}) test::WriteFile(dir / folder / name, name);
  }
  // Only the owner may add names to "ours". "shared" is writable by all with the sticky bit, so
  // anyone may add a name between the look and the rename.
  fs::permissions(dir / "ours", fs::perms::owner_all);
  fs::permissions(dir / "shared", fs::perms::all | fs::perms::sticky_bit);  // as /tmp
  const int outcome = test::InChild([&] {
    // Both the no-replace rename and hard links are refused, leaving only a look followed by a
    // plain rename.
    if (!test::FailSystemCall(SYS_renameat2, EINVAL, RENAME_NOREPLACE) ||
        !test::FailSystemCall(SYS_linkat, EPERM)) {
      return 100;
    }
    int done = 0;
    for (std::size_t i = 0; i < std::size(rows); ++i) {
      const fs::path folder = dir / rows[i].folder;
      try {
        RenameWithoutReplacing((folder / rows[i].from).string(), (folder / rows[i].to).string());
        done |= 1 << i;
      } catch (const Failure& failure) {
        // A shared-folder row must fail with kFileSystemLacks; a failure in "ours" (the taken
        // name) must carry another cause. A mismatch sets bit i + 4.
        const bool lacks = failure.cause() == Cause::kFileSystemLacks;
        if (lacks != (std::string(rows[i].folder) == "shared")) done |= 1 << (i + 4);
      }
    }
    return done;
  });
  if (outcome == 100) GTEST_SKIP() << "this system refuses a seccomp filter";
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(std::string(row.folder) + ": " + row.from + " to " + row.to);
    EXPECT_EQ((outcome >> i & 1) != 0, row.renamed);
    // Bit i + 4 set means the Failure's cause was the wrong one for its folder.
    EXPECT_EQ(outcome >> (i + 4) & 1, 0) << "the cause told";
    const fs::path folder = dir / row.folder;
    EXPECT_EQ(test::ReadFile(folder / (row.renamed ? row.to : row.from)), row.from);
    EXPECT_EQ(fs::exists(folder / row.from), !row.renamed);
  }
  // The taken name in "ours" keeps its content, so the look did stop the rename.
  EXPECT_EQ(test::ReadFile(dir / "ours" / "taken"), "taken");
}

// A flush begun ahead reports its failure when it is waited for, naming the folder (the
// system tells of a failed write to the disk only once), and leaves no child behind.
TEST(PosixFiles, AFlushAheadReportsItsFailure) {
  test::TempDir dir;
  // One pass where the flush ends well and one where syncfs fails.
  for (const bool failing : {false, true}) {
    SCOPED_TRACE(failing ? "the flush fails" : "the flush ends well");
    const int status = test::InChild([&] {
      // syncfs now fails with EIO; 100 is again the marker for a filter that could not be
      // installed.
      if (failing && !test::FailSystemCall(SYS_syncfs, EIO)) return 100;
      std::string message;
      try {
        DestinationFolder folder(dir.str());
        // The list {""} names the given folder itself. A BeginAhead that returns false exits with
        // 1, a status distinct from a wrong message.
        FileSystemFlush flush(folder, {""});
        if (!flush.BeginAhead()) return 1;
        flush.Flush("the files written into");
      } catch (const Failure& failure) {
        message = failure.what();
      }
      // waitpid(-1, ..., WNOHANG) fails with ECHILD only when this process has no child at all.
      // Anything else means a child is still running or is left unreaped.
      const bool childLeft = waitpid(-1, nullptr, WNOHANG) != -1 || errno != ECHILD;
      const std::string expected =
          failing ? "flush the files written into '" + dir.str() + "': Input/output error" : "";
      // On success the message must stay empty; on failure it must read "flush <text> '<folder>':
      // Input/output error".
      return message == expected && !childLeft ? 0 : 2;
    });
    if (status == 100) GTEST_SKIP() << "this system refuses a seccomp filter";
    EXPECT_EQ(status, 0);
  }
}

// F_GETFD fails on a descriptor number that is not open.
bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST(PosixDescriptor, ClosesOnceWhenItGoesAndKeepsErrno) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  {
    posix::Descriptor reading(ends[0]);
    // The move leaves the source empty, so its destructor must not close ends[0].
    posix::Descriptor moved(std::move(reading));
    EXPECT_FALSE(reading.valid());
    EXPECT_TRUE(IsOpen(ends[0])) << "handed on, not closed";
    // errno is set just before both owners are destroyed. The close they do at scope end must not
    // overwrite it.
    errno = ENOSPC;
  }
  EXPECT_EQ(errno, ENOSPC) << "a failure's errno outlives the owners going";
  EXPECT_FALSE(IsOpen(ends[0]));
  posix::Descriptor writing(ends[1]);
  // release hands back the number and empties the object. Close on an empty object returns 0 and
  // closes nothing, as the next check shows.
  EXPECT_EQ(writing.release(), ends[1]);
  EXPECT_EQ(writing.Close(), 0);
  EXPECT_TRUE(IsOpen(ends[1])) << "released";
  // Move assignment makes a new owner of ends[1], and its Close really closes it.
  writing = posix::Descriptor(ends[1]);
  EXPECT_EQ(writing.Close(), 0);
  EXPECT_FALSE(IsOpen(ends[1]));
}

// RetryAfterSignal calls again only while a call fails with EINTR; any other failure comes back at
// once, with its errno. For example, EINTR then EAGAIN takes 2 calls and returns -1 with errno
// EAGAIN.
TEST(PosixDescriptor, RetriesOnlyACallASignalCut) {
  struct Row {
    const char* what;
    std::vector<int> errors;  // of the calls before the last, which returns 5 or fails
    int lastError;            // 0: the last call returns 5
    int returned;
  };
  const Row rows[] = {
      {"at once", {}, 0, 5},
      {"after two signals", {EINTR, EINTR}, 0, 5},
      {"a failure", {}, EIO, -1},
      {"a failure after a signal", {EINTR}, EAGAIN, -1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::size_t calls = 0;
    // Each call before the last fails with the next listed errno. The last call fails with
    // lastError, or, when lastError is 0, returns the value it was given.
    const auto call = [&](int value) {
      const bool last = calls == row.errors.size();
      errno = last ? row.lastError : row.errors[calls];
      ++calls;
      return last && row.lastError == 0 ? value : -1;
    };
    // The 5 is passed through to call, so a result of 5 shows the arguments were forwarded.
    const int returned = posix::RetryAfterSignal(call, 5);
    // errno is read at once, before the EXPECT macros can change it.
    const int err = errno;
    EXPECT_EQ(returned, row.returned);
    // Exactly one call beyond the listed EINTRs: nothing is retried after a success or after
    // another error.
    EXPECT_EQ(calls, row.errors.size() + 1);
    if (row.returned < 0) {
      EXPECT_EQ(err, row.lastError);
    }
  }
}

// The folders a flush opens are found below the folder it is given, as its changes are: a link
// in place of one is refused, and the folder itself is the one opened, whatever has its name.
TEST(PosixFiles, AFlushOpensItsFoldersBelowTheFolderGiven) {
  namespace fs = std::filesystem;
  test::TempDir dir;
  fs::create_directory(dir / "host");
  fs::create_directory(dir / "host" / "sub");
  fs::create_directory(dir / "outside");
  fs::create_directory_symlink(dir / "outside", dir / "host" / "link");
  DestinationFolder folder((dir / "host").string());
  try {
    // Constructing the flush is enough to throw: the link is refused while the folders are opened.
    FileSystemFlush(folder, {"", "link"});
    ADD_FAILURE() << "a link was gone through";
  } catch (const Failure& failure) {
    EXPECT_EQ(failure.details(), "open '" + (dir / "host" / "link").string() +
                                     "': a link is on the way, and links are not followed here");
  }
  // Nothing exists at the old path of host any longer, so a flush that went by path could not find
  // "sub".
  fs::rename(dir / "host", dir / "moved");
  FileSystemFlush(folder, {"", "sub"}).Flush("the names in");
}

// Every descriptor opened on the way to a refusal is closed with it.
TEST(PosixFiles, ARefusalLeavesNoDescriptorOpen) {
  namespace fs = std::filesystem;
  test::TempDir dir;
  fs::create_directory(dir / "folder");
  test::WriteFile(dir / "two names", "x");
  // The second name gives the file a link count of 2. The rows below expect the log and the own
  // file to refuse a file with that count.
  fs::create_hard_link(dir / "two names", dir / "second name");
  // Counts the entries in /proc/self/fd. The listing's own descriptor is counted in both counts,
  // so they still compare equal.
  const auto openDescriptors = [] {
    return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
  };
  struct Row {
    const char* what;
    std::function<void()> refused;
  };
  const Row rows[] = {
      {"a flush over a missing folder after one opened",
       [&] {
         // The folder and "" open before "missing" fails, so the first opened descriptor must be
         // closed by the refusal.
         DestinationFolder folder(dir.str());
         FileSystemFlush(folder, {"", "missing"});
       }},
      {"a folder read as a file", [&] { InputFile((dir / "folder").string()); }},
      {"a log with two names", [&] { AppendingFile((dir / "two names").string()); }},
      {"an own file with two names", [&] { DestinationFolder(dir.str()).OpenOwn("two names"); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const auto before = openDescriptors();
    EXPECT_THROW(row.refused(), Failure);
    EXPECT_EQ(openDescriptors(), before);
  }
}

TEST(PosixFiles, StandardOutputTakesTheWholeTextOrSaysItCannot) {
  test::TempDir dir;
  // A duplicate of the real standard output, used to put it back at the end.
  posix::Descriptor saved(dup(STDOUT_FILENO));
  posix::Descriptor file(open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
  ASSERT_TRUE(file.valid());
  // The file becomes descriptor 1, and its own descriptor is closed, so only standard output
  // refers to it.
  dup2(file.get(), STDOUT_FILENO);
  file.Close();
  // 100000 bytes must all arrive; ReadFile compares every byte.
  const std::string text(100000, 'x');
  const bool written = WriteStandardOutput(text);
  // As when the program was started without standard output.
  posix::Descriptor(STDOUT_FILENO).Close();
  const bool writtenWithoutOutput = WriteStandardOutput("y");
  // Standard output is put back before the expectations, so gtest's messages go where they went
  // before.
  dup2(saved.get(), STDOUT_FILENO);
  saved.Close();
  EXPECT_TRUE(written);
  EXPECT_FALSE(writtenWithoutOutput);
  EXPECT_EQ(test::ReadFile(dir / "out"), text);
}

TEST(PosixIdentity, TheRunningFileItsFolderAndItsName) {
  const SelfIdentity self = CurrentIdentity();
  // executablePath is compared with the target of /proc/self/exe, and baseName is the test
  // binary's name without its folder.
  EXPECT_EQ(self.executablePath, std::filesystem::read_symlink("/proc/self/exe").string());
  EXPECT_EQ(self.folder, std::filesystem::path(self.executablePath).parent_path().string());
  EXPECT_EQ(self.baseName, "ml_tests");
  EXPECT_EQ(self.productName, ML_PRODUCT_NAME);
}

// The host folder's probe answers from the folder's permissions and leaves the folder as it
// was: a probe file would change its time stamps on every start.
TEST(PosixElevation, FolderProbeLeavesTheFolderUntouched) {
  namespace fs = std::filesystem;
  test::TempDir dir;
  test::WriteFile(dir / "a-file", "x");
  test::WriteFile(dir / "a-program", "x");
  fs::permissions(dir / "a-program", fs::perms::owner_all);
  fs::create_directory(dir / "read-only");
  fs::permissions(dir / "read-only", fs::perms::owner_read | fs::perms::owner_exec);
  struct Row {
    std::string folder;
    FolderAccess expected;
  };
  // A regular file, with or without a trailing slash, an executable file, and the empty path all
  // count as kMissing.
  const Row rows[] = {
      {dir.str(), FolderAccess::kWritable},
      {dir.str() + "/missing", FolderAccess::kMissing},
      {dir.str() + "/a-file", FolderAccess::kMissing},
      {dir.str() + "/a-file/", FolderAccess::kMissing},
      // what root may write and run is still no folder
      {dir.str() + "/a-program", FolderAccess::kMissing},
      {"", FolderAccess::kMissing},
      // root may write whatever the mode bits say
      {dir.str() + "/read-only", geteuid() == 0 ? FolderAccess::kWritable : FolderAccess::kDenied},
  };
  const std::unique_ptr<Elevation> elevation = SystemElevation();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.folder);
    struct stat before;
    // The temp folder's modification time is compared to the nanosecond around each probe. Making
    // or removing a file in it would change that time.
    ASSERT_EQ(stat(dir.str().c_str(), &before), 0);
    const FolderProbe probe =
        elevation->ProbeFolder(row.folder, [] { return std::vector<std::string>(); });
    EXPECT_EQ(probe.access, row.expected) << probe.details;
    struct stat after;
    ASSERT_EQ(stat(dir.str().c_str(), &after), 0);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  }
}

// The work's text or its failure comes back; work whose process dies is done again.
TEST(PosixBackgroundWork, ResultFailureAndAWorkerThatDies) {
  // Result returns the text the work returned.
  BackgroundWork returns([] { return std::string("made beside"); });
  EXPECT_EQ(returns.Result(), "made beside");

  // A Failure thrown by the work comes back from Result with the same message.
  BackgroundWork throws([]() -> std::string { throw Failure("read 'x': Input/output error"); });
  try {
    throws.Result();
    ADD_FAILURE() << "no failure";
  } catch (const Failure& failure) {
    EXPECT_STREQ(failure.what(), "read 'x': Input/output error");
  }

  const pid_t parent = getpid();
  // The work kills itself when it runs in any process but this one. Result still returns "done by
  // the parent", which shows the work was run again here after its process died.
  BackgroundWork dies([parent] {
    if (getpid() != parent) raise(SIGKILL);
    return std::string("done by the parent");
  });
  EXPECT_EQ(dies.Result(), "done by the parent");
}

}  // namespace
}  // namespace ml
