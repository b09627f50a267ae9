/*
 * Runs the launcher end to end against fakes for the registry, environment, process starts,
 * dialogs, elevation and desktop, with two temporary folders. One folder holds the program file
 * and its modules. The other is the host folder, reached through TEMP because the fake registry
 * names none. A run settles access to the host folder, keeps or extracts the installer, may wait
 * on the folder lock, and starts the installer once per module in listing order. It reports
 * through a message, the progress display, the log, a returned outcome or a thrown Failure, and
 * the tests check each of these along with the report texts built on their own.
 */
#include "launcher/launcher.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "host/host_folder.h"
#include "launcher/host_access.h"
#include "launcher/module_list.h"
#include "platform/command_line.h"
#include "platform/folder_lock.h"
#include "tests/archive_builder.h"
#include "tests/fakes.h"
#include "tests/regex_quoted.h"
#include "tests/test_util.h"

namespace ml {
namespace {

using test::RegexQuoted;

using test::FakeElevation;

using test::FakeDesktop;
using test::FakeEnvironment;
using test::FakeMessageDialog;
using test::FakeProcessRunner;
using test::FakeRegistry;
using test::TempDir;

// Every test starts with TEMP pointing at host_ and a non-empty installer already there, so no run
// extracts anything unless the test removes it.
class LauncherTest : public ::testing::Test {
 protected:
  LauncherTest() {
    environment_.variables["TEMP"] = host_.str();
    test::WriteFile(host_ / kInstallerName, "installer");
  }

  // Each call builds a new Launcher from the fixture's current fields, so a test can change
  // silent_, lockPatience_ or a fake between runs and the next call sees the change. The payload
  // is read from executablePath, and "/LOG=run.log" is the argument the elevated copy is expected
  // to receive.
  Launcher MakeLauncher() {
    return Launcher({.registry = registry_,
                     .environment = environment_,
                     .processes = processes_,
                     .messages = messages_,
                     .elevation = elevation_,
                     .desktop = desktop_,
                     .log = log_,
                     .identity = {.executablePath = program_.str() + "/ModuleLauncher",
                                  .folder = program_.str(),
                                  .baseName = "ModuleLauncher",
                                  .productName = "Module Launcher"},
                     .arguments = {"/LOG=run.log"},
                     .silent = silent_,
                     .lockPatience = lockPatience_});
  }
  void AddModule(const std::string& name) { test::WriteFile(program_ / name, "module"); }
  std::string ProgramFolder() const { return program_.str() + "/"; }
  std::string Installer() const { return host_.str() + "/" + kInstallerName; }
  // This is the exact command line the fake runner records, so it also serves as the key for
  // exitCodes and unstartable.
  std::string CommandFor(const std::string& module) const {
    return QuoteProgram(Installer()) + " " + QuoteArgument(ProgramFolder() + module);
  }
  // The modules in the order the launcher hands them over.
  std::vector<std::string> Listed() const {
    // The order comes from the same listing function rather than a fixed list, so expectations
    // follow whatever order it gives.
    return ListFilesBySuffix(ProgramFolder(), kModuleSuffixes);
  }
  // Exactly count modules beside the program, and no installer run recorded yet.
  void SetModules(std::size_t count) {
    // Only files with a module suffix are removed, and the recorded command lines are cleared, so
    // counts checked after the next run cover that run alone.
    for (const std::string& name : Listed()) std::filesystem::remove(program_ / name);
    for (std::size_t i = 1; i <= count; ++i) AddModule("module " + std::to_string(i) + ".bbl");
    processes_.commandLines.clear();
  }

