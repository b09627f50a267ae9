// The journalled extraction stopped at every step it tells of: by a failure (the run undoes
// itself), by the end of the process (the next start finishes or undoes it from the journal),
// and by a request to end the program. The folder is always exactly as before or exactly as
// after, with no temporary name left, and files whose names look like ours are kept.
#include "extraction/staged_files.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <vector>

#include "extraction/extract_files.h"
#include "platform/error.h"
#include "platform/stop_request.h"
#include "tests/archive_builder.h"
#include "tests/posix_test_util.h"
#include "tests/test_util.h"

namespace ml {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// Every file and folder below root: relative path to contents ("/" for a folder, "->" and
// where it leads for a link, "|" for anything else).
using Snapshot = std::map<std::string, std::string>;

Snapshot Take(const fs::path& root) {
  Snapshot snapshot;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string relative = fs::relative(entry.path(), root).string();
    snapshot[relative] = entry.is_symlink()        ? "->" + fs::read_symlink(entry).string()
                         : entry.is_directory()    ? "/"
                         : entry.is_regular_file() ? ReadFile(entry.path())
                                                   : "|";
  }
  return snapshot;
}

// Calls stop at the n-th step the extraction tells of (counting from 1); counts them all.
class StopAt : public ExtractionSteps {
 public:
  StopAt(int n, std::function<void()> stop) : n_(n), stop_(std::move(stop)) {}
  int count() const { return count_; }

  void PlanWritten() override { Step(); }
  void EntryStaged(const std::string&, const std::string&) override { Step(); }
  void DataFlushed() override { Step(); }
  void MarkWritten() override { Step(); }
  void Renaming(const std::string&, const std::string&) override { Step(); }
  void Placed(const std::string&, const std::optional<std::string>&) override { Step(); }

 private:
  void Step() {
    if (++count_ == n_) stop_();
  }
  int n_;
  std::function<void()> stop_;
  int count_ = 0;
};

class StagedFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string file = test::Image();
    // Walked last appended first.
    test::AppendEntry(file, "fresh", 0, "fresh");
    test::AppendEntry(file, "new\\b\\c", 0, "new c");
    test::AppendEntry(file, "new\\a", 0, "new a");
    test::AppendEntry(file, "sub/in", 0, "new in");
    test::AppendEntry(file, "first", 0, "new first");
    test::AppendEntry(file, "target", 1, "new target");
    test::AppendEntry(file, "same", 1, "same");
    WriteFile(program(), file);
  }

  // The folder before a run: old files, a file already holding its entry's data, and user
  // files named as the extraction's temporary files are.
  void Prepare() {
    fs::remove_all(dest());
    fs::create_directories(dest() / "sub");
    fs::create_directories(dest() / "keep.0123456789abcdef.tmp");
    WriteFile(dest() / "first", "old first");
    WriteFile(dest() / "target", "old target");
    WriteFile(dest() / "target.Form1.backup", "older target");
    WriteFile(dest() / "same", "same");
    WriteFile(dest() / "same.Form1.backup", "the user's original");
    WriteFile(dest() / "sub" / "in", "old in");
    WriteFile(dest() / "user.fedcba9876543210.tmp", "the user's");
    chmod((dest() / "first").c_str(), 0600);
  }

  Snapshot After() {
    Prepare();
    ExtractFiles(program().string(), dest().string());
    return Take(dest());
  }

  fs::path program() const { return programDir_ / "ModuleLauncher"; }
  fs::path dest() const { return outer_ / "host"; }

  bool LeftBehind() {
    DestinationFolder folder(dest().string());
    return ExtractionLeftBehind(folder);
  }
  Recovery Recover() {
    DestinationFolder folder(dest().string());
    ExtractionSteps quiet;
    return RecoverExtraction(folder, quiet);
  }

  TempDir programDir_;
  TempDir outer_;
};

