#include "extraction/extract_files.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>

#include "extraction/entry_name.h"
#include "extraction/integrity.h"
#include "extraction/staged_files.h"
#include "platform/error.h"
#include "platform/paths.h"
#include "tests/archive_builder.h"
#include "tests/posix_test_util.h"
#include "tests/private_mounts.h"
#include "tests/test_util.h"

namespace ml {
namespace {

namespace fs = std::filesystem;
using test::AppendEntry;
using test::InChild;
using test::Listing;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;

struct Entry {
  std::string name;
  std::int32_t flag;
  std::string data;
};

class ExtractFilesTest : public ::testing::Test {
 protected:
  // Writes a program file carrying the entries, first appended first.
  void Program(const std::vector<Entry>& entries) {
    std::string file = test::Image();
    for (const Entry& entry : entries) AppendEntry(file, entry.name, entry.flag, entry.data);
    WriteFile(program(), file);
  }
  void Extract() { ExtractFiles(program(), dest()); }
  // The message of the failure Extract throws, or "" when it does not.
  std::string ExtractFailure() {
    try {
      Extract();
    } catch (const Failure& failure) {
      return failure.what();
    }
    return "";
  }
  std::string program() const { return (programDir_ / "ModuleLauncher").string(); }
  std::string dest() const { return (outer_ / "host").string(); }
  fs::path at(const std::string& name) const { return outer_ / "host" / name; }

  TempDir programDir_;
  TempDir outer_;  // holds the destination, so writes outside it would show