  // Holds the program file "ModuleLauncher", when a test writes one, and the modules beside it.
  TempDir program_;
  // The host folder, reached only through TEMP because the fake registry is left empty.
  TempDir host_;
  FakeRegistry registry_;
  FakeEnvironment environment_;
  FakeProcessRunner processes_;
  FakeMessageDialog messages_;
  FakeElevation elevation_;
  FakeDesktop desktop_;
  // Records nothing to a file until a test calls Open on it.
  RunLog log_;
  bool silent_ = false;
  // How long a run waits for a lock that another holder keeps. The five-minute default is cut to
  // milliseconds in the tests that meet a held lock.
  std::chrono::milliseconds lockPatience_ = std::chrono::minutes(5);
};

// "readme.txt" has no module suffix, so three installer runs are expected. Splitting each command
// line back into exactly two parts shows that a name with spaces is quoted as one argument.
TEST_F(LauncherTest, EachModuleIsHandedOverOnceInListingOrder) {
  for (const char* name : {"one.bbl", "two.dct", "three with spaces.cmt", "readme.txt"}) {
    AddModule(name);
  }
  EXPECT_EQ(MakeLauncher().Run(), RunOutcome::kAllSucceeded);

  std::vector<std::string> expected;
  for (const std::string& name : ListFilesBySuffix(ProgramFolder(), kModuleSuffixes)) {
    expected.push_back(ProgramFolder() + name);
  }
  ASSERT_EQ(processes_.commandLines.size(), 3u);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(SplitCommandLine(processes_.commandLines[i]),
              (std::vector<std::string>{Installer(), expected[i]}));
  }
  EXPECT_TRUE(messages_.shown.empty());
}

// A lock's file left by a run killed after its journal was gone: a start that finds the
// installer in place lets it go; one a running launcher holds stays, and the run goes on.
TEST_F(LauncherTest, ALockLeftBehindGoesWhenTheInstallerIsInPlace) {
  AddModule("a.bbl");
  const std::filesystem::path lock = host_ / kLockFileName;
  // In the killed-run case a lock file is written by hand and the run removes it, because the
  // installer is already in place. In the held case the FolderLock kept in holder still owns the
  // file, the run goes on all the same, and the file is still there afterwards.
  for (const bool held : {false, true}) {
    SCOPED_TRACE(held ? "held by a running launcher" : "left by a killed run");
    processes_.commandLines.clear();
    DestinationFolder host(host_.str());
    std::optional<FolderLock> holder;
    if (held) {
      holder.emplace(host, std::chrono::minutes(1));
    } else {
      test::WriteFile(lock, "4242 ModuleLauncher\n");
      std::filesystem::permissions(
          lock, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
    EXPECT_EQ(MakeLauncher().Run(), RunOutcome::kAllSucceeded);
    EXPECT_EQ(processes_.commandLines.size(), 1u);
    EXPECT_EQ(std::filesystem::exists(lock), held);
  }
}

// Module a.bbl ends with exit code 7, yet b.bbl is still started; the failure only changes the
// outcome.
TEST_F(LauncherTest, NonZeroExitGoesOnAndIsReported) {
  AddModule("a.bbl");
  AddModule("b.bbl");
  processes_.exitCodes[QuoteProgram(Installer()) + " " + QuoteArgument(ProgramFolder() + "a.bbl")] =
      7;
  EXPECT_EQ(MakeLauncher().Run(), RunOutcome::kInstallerFailed);
  EXPECT_EQ(processes_.commandLines.size(), 2u);
}

// The message breaks its lines with "\r\r" and names the program folder that was searched.
TEST_F(LauncherTest, NoModulesShowsWhereItLooked) {
  AddModule("readme.txt");
  EXPECT_EQ(MakeLauncher().Run(), RunOutcome::kNoModules);
  EXPECT_TRUE(processes_.commandLines.empty());
  ASSERT_EQ(messages_.shown.size(), 1u);
  EXPECT_EQ(messages_.shown[0].text, "Unable to find modules to install in: \r\r" +
                                         ProgramFolder() +
                                         "\r\rPlease put ModuleLauncher in the same folder as "
                                         "your modules.");
  EXPECT_EQ(messages_.shown[0].title, "Module Launcher");
  EXPECT_EQ(messages_.shown[0].style, MessageStyle::kInformation);
}

// A start that fails, unlike a non-zero exit, throws at once, so the second module is never tried.
// No dialog is shown, because the Failure carries the report.
TEST_F(LauncherTest, InstallerThatCannotStartEndsTheRun) {
  AddModule("a.bbl");
  AddModule("b.bbl");
  processes_.unstartable =
      QuoteProgram(Installer()) + " " +
      QuoteArgument(ProgramFolder() + ListFilesBySuffix(ProgramFolder(), kModuleSuffixes)[0]);
  EXPECT_THROW(MakeLauncher().Run(), Failure);
  EXPECT_EQ(processes_.commandLines.size(), 1u);  // the second module is not tried
  EXPECT_TRUE(messages_.shown.empty());
}

// The installer path comes out the same whether or not the host folder ends in a separator, which
// shows JoinPath-style joining.
TEST_F(LauncherTest, InstallerPathInsideHostFolderWithOrWithoutSeparator) {
  for (const std::string& folder : {host_.str(), host_.str() + "/"}) {
    SCOPED_TRACE(folder);
    DestinationFolder host(folder);
    EXPECT_EQ(MakeLauncher().ProvideInstaller(host).path, Installer());
  }
}

// In the "present" row no program file exists, so the run succeeding proves an installer already
// in place is kept without the payload being read. An empty or missing installer is rewritten from
// the payload entry.
TEST_F(LauncherTest, InstallerProvisionedOnlyWhenMissingOrEmpty) {
  struct Row {
    const char* what;
    const char* installer;  // nullptr: missing
    bool programFile;       // whether the program file exists to be extracted from
    std::string expected;
  };
  const Row rows[] = {
      // The program file is not there, so opening it would fail the run.
      {"present", "installer", false, "installer"},
      {"empty", "", true, "from payload"},
      {"missing", nullptr, true, "from payload"},
  };
  // The program file is an image with the installer appended as a payload entry, carrying the text
  // the "from payload" rows expect.
  std::string program = test::Image();
  test::AppendEntry(program, kInstallerName, 0, "from payload");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::filesystem::remove(Installer());
    if (row.installer) test::WriteFile(Installer(), row.installer);
    std::filesystem::remove(program_ / "ModuleLauncher");
    if (row.programFile) test::WriteFile(program_ / "ModuleLauncher", program);
    DestinationFolder host(host_.str());
    EXPECT_EQ(MakeLauncher().ProvideInstaller(host).path, Installer());
    EXPECT_EQ(test::ReadFile(Installer()), row.expected);
  }
}

// Extraction needs the host folder too, but the registry is read only once, so the folder found at
// the start is handed on and not looked up again.
TEST_F(LauncherTest, HostFolderIsReadOnceAlsoWhenTheInstallerIsExtracted) {
  std::filesystem::remove(Installer());
  std::string program = test::Image();
  test::AppendEntry(program, kInstallerName, 0, "from payload");
  test::WriteFile(program_ / "ModuleLauncher", program);
  AddModule("a.bbl");
  EXPECT_EQ(MakeLauncher().Run(), RunOutcome::kAllSucceeded);
  EXPECT_EQ(registry_.reads, 1);
  EXPECT_EQ(test::ReadFile(Installer()), "from payload");
}

// What the user reads first says what happened and what to do; the details follow.
TEST_F(LauncherTest, FailuresOfTheRunArePutInPlainWords) {
  const std::string damaged =
      "ModuleLauncher is damaged: its built-in installer cannot be read. Download it again.";
  std::string withArchive = test::Image();
  test::AppendEntry(withArchive, kInstallerName, 0, "from payload");
  std::string cutShort = withArchive;
  cutShort.back() = '\x7f';  // the header position now lies past the end
  const std::string bare = test::Image();
  std::string climbing = test::Image();
  // The entry name climbs out of the host folder; the check on the last line of the loop confirms
  // nothing was written beside it.
  test::AppendEntry(climbing, "..\\outside.exe", 0, "x");
  struct Row {
    const char* what;
    const std::string* program;  // the program file's bytes; nullptr: no such file
    bool hostFolderExists = true;
    bool installerStarts = true;
    std::string headline;
    std::string detailsStart;
  };
  // The path used both to write the program file and in the expected "open" details.
  const std::string programFile = program_.str() + "/ModuleLauncher";
  const Row rows[] = {
      {.what = "archive cut short",
       .program = &cutShort,
       .headline = damaged,
       .detailsStart = "payload damaged: "},
      {.what = "no archive at all",
       .program = &bare,
       .headline = damaged,
       .detailsStart =
           "'" + program_.str() + "/ModuleLauncher' is damaged: it carries no payload archive"},
      {.what = "entry climbing out",
       .program = &climbing,
       .headline = damaged,
       .detailsStart = "refuse entry '..\\outside.exe'"},
      {.what = "program unreadable",
       .program = nullptr,
       .headline = damaged,
       .detailsStart = "open '" + programFile + "': "},
      {.what = "host folder missing",
       .program = &withArchive,
       .hostFolderExists = false,
       .headline = "Nothing was written and no module was installed, because the host folder " +
                   host_.str() +
                   "/missing/ cannot be checked, for the reason below. Once "
                   "that is mended, start again.",
       .detailsStart = "check '" + host_.str() + "/missing': "},
      {.what = "installer does not start",
       .program = nullptr,
       .installerStarts = false,
       .headline = "The module installer cannot be started, so a.bbl and the modules after it "
                   "were not installed. Delete " +
                   Installer() +
                   " so that ModuleLauncher "
                   "writes it again, then start ModuleLauncher again.",
       .detailsStart = "start: cannot start"},
  };
  AddModule("a.bbl");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::filesystem::remove(programFile);
    if (row.program) test::WriteFile(programFile, *row.program);
    // A subfolder that does not exist makes the host-folder check fail before any write.
    environment_.variables["TEMP"] = row.hostFolderExists ? host_.str() : host_.str() + "/missing";
    // In the rows where the installer starts, it is removed so the run must read the program file.
    // In the last row it is present, so program being null does not matter and the failure comes
    // from the start.
    if (row.installerStarts) {
      std::filesystem::remove(Installer());
      processes_.unstartable.clear();
    } else {
      test::WriteFile(Installer(), "installer");
      processes_.unstartable = CommandFor("a.bbl");
    }
    processes_.commandLines.clear();
    try {
      MakeLauncher().Run();
      ADD_FAILURE() << "no failure";
    } catch (const Failure& failure) {
      EXPECT_EQ(failure.headline(), row.headline);
      EXPECT_EQ(failure.details().rfind(row.detailsStart, 0), 0u) << failure.details();
      // what() joins headline and details with a blank line between them.
      EXPECT_EQ(std::string(failure.what()), failure.headline() + "\n\n" + failure.details());
    }
    // Only the row whose installer cannot start ever reaches a start; every other row fails
    // earlier.
    EXPECT_EQ(processes_.commandLines.size(), row.installerStarts ? 0u : 1u);
    EXPECT_FALSE(std::filesystem::exists(host_.path().parent_path() / "outside.exe"));
  }
}

// A Failure built with two texts keeps its own headline. One built with a single text, or any
// other exception, gets the general headline, with its text or what() as the details.
TEST(ErrorReportText, PlainWordsOfTheFailureOrGeneralOnes) {
  const std::string general =
      "Module Launcher stopped because of a problem it did not expect, before every module was "
      "installed. Start it again; if the problem stays, give the details below to whoever "
      "supplied your modules.\n\n";
  EXPECT_EQ(ErrorReportText(Failure("Say this.", "read 'x': gone"), "Module Launcher"),
            "Say this.\n\nread 'x': gone");
  EXPECT_EQ(ErrorReportText(Failure("read 'x': gone"), "Module Launcher"),
            general + "read 'x': gone");
  EXPECT_EQ(ErrorReportText(std::bad_alloc(), "Module Launcher"),
            general + std::bad_alloc().what());
}

// When both hold, the command-line switch is the reason given, not the window station.
TEST(SilentReason, SwitchOrAWindowStationNobodySees) {
  struct Row {
    bool silentSwitch;
    bool visible;
    const char* reasonHolds;  // nullptr: interactive
  };
  const Row rows[] = {
      {false, true, nullptr},
      {true, true, "command line"},
      {false, false, "session 0, or on a window station that is not visible"},
      {true, false, "command line"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.silentSwitch) + " " + std::to_string(row.visible));
    Options options;
    options.silent = row.silentSwitch;
    test::FakeDesktop desktop;
    desktop.visible = row.visible;
    const std::optional<std::string> reason = SilentReason(options, desktop);
    if (row.reasonHolds == nullptr) {
      EXPECT_EQ(reason, std::nullopt);
    } else {
      ASSERT_TRUE(reason);
      EXPECT_NE(reason->find(row.reasonHolds), std::string::npos) << *reason;
    }
  }
}