TEST_F(StagedFilesTest, TheRunAfterTheExtractionIsAsExpected) {
  const Snapshot after = After();
  EXPECT_EQ(after.at("target"), "new target");
  EXPECT_EQ(after.at("target.Form1.backup"), "old target");
  EXPECT_EQ(after.at("same"), "same");
  EXPECT_EQ(after.at("same.Form1.backup"), "the user's original");  // left as it was
  EXPECT_EQ(after.at("new/b/c"), "new c");
  EXPECT_EQ(after.at("user.fedcba9876543210.tmp"), "the user's");
  EXPECT_EQ(after.count(kJournalName), 0u);
  struct stat info;
  ASSERT_EQ(stat((dest() / "first").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  // A second run changes nothing, and keeps the first backup.
  ExtractFiles(program().string(), dest().string());
  EXPECT_EQ(Take(dest()), after);
}

TEST_F(StagedFilesTest, StoppedAtEveryStep) {
  const Snapshot after = After();
  Prepare();
  const Snapshot before = Take(dest());
  for (int n = 1;; ++n) {
    SCOPED_TRACE("stopped at step " + std::to_string(n));
    // A failure at the step: the run undoes itself.
    Prepare();
    StopAt failing(n, [] { throw Failure("stopped here"); });
    try {
      {
        DestinationFolder folder(dest().string());
        ExtractFiles(program().string(), folder, failing);
      }
    } catch (const Failure&) {
    }
    if (failing.count() < n) break;  // every step has been stopped at
    EXPECT_EQ(Take(dest()), before);

    // The process ends at the step: the next start finishes the run once the mark is
    // written, and undoes it before.
    Prepare();
    const int status = test::InChild([&] {
      StopAt ending(n, [] { _exit(0); });
      {
        DestinationFolder folder(dest().string());
        ExtractFiles(program().string(), folder, ending);
      }
      return 1;
    });
    EXPECT_EQ(status, 0);
    ASSERT_TRUE(LeftBehind());
    const Recovery recovery = Recover();
    EXPECT_FALSE(LeftBehind());
    const Snapshot now = Take(dest());
    EXPECT_TRUE(now == before || now == after);
    EXPECT_EQ(now == after, recovery == Recovery::kFinished);
    EXPECT_EQ(Recover(), Recovery::kNothingLeft);
    if (HasFailure()) break;
  }
}

// SIGTERM (as SIGINT and SIGHUP) while entries are written: the run is undone, then the
// program ends as the signal asks.
// An undo that cannot take away what the run made (here a folder put where a file was
// written) says so, keeps the journal and never claims the folder is as it was; the next start
// finishes the undo and leaves alone only what it may not remove.
TEST_F(StagedFilesTest, AnUndoThatCannotRemoveWhatTheRunMadeKeepsTheJournal) {
  struct InTheWay : ExtractionSteps {
    std::string staged;
    void EntryStaged(const std::string&, const std::string& path) override {
      staged = path;
      fs::remove(path);
      fs::create_directory(path);
      WriteFile(fs::path(path) / "in the way", "x");
      throw Failure("stopped");
    }
  } inTheWay;
  Prepare();
  Snapshot expected = Take(dest());
  try {
    DestinationFolder folder(dest().string());
    ExtractFiles(program().string(), folder, inTheWay);
    ADD_FAILURE() << "no failure";
  } catch (const Failure& failure) {
    EXPECT_NE(failure.details().find("'" + inTheWay.staged +
                                     "' (it is a folder) could not be "
                                     "removed, and the next start finishes the undo"),
              std::string::npos)
        << failure.details();
  }
  EXPECT_TRUE(LeftBehind());
  EXPECT_EQ(Recover(), Recovery::kUndone);
  EXPECT_FALSE(LeftBehind());
  const std::string staged = fs::relative(inTheWay.staged, dest()).string();
  expected[staged] = "/";
  expected[staged + "/in the way"] = "x";
  EXPECT_EQ(Take(dest()), expected);
}

TEST_F(StagedFilesTest, ARequestToEndUndoesTheRunFirst) {
  Prepare();
  const Snapshot before = Take(dest());
  const pid_t pid = fork();
  if (pid == 0) {
    StopAt signalling(3, [] { kill(getpid(), SIGTERM); });
    try {
      {
        DestinationFolder folder(dest().string());
        ExtractFiles(program().string(), folder, signalling);
      }
    } catch (...) {
    }
    _exit(0);  // not reached: the signal ends the process once the run is undone
  }
  int raw = 0;
  waitpid(pid, &raw, 0);
  EXPECT_TRUE(WIFSIGNALED(raw) && WTERMSIG(raw) == SIGTERM) << raw;
  EXPECT_EQ(Take(dest()), before);
}

// A request to end the program while a start recovers stops the recovery before it acts
// further, and the journal stays: the next start goes on from it.
TEST_F(StagedFilesTest, ARequestToEndStopsARecoveryAndTheNextStartGoesOn) {
  Prepare();
  const Snapshot before = Take(dest());
  ASSERT_EQ(test::InChild([&] {
              StopAt ending(3, [] { _exit(0); });
              {
                DestinationFolder folder(dest().string());
                ExtractFiles(program().string(), folder, ending);
              }
              return 1;
            }),
            0);
  const Snapshot left = Take(dest());
  ASSERT_EQ(left.count(kJournalName), 1u);
  const pid_t pid = fork();
  if (pid == 0) {
    try {
      const HeldStopRequests held;  // as the launcher holds them around the recovery
      kill(getpid(), SIGTERM);
      Recover();
    } catch (...) {
    }
    _exit(0);  // not reached: the signal ends the process once requests are no longer held
  }
  int raw = 0;
  waitpid(pid, &raw, 0);
  EXPECT_TRUE(WIFSIGNALED(raw) && WTERMSIG(raw) == SIGTERM) << raw;
  EXPECT_EQ(Take(dest()), left);
  EXPECT_EQ(Recover(), Recovery::kUndone);
  EXPECT_EQ(Take(dest()), before);
}

// Only this user may read the journal, which names every file the run makes, whatever the
// umask.
TEST_F(StagedFilesTest, TheJournalIsTheUsersAlone) {
  Prepare();
  const mode_t umaskBefore = umask(0);
  mode_t mode = 0;
  StopAt looking(1, [&] {
    struct stat info;
    if (stat((dest() / kJournalName).c_str(), &info) == 0) mode = info.st_mode & 07777;
  });
  {
    DestinationFolder folder(dest().string());
    ExtractFiles(program().string(), folder, looking);
  }
  umask(umaskBefore);
  EXPECT_EQ(mode, 0600u);
}

// The journal is read only when it is this user's own: a link there, a pipe, another user's
// file or a file with a second name is not ours, said as such, and nothing is removed.
TEST_F(StagedFilesTest, AJournalNotOursIsNeverRead) {
  const fs::path journal = dest() / kJournalName;
  const std::string plan = std::string("module-launcher journal 1\n") + "Rfirst" +
                           std::string(1, '\0') + "first" + std::string(4, '\0') + "E";
  struct Row {
    const char* what;
    std::function<void()> plant;
    bool needsRoot;
  };
  const Row rows[] = {
      {"a link", [&] { fs::create_symlink(outer_ / "planted", journal); }, false},
      {"a pipe", [&] { ASSERT_EQ(mkfifo(journal.c_str(), 0600), 0); }, false},
      {"a second name of a journal of ours",
       [&] { fs::create_hard_link(outer_ / "planted", journal); }, false},
      {"another user's",
       [&] {
         fs::copy_file(outer_ / "planted", journal);
         ASSERT_EQ(chown(journal.c_str(), 65534, 65534), 0);
       },
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.needsRoot && geteuid() != 0) continue;  // only root gives a file away
    Prepare();
    fs::remove(outer_ / "planted");
    WriteFile(outer_ / "planted", plan);
    row.plant();
    const Snapshot before = Take(dest());
    EXPECT_THROW(LeftBehind(), NotOurs);
    EXPECT_THROW(Recover(), NotOurs);
    EXPECT_EQ(Take(dest()), before);
  }
}

// A journal cut within its first line, as a run that ended between making it and writing its
// plan leaves it, named nothing that was made: it is removed and nothing else is touched. One
// whose first line is not a journal's is refused.
TEST_F(StagedFilesTest, AJournalCutWithinItsFirstLineIsRemoved) {
  struct Row {
    std::string bytes;
    bool removed;
  };
  const Row rows[] = {
      {"", true},
      {"module-launcher jour", true},
      {"module-launcher journal 1", true},
      {"module-launcher journey", false},
      {"not a journal at all, and longer than its first line", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.bytes);
    Prepare();
    WriteFile(dest() / kJournalName, row.bytes);
    const Snapshot before = Take(dest());
    if (row.removed) {
      EXPECT_EQ(Recover(), Recovery::kUndone);
      Snapshot expected = before;
      expected.erase(kJournalName);
      EXPECT_EQ(Take(dest()), expected);
    } else {
      EXPECT_THROW(Recover(), Failure);
      EXPECT_EQ(Take(dest()), before);
    }
  }
}

// A journal may only name files below its folder.
TEST_F(StagedFilesTest, AJournalNamingAPathOutsideIsRefused) {
  Prepare();
  WriteFile(outer_ / "outside", "not ours");
  WriteFile(dest() / kJournalName, std::string("module-launcher journal 1\n") + "W../outside" +
                                       std::string(1, '\0') + "x" + std::string(1, '\0') + "E");
  EXPECT_THROW(Recover(), Failure);
  EXPECT_EQ(ReadFile(outer_ / "outside"), "not ours");
}

// A journal of tens of MB, as thousands of entries with long names leave, is read in pieces
// and acted on whole: unmarked, it is undone newest first across the pieces (the files written
// into a folder made first go before the folder); marked, every rename is made in order.
TEST_F(StagedFilesTest, ALargeJournalIsActedOnWhole) {
  constexpr int kFiles = 100000;
  const auto name = [](int i) { return "file-" + std::to_string(i) + std::string(100, 'x'); };
  const auto temporary = [&](int i) { return name(i) + ".0123456789abcdef.tmp"; };
  const auto aside = [&](int i) { return name(i) + ".fedcba9876543210.tmp"; };
  const std::string nul(1, '\0');
  // A folder made first, every file written beside its target, files written into the made
  // folder last.
  std::string plan = std::string("module-launcher journal 1\n") + "Fmade.tmp" + nul + "made" + nul;
  for (int i = 0; i < kFiles; ++i) {
    const bool replaces = i % 50000 == 0;
    plan += "R" + temporary(i) + nul + name(i) + nul + temporary(i) + nul + nul +
            (replaces ? aside(i) : "") + nul;
  }
  for (const char* inside : {"a", "b"}) {
    plan += std::string("Wmade.tmp/") + inside + nul + "made/" + inside + nul;
  }
  plan += "E";
  ASSERT_GT(plan.size(), 10u << 20);
  // Written files of the first, the middle and the last record; old files at two targets.
  const std::vector<int> staged = {0, kFiles / 2, kFiles - 1};
  const auto prepare = [&](bool marked) {
    fs::remove_all(dest());
    fs::create_directories(dest() / "made.tmp");
    WriteFile(dest() / "made.tmp" / "a", "a");
    WriteFile(dest() / "made.tmp" / "b", "b");
    for (const int i : staged) WriteFile(dest() / temporary(i), "new " + std::to_string(i));
    for (const int i : {0, kFiles / 2}) WriteFile(dest() / name(i), "old " + std::to_string(i));
    WriteFile(dest() / "keep", "the user's");
    WriteFile(dest() / kJournalName, marked ? plan + "M" : plan);
  };

  prepare(false);
  EXPECT_EQ(Recover(), Recovery::kUndone);
  EXPECT_EQ(Take(dest()), (Snapshot{{name(0), "old 0"},
                                    {name(kFiles / 2), "old " + std::to_string(kFiles / 2)},
                                    {"keep", "the user's"}}));

  prepare(true);
  EXPECT_EQ(Recover(), Recovery::kFinished);
  Snapshot finished = {{"made", "/"}, {"made/a", "a"}, {"made/b", "b"}, {"keep", "the user's"}};
  for (const int i : staged) finished[name(i)] = "new " + std::to_string(i);
  EXPECT_EQ(Take(dest()), finished);
}

// Another user (or the user's own mistake) put a link where the journal lists a name, or on the
// way to one: the next start removes and renames nothing through it, tells of each name it
// leaves, and finishes or undoes the rest. The files where the links lead stay as they were.
TEST_F(StagedFilesTest, RecoveryNeverGoesThroughALink) {
  struct Told : ExtractionSteps {
    std::vector<std::string> left;
    void LeftAlone(const std::string& path, const std::string& reason) override {
      left.push_back(path + ": " + reason);
    }
  };
  const fs::path elsewhere = outer_ / "elsewhere";
  const auto journal = [](const std::string& records) {
    return std::string("module-launcher journal 1\n") + records;
  };
  const std::string nul(1, '\0');
  struct Row {
    const char* what;
    std::function<void()> leave;  // leaves the journal and the link behind
    Recovery recovery;
  };
  const Row rows[] = {
      {"a temporary folder made a link after the run was killed",
       [&] {
         // Killed once the plan is on the disk: its temporary folder is not made yet.
         const int status = test::InChild([&] {
           StopAt ending(1, [] { _exit(0); });
           DestinationFolder folder(dest().string());
           ExtractFiles(program().string(), folder, ending);
           return 1;
         });
         ASSERT_EQ(status, 0);
         std::smatch made;
         const std::string plan = ReadFile(dest() / kJournalName);
         ASSERT_TRUE(std::regex_search(plan, made, std::regex("new\\.[0-9a-f]{16}\\.tmp")));
         fs::create_directory_symlink(elsewhere, dest() / made.str());
       },
       Recovery::kUndone},
      {"a journal naming lnk/keep, lnk a link",
       [&] {
         fs::create_directory_symlink(elsewhere, dest() / "lnk");
         WriteFile(dest() / kJournalName, journal("Rlnk/keep" + nul + "lnk/target" + nul +
                                                  "lnk/keep" + nul + nul + nul + "E"));
       },
       Recovery::kUndone},
      {"a marked journal whose renames lie behind a link",
       [&] {
         fs::create_directory_symlink(elsewhere, dest() / "lnk");
         WriteFile(dest() / kJournalName, journal("Rlnk/keep" + nul + "lnk/a" + nul + "lnk/keep" +
                                                  nul + nul + "lnk/b" + nul + "EM"));
       },
       Recovery::kFinished},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Prepare();
    fs::remove_all(elsewhere);
    fs::create_directories(elsewhere / "b");
    for (const char* name : {"a", "keep", "b/c"}) WriteFile(elsewhere / name, "not ours");
    row.leave();
    const Snapshot outside = Take(elsewhere);
    Told told;
    {
      DestinationFolder folder(dest().string());
      EXPECT_EQ(RecoverExtraction(folder, told), row.recovery);
    }
    EXPECT_EQ(Take(elsewhere), outside);
    EXPECT_FALSE(told.left.empty());
    for (const std::string& left : told.left) {
      EXPECT_NE(left.find("link"), std::string::npos) << left;
    }
    EXPECT_FALSE(LeftBehind());
    for (const auto& entry : fs::directory_iterator(dest())) {
      if (fs::is_symlink(entry.path())) fs::remove(entry.path());
    }
  }
}

}  // namespace
}  // namespace ml