  void SetUp() override { fs::create_directory(dest()); }
};

// The verdict of the check beside the copying comes back as it was given, whatever the damage
// text holds; bytes that hold no verdict are told apart, so the check is done again.
TEST(IntegrityVerdict, EveryVerdictComesBackAndNothingElseReadsAsOne) {
  const IntegrityVerdict verdicts[] = {
      {.state = Integrity::kNoRecord},
      {.state = Integrity::kVerified},
      {.state = Integrity::kDamaged, .damage = "'/p/ModuleLauncher' is damaged: entry 2"},
      {.state = Integrity::kDamaged, .damage = std::string("N\0V\nD", 5)},
  };
  for (const IntegrityVerdict& verdict : verdicts) {
    SCOPED_TRACE(verdict.damage);
    EXPECT_EQ(DecodeVerdict(EncodeVerdict(verdict)), verdict);
  }
  for (const std::string message : {"", "D", "Vtext", "Ntext", "0", "2damage", "R"}) {
    SCOPED_TRACE(message);
    EXPECT_EQ(DecodeVerdict(message), std::nullopt);
  }
}

TEST_F(ExtractFilesTest, RefusedNameWritesNothingAtAll) {
  for (const std::string name : {"..\\escaped", "../escaped", "C:escaped", "", "\\escaped"}) {
    SCOPED_TRACE(name);
    // The good entry comes first in the walk, yet is not written either.
    Program({{name, 0, "bad"}, {"good", 0, "good"}});
    const std::string message = ExtractFailure();
    EXPECT_EQ(message.rfind("refuse entry '" + name + "' of '" + program() + "': ", 0), 0u)
        << message;
    EXPECT_EQ(Listing(outer_.path()), (std::set<std::string>{"host/"}));
  }
}

TEST_F(ExtractFilesTest, DamagedArchiveWritesNothing) {
  std::string file = test::Image();
  AppendEntry(file, "first", 0, "1");
  file += EncodeHeader("broken", 0, -1, 70);
  file += EncodeFooter(static_cast<std::int32_t>(file.size()) - 13);
  AppendEntry(file, "last", 0, "3");
  WriteFile(program(), file);
  EXPECT_NE(ExtractFailure().find("payload damaged: "), std::string::npos);
  EXPECT_TRUE(Listing(dest()).empty());
}

// The record is checked once the entries are staged, while the disk takes them: a mismatch
// undoes the staging, so the folder is as it was, the target that was there included.
TEST_F(ExtractFilesTest, AnEntryThatDoesNotMatchItsRecordUndoesTheStaging) {
  struct Steps : ExtractionSteps {
    std::vector<std::string> heard;
    void CheckingBeside() override { heard.push_back("beside"); }
    void PlanWritten() override { heard.push_back("plan"); }
    void EntryStaged(const std::string& target, const std::string&) override {
      heard.push_back(fs::path(target).filename().string());
    }
    void IntegrityChecked(Integrity) override { heard.push_back("checked"); }
  };
  // With the first entry's byte, one byte short of the size checked beside the copying, and
  // that size.
  struct Row {
    std::size_t size;  // of the second entry
    bool beside;
  };
  constexpr auto kBeside = static_cast<std::size_t>(kCheckBesideFrom);
  for (const Row& row : {Row{kBeside - 2, false}, Row{kBeside - 1, true}}) {
    const std::size_t size = row.size;
    const auto heard = [&row](std::vector<std::string> steps) {
      if (row.beside) steps.insert(steps.begin(), "beside");
      return steps;
    };
    std::string file = test::Image();
    const std::string first = AppendEntry(file, "first", 1, "1");
    const std::string second = AppendEntry(file, "sub\\second", 0, std::string(size, '2'));
    test::AddRecord(file, {first, second});
    for (const bool damaged : {true, false}) {
      SCOPED_TRACE((damaged ? "damaged, " : "sound, ") + std::to_string(size));
      fs::remove_all(dest());
      fs::create_directory(dest());
      WriteFile(at("first"), "the user's");
      std::string carried = file;
      if (damaged) carried[test::Image().size() + first.size() + size / 2] ^= 1;  // second's data
      WriteFile(program(), carried);
      Steps steps;
      if (damaged) {
        std::string message = "no failure";
        try {
          {
            DestinationFolder folder(dest());
            ExtractFiles(program(), folder, steps);
          }
        } catch (const DamagedPayload& failure) {
          message = failure.what();
        }
        EXPECT_NE(message.find("entry 'sub\\second' (2 of 2, data at position "), std::string::npos)
            << message;
        EXPECT_EQ(steps.heard, heard({"plan", "second", "first"}));
        EXPECT_EQ(Listing(dest()), (std::set<std::string>{"first"}));
        EXPECT_EQ(ReadFile(at("first")), "the user's");
      } else {
        {
          DestinationFolder folder(dest());
          ExtractFiles(program(), folder, steps);
        }
        EXPECT_EQ(steps.heard, heard({"plan", "second", "first", "checked"}));
        EXPECT_EQ(ReadFile(at("first.Form1.backup")), "the user's");
      }
    }
  }
}

TEST_F(ExtractFilesTest, NoArchiveIsDamageAndWritesNothing) {
  WriteFile(program(), test::Image(4096));
  EXPECT_THROW(Extract(), DamagedPayload);
  EXPECT_TRUE(Listing(dest()).empty());
}

TEST_F(ExtractFilesTest, SubfolderLevels) {
  struct Row {
    const char* what;
    std::vector<std::string> folders;  // made beforehand
    std::string name;
    std::string failure;  // empty when the entry is written
  };
  const Row rows[] = {
      {"folder missing is made", {}, "sub\\file", ""},
      {"empty folder left alone", {"sub"}, "sub\\file", ""},
      {"full folder left alone", {"sub", "sub/other"}, "sub\\file", ""},
      {"upper level present", {"a"}, "a\\b\\file", ""},
      {"two levels missing", {}, "a\\b\\file", "create folder '" + (outer_ / "host/a/b").string()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    fs::remove_all(dest());
    fs::create_directory(dest());
    for (const std::string& folder : row.folders) fs::create_directory(at(folder));
    const std::set<std::string> before = Listing(dest());
    Program({{row.name, 0, "data"}});
    const std::string message = ExtractFailure();
    EXPECT_EQ(message.rfind(row.failure, 0), 0u) << message;
    std::string relative = row.name;
    std::replace(relative.begin(), relative.end(), '\\', '/');
    if (row.failure.empty()) {
      EXPECT_EQ(ReadFile(at(relative)), "data");
    } else {
      EXPECT_EQ(Listing(dest()), before);
    }
    for (const std::string& folder : row.folders) EXPECT_TRUE(fs::exists(at(folder)));
  }
}

TEST_F(ExtractFilesTest, FileHoldingTheFolderNameFails) {
  WriteFile(at("sub"), "a file");
  Program({{"sub\\file", 0, "data"}});
  EXPECT_EQ(ExtractFailure(),
            "create folder '" + at("sub").string() + "': a file of that name is in the way");
  EXPECT_EQ(ReadFile(at("sub")), "a file");
}

TEST_F(ExtractFilesTest, FlagsOtherThanOneWriteOverALongerFile) {
  for (const std::int32_t flag : {0, 2, -1}) {
    SCOPED_TRACE(flag);
    WriteFile(at("target"), "a much longer old file");
    Program({{"target", flag, "new"}});
    Extract();
    EXPECT_EQ(ReadFile(at("target")), "new");
    EXPECT_EQ(Listing(dest()), (std::set<std::string>{"target"}));
  }
}

TEST_F(ExtractFilesTest, BackupOfANonEmptyTarget) {
  struct Row {
    const char* what;
    const char* target;       // nullptr: missing
    const char* olderBackup;  // nullptr: missing
    std::set<std::string> listing;
    std::string backup;  // what the backup holds afterwards
  };
  const std::string backupName = "ModuleInstall.exe.Form1.backup";
  const Row rows[] = {
      {"target with data", "old", nullptr, {"ModuleInstall.exe", backupName}, "old"},
      {"older backup replaced", "old", "older", {"ModuleInstall.exe", backupName}, "old"},
      {"empty older backup replaced", "old", "", {"ModuleInstall.exe", backupName}, "old"},
      {"missing target", nullptr, nullptr, {"ModuleInstall.exe"}, ""},
      {"empty target", "", nullptr, {"ModuleInstall.exe"}, ""},
      {"empty target keeps older backup", "", "older", {"ModuleInstall.exe", backupName}, "older"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    fs::remove_all(dest());
    fs::create_directory(dest());
    if (row.target) WriteFile(at("ModuleInstall.exe"), row.target);
    if (row.olderBackup) {
      WriteFile(at(backupName), row.olderBackup);
      fs::permissions(at(backupName), fs::perms::owner_read);  // read-only
    }
    Program({{"ModuleInstall.exe", 1, "new installer"}});
    Extract();
    EXPECT_EQ(ReadFile(at("ModuleInstall.exe")), "new installer");
    EXPECT_EQ(Listing(dest()), row.listing);
    if (row.listing.count(backupName)) {
      EXPECT_EQ(ReadFile(at(backupName)), row.backup);
    }
  }
}

// What cannot be replaced at a target or its backup name is found before anything is renamed
// into place: the entry placed first ("first") is left as it was too. A link is replaced
// itself, whatever it leads to.
TEST_F(ExtractFilesTest, WhatStandsInTheWayIsFoundBeforeAnythingIsRenamed) {
  const auto folder = [&](const std::string& name) { fs::create_directory(at(name)); };
  const auto pipe = [&](const std::string& name) { ASSERT_EQ(mkfifo(at(name).c_str(), 0600), 0); };
  const auto linkToFolder = [&](const std::string& name) {
    fs::create_directory_symlink(outer_ / "elsewhere", at(name));
  };
  struct Row {
    const char* what;
    std::string name;  // what stands in the way
    std::function<void(const std::string&)> make;
    std::string failure;  // empty when the entry is written
  };
  const std::string target = at("target").string();
  const std::string backup = at("target.Form1.backup").string();
  const std::string keep = "keep '" + target + "' as '" + backup + "': ";
  const Row rows[] = {
      {"folder at the target", "target", folder,
       "write '" + target + "': a folder of that name is in the way"},
      {"pipe at the target", "target", pipe,
       "write '" + target +
           "': something other than a file (a pipe, a socket or a device) "
           "has that name"},
      {"folder at the backup name", "target.Form1.backup", folder,
       keep + "a folder of that name is in the way"},
      {"pipe at the backup name", "target.Form1.backup", pipe,
       keep + "something other than a file (a pipe, a socket or a device) has that name"},
      {"link to a folder at the target", "target", linkToFolder, ""},
      {"link to a folder at the backup name", "target.Form1.backup", linkToFolder, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    fs::remove_all(dest());
    fs::create_directory(dest());
    fs::remove_all(outer_ / "elsewhere");
    fs::create_directory(outer_ / "elsewhere");
    WriteFile(outer_ / "elsewhere" / "inside", "not ours");
    WriteFile(at("first"), "older first");
    if (row.name != "target") WriteFile(at("target"), "old");
    row.make(row.name);
    const std::set<std::string> before = Listing(dest());
    // Walked last appended first: "first" is put in place before "target".
    Program({{"target", 1, "new"}, {"first", 0, "new first"}});
    EXPECT_EQ(ExtractFailure(), row.failure);
    EXPECT_EQ(Listing(outer_ / "elsewhere"), (std::set<std::string>{"inside"}));
    if (row.failure.empty()) {
      EXPECT_EQ(ReadFile(at("target")), "new");
      EXPECT_EQ(ReadFile(at("first")), "new first");
      EXPECT_FALSE(fs::is_symlink(at(row.name)));
    } else {
      EXPECT_EQ(Listing(dest()), before);
      EXPECT_EQ(ReadFile(at("first")), "older first");
      if (row.name != "target") {
        EXPECT_EQ(ReadFile(at("target")), "old");
      }
    }
  }
}

// A rename that fails puts back everything the run moved, last first: the target under its
// own name, an older backup under the backup name, and the entry placed before ("first")
// goes again. The rename of the target to its backup name fails on a mount point; the rename
// of the new file into place fails when its temporary file is gone, taken away here as the
// entry before it is placed.
TEST_F(ExtractFilesTest, FailedRenameUndoesTheWholeRun) {
  struct Row {
    const char* what;
    const char* olderBackup;  // nullptr: none
    bool targetMounted;       // else the new file's temporary file is taken away
    std::string reason;
  };
  const Row rows[] = {
      {"new file cannot be renamed into place", nullptr, false, "No such file or directory"},
      {"new file cannot be renamed into place, older backup", "older", false,
       "No such file or directory"},
      {"target cannot take its backup name, older backup", "older", true,
       "Device or resource busy"},
  };
  const auto contents = [&](const std::string& name) {
    return fs::exists(at(name)) ? ReadFile(at(name)) : "(missing)";
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.targetMounted && !test::PrivateMounts()) {
      GTEST_SKIP() << "the last row needs a scratch mount, which this machine does not allow";
    }
    fs::remove_all(dest());
    fs::create_directory(dest());
    WriteFile(at("first"), "older first");
    WriteFile(at("target"), "old");
    if (row.olderBackup) {
      WriteFile(at("target.Form1.backup"), row.olderBackup);
      fs::permissions(at("target.Form1.backup"), fs::perms::owner_read);  // read-only
    }
    if (row.targetMounted) {
      WriteFile(programDir_ / "held", "old");
      ASSERT_EQ(
          mount((programDir_ / "held").c_str(), at("target").c_str(), nullptr, MS_BIND, nullptr),
          0);
    }
    const std::set<std::string> before = Listing(dest());
    Program({{"target", 1, "new"}, {"first", 0, "new first"}});
    std::string message;
    struct TakeTemporaryFiles : ExtractionSteps {
      std::function<void(const std::string&)> placed;
      void Placed(const std::string& target, const std::optional<std::string>&) override {
        placed(target);
      }
    } steps;
    steps.placed = [&](const std::string& placed) {
      if (row.targetMounted || placed != at("first").string()) return;
      // The new file's temporary file only: what the run set aside stays.
      const std::regex temporary("target\\.[0-9a-f]{16}\\.tmp");
      for (const std::string& name : Listing(dest())) {
        if (std::regex_match(name, temporary)) fs::remove(at(name));
      }
    };
    try {
      {
        DestinationFolder folder(dest());
        ExtractFiles(program(), folder, steps);
      }
    } catch (const Failure& failure) {
      message = failure.what();
    }
    EXPECT_NE(message.find(at("target").string()), std::string::npos) << message;
    EXPECT_NE(message.find(row.reason), std::string::npos) << message;
    if (row.targetMounted) umount2(at("target").c_str(), MNT_DETACH);
    EXPECT_EQ(Listing(dest()), before);
    EXPECT_EQ(contents("target"), "old");
    if (row.olderBackup) {
      EXPECT_EQ(contents("target.Form1.backup"), row.olderBackup);
    }
    EXPECT_EQ(contents("first"), "older first");
  }
}

// Entries of one name: the walk writes the last appended first, and each entry after it
// replaces it, keeping it as the backup when flagged for backup and it holds data. The same
// whether the entries' folder is there or made by the extraction (where they are written
// under their own names until the folder is renamed into place).
TEST_F(ExtractFilesTest, EntriesOfOneName) {
  struct Row {
    const char* what;
    std::vector<Entry> entries;  // first appended first
    std::string kept;
    std::string backup;  // "": none
  };
  const Row rows[] = {
      {"first appended flagged",
       {{"same", 1, "appended first"}, {"same", 0, "appended last"}},
       "appended first",
       "appended last"},
      {"none flagged",
       {{"same", 0, "appended first"}, {"same", 0, "appended last"}},
       "appended first",
       ""},
      {"three flagged", {{"same", 1, "a"}, {"same", 1, "b"}, {"same", 1, "c"}}, "a", "b"},
      {"flagged over an empty one", {{"same", 1, "new"}, {"same", 0, ""}}, "new", ""},
  };
  for (const std::string folder : {"", "there", "made"}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(folder + ": " + row.what);
      fs::remove_all(dest());
      fs::create_directory(dest());
      if (folder == "there") fs::create_directory(at(folder));
      const std::string prefix = folder.empty() ? "" : folder + "\\";
      std::vector<Entry> entries = row.entries;
      for (Entry& entry : entries) entry.name = prefix + entry.name;
      Program(entries);
      Extract();
      const fs::path in = folder.empty() ? fs::path(dest()) : at(folder);
      std::set<std::string> expected{"same"};
      if (!row.backup.empty()) expected.insert("same.Form1.backup");
      EXPECT_EQ(Listing(in), expected);
      EXPECT_EQ(ReadFile(in / "same"), row.kept);
      if (!row.backup.empty()) {
        EXPECT_EQ(ReadFile(in / "same.Form1.backup"), row.backup);
      }
    }
  }
}

// A missing folder is made under a temporary name, filled and renamed into place once; a
// folder below it is made inside it. Those told of each file put in place hear the names the
// files have in the end. What stands in the way inside such a folder fails the extraction
// with the entry's own name, and leaves nothing behind.
TEST_F(ExtractFilesTest, FoldersTheExtractionMakes) {
  struct Row {
    const char* what;
    std::vector<std::string> names;  // in the order written (the reverse of appending)
    std::set<std::string> listing;   // "": fails
    std::string failure;
  };
  const std::string sub = at("d/sub").string();
  const Row rows[] = {
      {"one folder", {"d\\x", "d\\y"}, {"d/", "d/x", "d/y"}, ""},
      {"a folder below one made",
       {"a\\x", "a\\b\\y", "a\\b\\c\\z"},
       {"a/", "a/x", "a/b/", "a/b/y", "a/b/c/", "a/b/c/z"},
       ""},
      {"two folders, entries mixed",
       {"p\\1", "q\\1", "p\\2", "top"},
       {"p/", "p/1", "p/2", "q/", "q/1", "top"},
       ""},
      {"a file after a folder of its name",
       {"d\\y", "d\\sub\\x", "d\\sub"},
       {},
       "write '" + sub + "': a folder of that name is in the way"},
      {"a folder after a file of its name",
       {"d\\sub", "d\\sub\\x"},
       {},
       "create folder '" + sub + "': "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    fs::remove_all(dest());
    fs::create_directory(dest());
    std::vector<Entry> entries;
    for (auto name = row.names.rbegin(); name != row.names.rend(); ++name) {
      entries.push_back({*name, 0, *name});
    }
    Program(entries);
    std::vector<std::string> placed;
    std::string message;
    struct Record : ExtractionSteps {
      std::vector<std::string>* placed;
      void Placed(const std::string& target, const std::optional<std::string>& backup) override {
        EXPECT_EQ(backup, std::nullopt);
        placed->push_back(target);
      }
    } steps;
    steps.placed = &placed;
    try {
      {
        DestinationFolder folder(dest());
        ExtractFiles(program(), folder, steps);
      }
    } catch (const Failure& failure) {
      message = failure.what();
    }
    if (row.failure.empty()) {
      EXPECT_EQ(message, "");
      EXPECT_EQ(Listing(dest()), row.listing);
      std::vector<std::string> expected;
      for (std::string name : row.names) {
        std::replace(name.begin(), name.end(), '\\', '/');
        EXPECT_EQ(ReadFile(at(name)), row.names[expected.size()]);
        expected.push_back(at(name).string());
      }
      EXPECT_EQ(placed, expected);
    } else {
      EXPECT_EQ(message.rfind(row.failure, 0), 0u) << message;
      EXPECT_TRUE(Listing(dest()).empty());
      EXPECT_TRUE(placed.empty());
    }
  }
}

TEST_F(ExtractFilesTest, NamesAsLongAsTheFileSystemAllows) {
  std::string accented;
  while (accented.size() < 254) accented += "\xc3\xa9";  // é
  for (const std::string& name : {std::string(255, 'n'), accented + "x", "sub\\" + accented}) {
    SCOPED_TRACE(name);
    fs::remove_all(dest());
    fs::create_directory(dest());
    Program({{name, 0, "new"}});
    Extract();
    std::string relative = name;
    std::replace(relative.begin(), relative.end(), '\\', '/');
    EXPECT_EQ(ReadFile(at(relative)), "new");
    EXPECT_EQ(Listing(dest()).count(relative), 1u);
    EXPECT_EQ(Listing(dest()).size(), 1 + std::count(relative.begin(), relative.end(), '/'));
  }
}

// A target that cannot be replaced (Windows keeps a running program in place; a bind mount
// stands in for that here): when it already holds the entry's data, as after a launcher
// started at the same moment, the entry is there; otherwise the failure is reported.
TEST_F(ExtractFilesTest, TargetThatCannotBeReplaced) {
  if (!test::PrivateMounts()) GTEST_SKIP() << "this machine allows no scratch mount";
  for (const std::string held : {"new data", "other data", "new dat"}) {
    SCOPED_TRACE(held);
    WriteFile(programDir_ / "held", held);
    WriteFile(at("target"), "");
    ASSERT_EQ(
        mount((programDir_ / "held").c_str(), at("target").c_str(), nullptr, MS_BIND, nullptr), 0);
    Program({{"target", 0, "new data"}});
    const std::string message = ExtractFailure();
    if (held == "new data") {
      EXPECT_EQ(message, "");
    } else {
      EXPECT_NE(message.find("Device or resource busy"), std::string::npos) << message;
    }
    EXPECT_EQ(ReadFile(at("target")), held);
    EXPECT_EQ(Listing(dest()), (std::set<std::string>{"target"}));
    umount2(at("target").c_str(), MNT_DETACH);
  }
}

// Folders are made 0755, files 0644 and programs 0755, whatever the umask allows: it only
// takes bits away. A later run over what the first one wrote works (its folders are not
// refused as open to others), and the modes the files have then are kept.
TEST_F(ExtractFilesTest, ModesAreSetAtCreationAndTheUmaskOnlyTakesAway) {
  struct Row {
    mode_t umask;
    mode_t folder;
    mode_t file;
    mode_t program;
  };
  const Row rows[] = {
      {0000, 0755, 0644, 0755},
      {0022, 0755, 0644, 0755},
      {0077, 0700, 0600, 0700},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.umask);
    fs::remove_all(dest());
    fs::create_directory(dest());
    const int status = InChild([&] {
      umask(row.umask);
      const auto mode = [&](const char* name) {
        struct stat info;
        return lstat(at(name).c_str(), &info) == 0 ? info.st_mode & 07777 : 01;
      };
      for (const char* data : {"first", "second"}) {
        Program({{"Help\\notes.txt", 0, data},
                 {"ModuleInstall.exe", 0, data},
                 {"SETUP.EXE", 0, data},
                 {"notes.txt", 0, data}});
        Extract();
        if (mode("Help") != row.folder || mode("Help/notes.txt") != row.file ||
            mode("notes.txt") != row.file || mode("ModuleInstall.exe") != row.program ||
            mode("SETUP.EXE") != row.program || ReadFile(at("notes.txt")) != data) {
          return 1;
        }
      }
      return 0;
    });
    EXPECT_EQ(status, 0);
  }
}

// A folder the plan would write into, a file it would replace (and take permissions from), or
// an older backup it would set aside, that another user owns or may write is refused before
// anything is written, naming it.
TEST_F(ExtractFilesTest, WhatAnotherUserMayChangeIsRefusedBeforeAnythingIsWritten) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to give a folder or a file to another user";
  constexpr uid_t kNobody = 65534;
  struct Row {
    const char* what;
    std::string name;  // made below the host folder
    bool folder;
    uid_t owner;
    mode_t mode;
    std::string entry;
    std::string reason;
    bool backup = false;  // name is the backup of entry, which is ours and flagged for one
  };
  const Row rows[] = {
      {"another user's folder", "Help", true, kNobody, 0755, "Help\\readme.txt",
       "the folder belongs to user 65534"},
      {"a folder every user may write", "Help", true, 0, 0777, "Help/readme.txt",
       "every user may write the folder"},
      {"a folder below such a folder", "Help/deeper", true, kNobody, 0755, "Help/deeper/x",
       "the folder belongs to user 65534"},
      {"another user's file", "readme.txt", false, kNobody, 0644, "readme.txt",
       "the file belongs to user 65534"},
      {"a file every user may write", "readme.txt", false, 0, 0666, "readme.txt",
       "every user may write the file"},
      {"an older backup every user may write", "readme.txt.Form1.backup", false, 0, 0666,
       "readme.txt", "every user may write the file", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    fs::remove_all(dest());
    fs::create_directories(at(row.folder ? row.name : "."));
    if (!row.folder) WriteFile(at(row.name), "theirs");
    ASSERT_EQ(chown(at(row.name).c_str(), row.owner, row.owner), 0);
    ASSERT_EQ(chmod(at(row.name).c_str(), row.mode), 0);
    if (row.backup) WriteFile(at(row.entry), "ours");
    WriteFile(at("first"), "old first");
    Program({{row.entry, row.backup ? 1 : 0, "data"}, {"first", 0, "new first"}});
    const std::set<std::string> before = Listing(dest());
    const std::set<std::string> inside = Listing(at(row.folder ? row.name : "."));
    const std::string message = ExtractFailure();
    EXPECT_NE(message.find("'" + at(row.name).string() + "': " + row.reason), std::string::npos)
        << message;
    EXPECT_EQ(Listing(dest()), before);
    EXPECT_EQ(Listing(at(row.folder ? row.name : ".")), inside);
    EXPECT_EQ(ReadFile(at("first")), "old first");
  }
}

TEST_F(ExtractFilesTest, WriteFailingPartWayLeavesTheOldTargetWhole) {
  for (const std::int32_t flag : {0, 1}) {
    SCOPED_TRACE(flag);
    WriteFile(at("ModuleInstall.exe"), "old installer");
    Program({{"ModuleInstall.exe", flag, std::string(256 * 1024, 'n')}});
    const int status = InChild([&] {
      signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{64 * 1024, 64 * 1024};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 98;
      return ExtractFailure().find("File too large") != std::string::npos ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(ReadFile(at("ModuleInstall.exe")), "old installer");
    EXPECT_EQ(Listing(dest()), (std::set<std::string>{"ModuleInstall.exe"}));
  }
}

// All entries or none: a failure while writing a later entry (here the file-size limit on
// the largest one, written last) leaves the destination exactly as it was, the older file
// the first entry replaces and the missing folder the second one needs included.
TEST_F(ExtractFilesTest, FailureBetweenEntriesChangesNothing) {
  WriteFile(at("first"), "older first");
  WriteFile(at("kept.txt"), "not in the payload");
  // Walked last appended first: "first", then "sub\\second", then "big".
  Program({{"big", 0, std::string(256 * 1024, 'b')},
           {"sub\\second", 0, "second"},
           {"first", 1, "new first"}});
  const std::set<std::string> before = Listing(dest());
  const int status = InChild([&] {
    signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{64 * 1024, 64 * 1024};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 98;
    const std::string message = ExtractFailure();
    // The target is named first, not the temporary file alone.
    return message.rfind("write '" + at("big").string() + "': ", 0) == 0 &&
                   message.find("File too large") != std::string::npos
               ? 0
               : 1;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(Listing(dest()), before);
  EXPECT_EQ(ReadFile(at("first")), "older first");

  Extract();  // without the limit every entry is written
  EXPECT_EQ(ReadFile(at("big")), std::string(256 * 1024, 'b'));
  EXPECT_EQ(ReadFile(at("sub/second")), "second");
  EXPECT_EQ(ReadFile(at("first")), "new first");
  EXPECT_EQ(ReadFile(at("first.Form1.backup")), "older first");
}

// Past a thousand entries a flush of what is written so far begins in the background (in a
// child process on Linux). Whether the extraction ends well or fails after it began, the
// flush has been waited for: no child is left behind.
TEST_F(ExtractFilesTest, AFlushBegunAheadIsWaitedFor) {
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "the last entry fails" : "all written");
    fs::remove_all(dest());
    fs::create_directory(dest());
    std::vector<Entry> entries;
    if (fails) entries.push_back({"big", 0, std::string(256 * 1024, 'b')});  // written last
    for (int i = 0; i < 2500; ++i) {
      entries.push_back({"d" + std::to_string(i % 3) + "\\f" + std::to_string(i), 0, "x"});
    }
    Program(entries);
    const int status = InChild([&] {
      signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{64 * 1024, 64 * 1024};
      if (fails && setrlimit(RLIMIT_FSIZE, &limit) != 0) return 98;
      const bool failed = !ExtractFailure().empty();
      const bool childLeft = waitpid(-1, nullptr, WNOHANG) != -1 || errno != ECHILD;
      return failed == fails && !childLeft ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
    if (fails) {
      EXPECT_TRUE(Listing(dest()).empty());
    } else {
      EXPECT_EQ(Listing(dest()).size(), 2500u + 3u);
      EXPECT_EQ(ReadFile(at("d0/f2499")), "x");
    }
  }
}

// A replaced file keeps its permissions (and, where the process may set them, its owner and
// group); a link at the target is replaced, and what it leads to is left alone.
TEST_F(ExtractFilesTest, ReplacedFileKeepsItsPermissions) {
  struct Row {
    const char* what;
    std::string name;
    mode_t oldMode;
    uid_t oldOwner;  // -1: this process's
    gid_t oldGroup;
    mode_t newMode;
  };
  const bool root = geteuid() == 0;
  constexpr gid_t kNobody = 65534;
  const Row rows[] = {
      {"private file", "settings.ini", 0600, static_cast<uid_t>(-1), static_cast<gid_t>(-1), 0600},
      {"group may write", "shared.dat", 0664, static_cast<uid_t>(-1), static_cast<gid_t>(-1), 0664},
      {"private program", "ModuleInstall.exe", 0600, static_cast<uid_t>(-1), static_cast<gid_t>(-1),
       0700},
      {"program anyone may read", "Setup.exe", 0644, static_cast<uid_t>(-1), static_cast<gid_t>(-1),
       0755},
      {"a file of root's group", "grouped.txt", 0640, static_cast<uid_t>(-1),
       root ? kNobody : static_cast<gid_t>(-1), 0640},
  };
  // With a backup or without, the new file takes what the old one had.
  for (const std::int32_t flag : {0, 1}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.what) + (flag ? ", backup kept" : ""));
      fs::remove_all(dest());
      fs::create_directory(dest());
      WriteFile(at(row.name), "old");
      ASSERT_EQ(chown(at(row.name).c_str(), row.oldOwner, row.oldGroup), 0);
      ASSERT_EQ(chmod(at(row.name).c_str(), row.oldMode), 0);
      struct stat old;
      ASSERT_EQ(stat(at(row.name).c_str(), &old), 0);
      Program({{row.name, flag, "new"}});
      Extract();
      struct stat now;
      ASSERT_EQ(stat(at(row.name).c_str(), &now), 0);
      EXPECT_EQ(ReadFile(at(row.name)), "new");
      EXPECT_EQ(now.st_mode & 07777, row.newMode);
      EXPECT_EQ(now.st_uid, old.st_uid);
      EXPECT_EQ(now.st_gid, old.st_gid);
      if (flag) {
        EXPECT_EQ(ReadFile(at(row.name + ".Form1.backup")), "old");
      }
    }
  }

  WriteFile(outer_ / "elsewhere.txt", "not ours to change");
  fs::create_symlink(outer_ / "elsewhere.txt", at("linked.txt"));
  Program({{"linked.txt", 0, "new"}});
  Extract();
  EXPECT_FALSE(fs::is_symlink(at("linked.txt")));
  EXPECT_EQ(ReadFile(at("linked.txt")), "new");
  EXPECT_EQ(ReadFile(outer_ / "elsewhere.txt"), "not ours to change");
}

// A link where a folder of an entry goes is refused before anything is written, whatever
// it leads to: nothing is written through it.
TEST_F(ExtractFilesTest, ALinkWhereAFolderGoesIsRefused) {
  fs::create_directory(outer_ / "elsewhere");
  fs::create_directory_symlink(outer_ / "elsewhere", at("sub"));
  fs::create_directory(at("real"));
  fs::create_directory_symlink(outer_ / "elsewhere", at("real") / "deeper");
  for (const std::string name : {"sub\\f1", "sub/f1", "real\\deeper\\f2"}) {
    SCOPED_TRACE(name);
    Program({{"first", 0, "first"}, {name, 0, "data"}});
    const std::set<std::string> before = Listing(dest());
    const std::string message = ExtractFailure();
    EXPECT_NE(message.find("is a link, and links are not followed"), std::string::npos) << message;
    EXPECT_EQ(Listing(dest()), before);
    EXPECT_TRUE(fs::is_empty(outer_ / "elsewhere"));
  }
}

// A folder the plan saw, replaced by a link to a folder outside once the plan is written or
// while an earlier entry is written: nothing is written through the link. The plan resolved
// and judged the folder, and the run writes into that folder, held open since, wherever it
// was moved (only this user or root could move it); the run succeeds.
TEST_F(ExtractFilesTest, ALinkPutInPlaceOfAFolderDuringTheRunIsNotFollowed) {
  struct Swap : ExtractionSteps {
    std::function<void()> swap;
    bool atPlan = false;
    void PlanWritten() override {
      if (atPlan) swap();
    }
    void EntryStaged(const std::string& target, const std::string&) override {
      if (!atPlan && FileName(target) == "first") swap();
    }
  };
  struct Row {
    const char* what;
    bool atPlan;
    std::string folder;  // below the host folder, replaced by the link
    std::string entry;
  };
  const Row rows[] = {
      {"once the plan is written", true, "sub", "sub\\f1"},
      {"while an earlier entry is written", false, "real/deeper", "real/deeper/f2"},
      {"a folder of a folder the run makes", true, "real", "real\\made\\f3"},
  };
  // Also as a kernel without openat2 (before Linux 5.6) answers: one name at a time.
  for (const bool withoutOpenat2 : {false, true}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.what) + (withoutOpenat2 ? ", without openat2" : ""));
      fs::remove_all(dest());
      fs::remove_all(outer_ / "elsewhere");
      fs::create_directories(at("real") / "deeper");
      fs::create_directories(at("sub"));
      fs::create_directory(outer_ / "elsewhere");
      WriteFile(at("first"), "old first");
      // Walked last appended first: "first" is written before the entry in the folder.
      Program({{row.entry, 0, "data"}, {"first", 0, "new first"}});
      const fs::path folder = at(row.folder);
      const fs::path moved = outer_ / "moved";
      const int status = InChild([&] {
        if (withoutOpenat2 && !test::FailSystemCall(SYS_openat2, ENOSYS)) return 100;
        Swap swap;
        swap.atPlan = row.atPlan;
        swap.swap = [&] {
          fs::rename(folder, moved);
          fs::create_directory_symlink(outer_ / "elsewhere", folder);
        };
        try {
          DestinationFolder destination(dest());
          ExtractFiles(program(), destination, swap);
        } catch (const Failure& failure) {
          std::fprintf(stderr, "the failure: %s\n", failure.what());
          return 1;
        }
        // The folder back in place, for the checks below.
        fs::remove(folder);
        fs::rename(moved, folder);
        return 0;
      });
      if (status == 100) GTEST_SKIP() << "this system refuses a seccomp filter";
      EXPECT_EQ(status, 0);
      EXPECT_TRUE(fs::is_empty(outer_ / "elsewhere"));
      std::string placed = row.entry;
      std::replace(placed.begin(), placed.end(), '\\', '/');
      EXPECT_EQ(ReadFile(at(placed)), "data");
      EXPECT_EQ(ReadFile(at("first")), "new first");
    }
  }
}

// A folder replaced by a link once the data is on the disk: the renames are made in the folder
// the run wrote into, held open since, never through the link, so nothing where the link
// leads is renamed at any step; the run finishes in that folder, wherever it is now.
TEST_F(ExtractFilesTest, TheRenamesNeverGoThroughALinkPutInPlaceOfAFolder) {
  struct Watch : ExtractionSteps {
    std::function<void()> swap;
    std::function<void()> look;
    void MarkWritten() override { swap(); }
    void Renaming(const std::string&, const std::string&) override { look(); }
    void Placed(const std::string&, const std::optional<std::string>&) override { look(); }
  };
  fs::create_directory(at("sub"));
  WriteFile(at("sub") / "in", "old in");
  fs::create_directory(outer_ / "elsewhere");
  WriteFile(outer_ / "elsewhere" / "in", "not ours");
  Program({{"sub\\in", 1, "new in"}});
  const fs::path moved = outer_ / "moved";
  bool touched = false;
  Watch watch;
  watch.swap = [&] {
    fs::rename(at("sub"), moved);
    fs::create_directory_symlink(outer_ / "elsewhere", at("sub"));
  };
  watch.look = [&] {
    touched = touched || Listing(outer_ / "elsewhere") != std::set<std::string>{"in"} ||
              ReadFile(outer_ / "elsewhere" / "in") != "not ours";
  };
  {
    DestinationFolder folder(dest());
    ExtractFiles(program(), folder, watch);
  }
  EXPECT_FALSE(touched);
  EXPECT_EQ(Listing(outer_ / "elsewhere"), std::set<std::string>{"in"});
  EXPECT_EQ(ReadFile(outer_ / "elsewhere" / "in"), "not ours");
  EXPECT_EQ(Listing(moved), (std::set<std::string>{"in", "in.Form1.backup"}));
  EXPECT_EQ(ReadFile(moved / "in"), "new in");
}

// The file the plan found and judged at a target is the one replaced, set aside or kept as the
// backup, and the one whose permissions are taken: another put at its name since (here by this
// user, as only this user or root could in a folder judged) is refused, and left as it is.
TEST_F(ExtractFilesTest, ATargetSwappedAfterItWasJudgedIsRefused) {
  struct Swap : ExtractionSteps {
    std::function<void()> swap;
    bool atMark = false;
    void EntryStaged(const std::string&, const std::string&) override {
      if (!atMark) swap();
    }
    void MarkWritten() override {
      if (atMark) swap();
    }
  };
  struct Row {
    const char* what;
    bool atMark;
    std::int32_t flag;
  };
  const Row rows[] = {
      {"before its permissions are taken", false, 0},
      {"before it is set aside", true, 0},
      {"before it takes its backup name", true, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    fs::remove_all(dest());
    fs::create_directories(dest());
    WriteFile(at("t"), "judged");
    Program({{"t", row.flag, "new"}});
    Swap swap;
    swap.atMark = row.atMark;
    swap.swap = [&] {
      WriteFile(at("t.other"), "swapped");
      fs::rename(at("t.other"), at("t"));
    };
    try {
      DestinationFolder destination(dest());
      ExtractFiles(program(), destination, swap);
      ADD_FAILURE() << "replaced";
    } catch (const Failure& failure) {
      EXPECT_NE(failure.details().find("something else has taken its name"), std::string::npos)
          << failure.details();
    }
    EXPECT_EQ(Listing(dest()), std::set<std::string>{"t"});
    EXPECT_EQ(ReadFile(at("t")), "swapped");
  }
}

// "/" and "\\" separate folders alike; names Windows would change or take for a device are
// refused before anything is written, however long the destination's path.
TEST_F(ExtractFilesTest, OneRuleForNamesAtAShortAndALongPath) {
  const fs::path longDest = outer_ / std::string(120, 'l') / std::string(120, 'm') / "host";
  for (const fs::path& folder : {fs::path(dest()), longDest}) {
    SCOPED_TRACE(folder.string().size());
    fs::create_directories(folder);
    for (const std::string name : {"CON", "nul.txt", "sub\\COM1", "dot.", "space ", "dir.\\x"}) {
      SCOPED_TRACE(name);
      Program({{name, 0, "data"}});
      EXPECT_THROW(ExtractFiles(program(), folder.string()), DamagedPayload);
      EXPECT_TRUE(Listing(folder).empty());
    }
    Program({{"sub/b", 0, "b"}, {"sub\\a", 0, "a"}});
    ExtractFiles(program(), folder.string());
    EXPECT_EQ(Listing(folder), (std::set<std::string>{"sub/", "sub/a", "sub/b"}));
    Program({{"sub/c", 0, "c"}});  // into the folder that is there now
    ExtractFiles(program(), folder.string());
    EXPECT_EQ(ReadFile(folder / "sub" / "c"), "c");
    fs::remove_all(folder);
  }
}

// A flush that fails, of the journal, of its name in the folder or of the data, fails the run
// and leaves the folder as it was, with no journal.
TEST_F(ExtractFilesTest, AFailedFlushFailsTheRunAndChangesNothing) {
  struct Row {
    const char* what;
    std::function<bool()> fail;  // in the child: false when the system refuses the filter
    std::string failure;
  };
  const auto failing = [](long call) {
    return [call] { return test::FailSystemCall(static_cast<std::uint32_t>(call), EIO); };
  };
  const Row rows[] = {
      {"the journal", failing(SYS_fsync),
       "flush '" + at(kJournalName).string() + "': Input/output error"},
      {"the journal's name", [] { return test::FailFolderFlush(EIO); },
       "flush the names in '" + dest() + "': Input/output error"},
      {"the data", failing(SYS_syncfs),
       "flush the files written into '" + dest() + "': Input/output error"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    WriteFile(at("first"), "old first");
    Program({{"first", 1, "new first"}, {"sub\\x", 0, "x"}});
    const std::set<std::string> before = Listing(dest());
    const int status = InChild([&] {
      if (!row.fail()) return 100;
      const std::string message = ExtractFailure();
      return message.find(row.failure) != std::string::npos ? 0 : 1;
    });
    if (status == 100) GTEST_SKIP() << "this system refuses a seccomp filter";
    EXPECT_EQ(status, 0);
    EXPECT_EQ(Listing(dest()), before);
    EXPECT_EQ(ReadFile(at("first")), "old first");
  }
}

// Reads a "Vm...:  N kB" line of /proc/self/status.
long StatusKilobytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

TEST_F(ExtractFilesTest, PeakMemoryDoesNotGrowWithTheEntry) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's own memory hides the program's";
#endif
  constexpr std::int32_t kEntrySize = 64 << 20;
  {
    std::ofstream out(program(), std::ios::binary);
    const std::string image = test::Image();
    out << image;
    const std::string piece(1 << 20, 'd');
    for (int i = 0; i < (kEntrySize >> 20); ++i) out << piece;
    const auto dataPosition = static_cast<std::int32_t>(image.size() + 1);
    out << EncodeHeader("big", 0, kEntrySize, dataPosition);
    out << EncodeFooter(dataPosition + kEntrySize);
  }
  const int status = InChild([&] {
    const long before = StatusKilobytes("VmRSS");
    Extract();
    const long grown = StatusKilobytes("VmHWM") - before;
    return grown < 16 * 1024 ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(fs::file_size(at("big")), static_cast<std::uintmax_t>(kEntrySize));
}

}  // namespace
}  // namespace ml