// Exactly kModulesWithoutProgress modules shows no progress and one more does, unless the run is
// silent. Each step shows "name i/n", and the display is closed at the end.
TEST_F(LauncherTest, ProgressForMoreThanAFewModulesWhenSomeoneIsThere) {
  struct Row {
    std::size_t modules;
    bool silent;
    bool progress;
  };
  const Row rows[] = {{kModulesWithoutProgress, false, false},
                      {kModulesWithoutProgress + 1, false, true},
                      {12, false, true},
                      {12, true, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.modules) + (row.silent ? " silent" : ""));
    SetModules(row.modules);
    // The desktop fake is reset per row so titles and steps from an earlier row are not counted.
    desktop_ = FakeDesktop();
    // environment_ lasts across rows, so the variable a previous run set is erased before the
    // check of what this run sets.
    environment_.variables.erase(kSilentVariable);
    silent_ = row.silent;
    EXPECT_EQ(MakeLauncher().Run(), RunOutcome::kAllSucceeded);
    EXPECT_EQ(processes_.commandLines.size(), row.modules);
    std::vector<std::string> shown;
    if (row.progress) {
      EXPECT_EQ(desktop_.progressTitles, std::vector<std::string>{"Module Launcher"});
      const std::vector<std::string> listed = Listed();
      for (std::size_t i = 0; i < listed.size(); ++i) {
        shown.push_back(listed[i] + " " + std::to_string(i + 1) + "/" +
                        std::to_string(row.modules));
      }
      EXPECT_TRUE(desktop_.progress.closed);
    } else {
      EXPECT_TRUE(desktop_.progressTitles.empty());
    }
    EXPECT_EQ(desktop_.progress.shown, shown);
    // The reference installer learns through its environment that nobody is there.
    EXPECT_EQ(environment_.Variable(kSilentVariable), row.silent ? "1" : "");
  }
}

// The first module fails with 7 and cancel is asked during the second, so exactly two starts are
// recorded. The count in the message is of all six modules, not only those tried.
TEST_F(LauncherTest, CancelStopsBeforeTheNextModuleAndTellsOfFailuresSoFar) {
  SetModules(6);
  const std::vector<std::string> listed = Listed();
  processes_.exitCodes[CommandFor(listed[0])] = 7;
  desktop_.progress.cancelAfter = 2;  // asked while the second module is being installed
  EXPECT_EQ(MakeLauncher().Run(), RunOutcome::kCancelled);
  EXPECT_EQ(processes_.commandLines,
            (std::vector<std::string>{CommandFor(listed[0]), CommandFor(listed[1])}));
  EXPECT_TRUE(desktop_.progress.closed);
  ASSERT_EQ(messages_.shown.size(), 1u);
  EXPECT_EQ(messages_.shown[0].text.rfind(
                "1 of 6 modules was not installed: " + listed[0] + " (exit code 7). ", 0),
            0u)
      << messages_.shown[0].text;
}

// Exit code -1 is shown signed. The text ends with a second paragraph that names the installer,
// and the style is a warning rather than information.
TEST_F(LauncherTest, FailedModulesAreToldInOneMessage) {
  SetModules(12);
  const std::vector<std::string> listed = Listed();
  processes_.exitCodes[CommandFor(listed[3])] = 9;
  processes_.exitCodes[CommandFor(listed[7])] = -1;
  EXPECT_EQ(MakeLauncher().Run(), RunOutcome::kInstallerFailed);
  ASSERT_EQ(messages_.shown.size(), 1u);
  EXPECT_EQ(messages_.shown[0].text,
            "2 of 12 modules were not installed: " + listed[3] + " (exit code 9), " + listed[7] +
                " (exit code -1). Close the host application if it is running, then start "
                "ModuleLauncher again.\n\nThe installer " +
                Installer() +
                " ended with the exit code given for each module; the others ended with 0.");
  EXPECT_EQ(messages_.shown[0].title, "Module Launcher");
  EXPECT_EQ(messages_.shown[0].style, MessageStyle::kWarning);
}

// Only the first ten failures are named and the rest are counted, so twelve failures give m1 to
// m10 and "and 2 more". "module" is singular only when the total is 1, and "was" only when one
// module failed.
TEST_F(LauncherTest, FailedModulesTextCountsAndNamesTheFirstTen) {
  struct Row {
    std::size_t failed;
    std::size_t count;
    std::string start;
  };
  const Row rows[] = {
      {1, 1, "1 of 1 module was not installed: m1 (exit code 1). "},
      {1, 12, "1 of 12 modules was not installed: m1 (exit code 1). "},
      {2, 2, "2 of 2 modules were not installed: m1 (exit code 1), m2 (exit code 2). "},
      {12, 12,
       "12 of 12 modules were not installed: m1 (exit code 1), m2 (exit code 2), m3 (exit code "
       "3), m4 (exit code 4), m5 (exit code 5), m6 (exit code 6), m7 (exit code 7), m8 (exit "
       "code 8), m9 (exit code 9), m10 (exit code 10) and 2 more. "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.failed) + " of " + std::to_string(row.count));
    std::vector<std::pair<std::string, std::int32_t>> failed;
    for (std::size_t i = 1; i <= row.failed; ++i) {
      failed.emplace_back("m" + std::to_string(i), static_cast<std::int32_t>(i));
    }
    const std::string text = MakeLauncher().FailedModulesText(failed, row.count, "/host/inst");
    EXPECT_EQ(text.rfind(row.start, 0), 0u) << text;
  }
}

// The reason the installer does not start decides the advice: writing it again mends a
// missing or damaged file, not a policy that blocks it or a path too long to start it by.
TEST_F(LauncherTest, AnInstallerThatDoesNotStartIsExplainedByItsReason) {
  // When no start problem is given, the advice is the same as for a damaged file: delete the
  // installer so it is written again.
  test::WriteFile(Installer(), "installer");
  AddModule("a.bbl");
  struct Row {
    std::optional<StartProblem> problem;
    std::string advice;
  };
  const Row rows[] = {
      {std::nullopt, "Delete " + Installer() + " so that ModuleLauncher writes it again"},
      {StartProblem::kFile, "Delete " + Installer() + " so that ModuleLauncher writes it again"},
      {StartProblem::kPathTooLong,
       "Install the host application into a folder with a shorter "
       "path, then start ModuleLauncher again."},
      {StartProblem::kBlockedByPolicy,
       "is blocked by a policy of this computer that decides which programs may run, so a.bbl "
       "and the modules after it were not installed. Ask your administrator to allow it"},
  };
  for (const Row& row : rows) {
    processes_.unstartable = CommandFor("a.bbl");
    processes_.problem = row.problem;
    try {
      MakeLauncher().Run();
      ADD_FAILURE() << "no failure";
    } catch (const Failure& failure) {
      EXPECT_NE(failure.headline().find(row.advice), std::string::npos) << failure.headline();
      EXPECT_NE(failure.headline().find(Installer()), std::string::npos) << failure.headline();
      EXPECT_EQ(failure.details(), "start: cannot start");
    }
  }
}

// A first start that writes the carried files, hands over modules, meets a failing one
// and ends with an installer that cannot be started: each step is a line of the log.
TEST_F(LauncherTest, LogHasAStampedLineForEachStep) {
  std::filesystem::remove(Installer());
  std::string program = test::Image();
  // The backup flag together with an existing settings.ini makes the run keep the replaced file
  // under a backup name, which the expected log line spells out.
  test::AppendEntry(program, "settings.ini", kBackupFlag, "new settings");
  test::AppendEntry(program, kInstallerName, 0, "from payload");
  test::WriteFile(program_ / "ModuleLauncher", program);
  test::WriteFile(host_ / "settings.ini", "old settings");
  SetModules(3);
  const std::vector<std::string> listed = Listed();
  processes_.exitCodes[CommandFor(listed[1])] = 9;
  // The third module cannot start, so Run throws, and its "start" line is the last one in the log.
  processes_.unstartable = CommandFor(listed[2]);
  TempDir logFolder;
  log_.Open((logFolder / "run.log").string());
  EXPECT_THROW(MakeLauncher().Run(), Failure);

  const std::string host = host_.str() + "/";
  const std::vector<std::string> expected = {
      "host folder: '" + host + "', from TEMP, as the registry names no host folder",
      "installer missing or empty: '" + Installer() + "'; writing the files '" + program_.str() +
          "/ModuleLauncher' carries",
      "'" + program_.str() +
          "/ModuleLauncher' carries no integrity record for its files: "
          "they are written without being verified",
      "wrote '" + Installer() + "'",
      "wrote '" + host + "settings.ini', the file it replaced kept as '" + host +
          "settings.ini.Form1.backup'",
      "3 module files in '" + ProgramFolder() + "'",
      "start " + CommandFor(listed[0]) + " (1 of 3)",
      listed[0] + ": the installer ended with exit code 0 after \\d+ ms",
      "start " + CommandFor(listed[1]) + " (2 of 3)",
      listed[1] + ": the installer ended with exit code 9 after \\d+ ms",
      "start " + CommandFor(listed[2]) + " (3 of 3)",
  };
  std::istringstream lines(test::ReadFile(logFolder / "run.log"));
  std::string line;
  for (const std::string& step : expected) {
    ASSERT_TRUE(std::getline(lines, line)) << "no line for: " << step;
    // Each line begins with a UTC time stamp in milliseconds. Steps holding "\d+ ms" are used as
    // patterns as they are; every other step is quoted so its brackets and dots match literally.
    const std::string stamp = "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z  ";
    const bool timed = step.find("\\d+ ms") != std::string::npos;
    EXPECT_TRUE(std::regex_match(line, std::regex(stamp + (timed ? step : RegexQuoted(step)))))
        << line << "\n  expected: " << step;
  }
  // No line beyond the expected steps may follow.
  EXPECT_FALSE(std::getline(lines, line)) << line;
}

// Another launcher holds the lock while the installer is missing: the run says whom it waits
// for, in the log and on the screen (not in a silent run), and gives up when the wait set
// for it runs out, naming the holder where the system tells it.
TEST_F(LauncherTest, WaitsForTheLockHolderAndGivesUpInTime) {
  // The installer is missing, so the run must take the lock to write it. The held lock lasts a
  // minute against a 300 ms patience, so the run gives up.
  std::filesystem::remove(Installer());
  std::string program = test::Image();
  test::AppendEntry(program, kInstallerName, 0, "from payload");
  test::WriteFile(program_ / "ModuleLauncher", program);
  AddModule("a.bbl");
  lockPatience_ = std::chrono::milliseconds(300);
  DestinationFolder host(host_.str());
  const FolderLock held(host, std::chrono::minutes(1));
  for (const bool silent : {false, true}) {
    SCOPED_TRACE(silent ? "silent" : "interactive");
    silent_ = silent;
    desktop_ = FakeDesktop();
    TempDir logFolder;
    // A fresh RunLog per pass, so each pass reads only its own log.
    log_ = RunLog();
    log_.Open((logFolder / "run.log").string());
    try {
      MakeLauncher().Run();
      ADD_FAILURE() << "no failure";
    } catch (const Failure& failure) {
      EXPECT_NE(failure.headline().find("could not be written"), std::string::npos)
          << failure.headline();
      EXPECT_NE(failure.details().find("held it for the whole wait"), std::string::npos)
          << failure.details();
    }
    const std::string log = test::ReadFile(logFolder / "run.log");
    EXPECT_NE(log.find("  Waiting for the lock held by "), std::string::npos) << log;
    EXPECT_EQ(desktop_.progress.shown.size(), silent ? 0u : 1u);
    if (!silent) {
      EXPECT_EQ(desktop_.progress.shown[0].rfind("Waiting for the lock held by ", 0), 0u);
    }
    EXPECT_TRUE(processes_.commandLines.empty());
    EXPECT_FALSE(std::filesystem::exists(Installer()));
  }
}

// Names from outside (modules, the lock's holder, the host folder) reach the installer as
// they are and every text a person reads escaped: the dialog, the error report, the progress
// display and the log.
TEST_F(LauncherTest, NamesFromOutsideAreEscapedInEveryTextAPersonReads) {
  using test::ShowsNothingRaw;
  TempDir logFolder;
  log_.Open((logFolder / "run.log").string());
  // Every hostile name becomes a module that fails with 9, so each one appears in the summary and
  // in a progress step.
  for (const std::string& name : test::kHostileNames) AddModule(name);
  for (const std::string& name : test::kHostileNames) processes_.exitCodes[CommandFor(name)] = 9;
  EXPECT_EQ(MakeLauncher().Run(), RunOutcome::kInstallerFailed);
  std::vector<std::string> given;
  for (const std::string& name : Listed()) given.push_back(CommandFor(name));
  EXPECT_EQ(processes_.commandLines, given);  // the installer gets the names' exact bytes
  ASSERT_EQ(messages_.shown.size(), 1u);
  const std::string summary = messages_.shown[0].text;
  EXPECT_TRUE(ShowsNothingRaw(summary, LineBreaks::kKept)) << summary;
  // Two newlines are exactly those of the summary's own layout, so no name added one.
  EXPECT_EQ(std::count(summary.begin(), summary.end(), '\n'), 2) << summary;  // its own
  for (const std::string& name : test::kHostileNames) {
    EXPECT_NE(summary.find(Escaped(name) + " (exit code 9)"), std::string::npos) << summary;
  }
  ASSERT_EQ(desktop_.progress.shown.size(), test::kHostileNames.size());
  for (const std::string& shown : desktop_.progress.shown) {
    EXPECT_TRUE(ShowsNothingRaw(shown)) << shown;
  }

  // A module whose installer cannot start; the lock's holder; a host folder.
  const auto report = [&] {
    try {
      MakeLauncher().Run();
    } catch (const Failure& failure) {
      return ErrorReportText(failure, "Module Launcher");
    }
    ADD_FAILURE() << "no failure";
    return std::string();
  };
  processes_.unstartable = CommandFor(Listed()[0]);
  std::string text = report();
  EXPECT_TRUE(ShowsNothingRaw(text, LineBreaks::kKept)) << text;
  EXPECT_NE(text.find("so " + Escaped(Listed()[0]) + " and the modules"), std::string::npos);

  std::filesystem::remove(Installer());
  std::string program = test::Image();
  test::AppendEntry(program, kInstallerName, 0, "from payload");
  test::WriteFile(program_ / "ModuleLauncher", program);
  lockPatience_ = std::chrono::milliseconds(100);
  desktop_ = FakeDesktop();
  {
    DestinationFolder host(host_.str());
    const FolderLock held(host, std::chrono::minutes(1));
    const std::string holder = "\x1b]2;TITLE\a\xe2\x80\xaeredoc\xc2\x9b";
    // The lock file is overwritten with pid text and a holder name, so the holder the run reports
    // comes from the file itself.
    test::WriteFile(host_ / kLockFileName, "4242 " + holder + "\n");
    text = report();
    EXPECT_TRUE(ShowsNothingRaw(text, LineBreaks::kKept)) << text;
    EXPECT_NE(text.find("process 4242 (" + Escaped(holder) + ")"), std::string::npos) << text;
    ASSERT_EQ(desktop_.progress.shown.size(), 1u);
    EXPECT_EQ(desktop_.progress.shown[0],
              "Waiting for the lock held by process 4242 (" + Escaped(holder) + ")");
  }

  // A missing host folder makes the run fail on the folder. Only the headline, the part before the
  // first blank line, is checked for the folder name.
  elevation_.access = FolderAccess::kMissing;
  environment_.variables["TEMP"] = host_.str() + "/\x1b[2J\nfolder\xe2\x81\xa6";
  text = report();
  EXPECT_TRUE(ShowsNothingRaw(text.substr(0, text.find("\n\n")))) << text;

  // Every line written across these runs is checked, including the lines for lock waits and failed
  // starts.
  std::istringstream lines(test::ReadFile(logFolder / "run.log"));
  std::string line;
  while (std::getline(lines, line)) EXPECT_TRUE(ShowsNothingRaw(line)) << line;
}

// A host folder this process may not write: nothing is extracted and no installer starts
// here; either one elevated copy runs the whole run, or the run ends with the message.
TEST_F(LauncherTest, HostFolderThatCannotBeWrittenIsSettledBeforeAnythingIsWritten) {
  std::filesystem::remove(Installer());
  AddModule("a.bbl");
  elevation_.access = FolderAccess::kDenied;
  elevation_.canElevate = true;
  elevation_.elevatedStatus = 1;
  // The elevated copy answers 1, which becomes kInstallerFailed. It gets the run's arguments plus
  // the marker and starts in the program's folder.
  EXPECT_EQ(MakeLauncher().Run(), RunOutcome::kInstallerFailed);  // the copy's status
  EXPECT_EQ(elevation_.runs, (std::vector<FakeElevation::Run>{{program_.str() + "/ModuleLauncher",
                                                               {"/LOG=run.log", kElevatedMarker},
                                                               program_.str()}}));
  // The installer is missing: the run would write it, and the probe asks about it too.
  EXPECT_EQ(elevation_.replaced, std::vector<std::string>{Installer()});

  // A silent run refuses without elevating, so the count of elevated runs stays at one.
  silent_ = true;  // a silent run never shows the prompt
  EXPECT_THROW(MakeLauncher().Run(), Failure);
  EXPECT_EQ(elevation_.runs.size(), 1u);

  silent_ = false;
  elevation_.canElevate = false;
  EXPECT_THROW(MakeLauncher().Run(), Failure);
  EXPECT_TRUE(processes_.commandLines.empty());
  EXPECT_FALSE(std::filesystem::exists(Installer()));
  // One probe per run, three in all, each given the host folder with its trailing separator.
  EXPECT_EQ(elevation_.probed, (std::vector<std::string>(3, host_.str() + "/")));
}

}  // namespace
}  // namespace ml
