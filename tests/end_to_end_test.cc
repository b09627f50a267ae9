// The built programs, run as a user would run them, in scratch folders.
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <regex>
#include <set>
#include <sstream>

#include "launcher/module_list.h"
#include "platform/posix/descriptor.h"
#include "tests/program_run.h"
#include "tests/regex_quoted.h"
#include "tests/test_util.h"
#include "tools/payload_tool.h"

namespace ml {
namespace {

using test::RegexQuoted;

namespace fs = std::filesystem;
using test::ReadFile;
using test::RunResult;
using test::TempDir;
using test::WriteFile;

using test::ReadRuns;
using test::Runs;

class LauncherEndToEnd : public ::testing::Test {
 protected:
  LauncherEndToEnd() {
    fs::copy_file(fs::path(ML_DIST_DIR) / "ModuleLauncher", program_ / "ModuleLauncher");
    fs::copy_file(ML_RECORDING_INSTALLER, host_ / "ModuleInstall.exe");
  }

  RunResult Launch(std::vector<std::string> environment = {}) {
    return LaunchWith({}, std::move(environment));
  }
  RunResult LaunchWith(const std::vector<std::string>& args,
                       std::vector<std::string> environment = {}) {
    if (environment.empty()) environment = {"TEMP=" + host_.str()};
    return test::RunProgram({.program = "./ModuleLauncher",
                             .args = args,
                             .folder = folder_,
                             .environment = test::CleanEnvironment(environment)},
                            scratch_.path());
  }
  Runs InstallerRuns() { return ReadRuns(host_ / "log"); }

  TempDir program_;
  TempDir host_;
  TempDir scratch_;
  fs::path folder_ = program_.path();  // where the launcher lies and runs
};

// Whatever a module's name and the launcher's folder hold, the installer gets the module's
// full path as one argument, exactly.
TEST_F(LauncherEndToEnd, EachModuleReachesTheInstallerAsOneExactArgumentOneRunAtATime) {
  const std::vector<std::string> modules = {
      "a.bbl",
      "with space.dct",
      "double\"quote.bbl",
      "\"quoted all\".cmt",
      "back\\slash.dev",
      "back\\\\\"slashes and quote.brp",
      "-leading-dash.bbl",
      "--help.dct",
      "tab\there.bbl",
      "new\nline.cmt",
      "not utf-8 \xff\xfe\x80.dev",
      "shell $(x) `y` 'z' ;&|*.brp",
  };
  // The launcher's own folder name is part of every module path.
  folder_ = program_ / "folder \"with\" \\\" quotes,\ttab and\nnewline \xff";
  fs::create_directory(folder_);
  fs::rename(program_ / "ModuleLauncher", folder_ / "ModuleLauncher");
  for (const std::string& name : modules) WriteFile(folder_ / name, "m");
  WriteFile(folder_ / "notes.txt", "not a module");
  RunResult result = Launch();
  EXPECT_EQ(result.status, 0) << result.errors;
  EXPECT_FALSE(fs::exists(host_ / "overlap"));

  Runs expected;
  for (const std::string& name : modules) expected.push_back({(folder_ / name).string()});
  Runs runs = InstallerRuns();
  std::sort(expected.begin(), expected.end());
  std::sort(runs.begin(), runs.end());
  EXPECT_EQ(runs, expected);
}

TEST_F(LauncherEndToEnd, FailingInstallerRunGivesStatus1) {
  WriteFile(program_ / "fail.bbl", "m");
  WriteFile(program_ / "ok.bbl", "m");
  EXPECT_EQ(Launch().status, 1);
  EXPECT_EQ(InstallerRuns().size(), 2u);
}

// A program that starts the launcher may ignore SIGCHLD, which the launcher then inherits;
// its children would be reaped unseen, and no installer run could be waited for.
TEST_F(LauncherEndToEnd, AnIgnoredChildSignalIsNotInherited) {
  WriteFile(program_ / "one.bbl", "m");
  const RunResult result =
      test::RunProgram({.program = "./ModuleLauncher",
                        .args = {},
                        .folder = folder_,
                        .environment = test::CleanEnvironment({"TEMP=" + host_.str()}),
                        .restrict = [] { signal(SIGCHLD, SIG_IGN); }},
                       scratch_.path());
  EXPECT_EQ(result.status, 0) << result.errors;
  EXPECT_EQ(InstallerRuns().size(), 1u);
}

TEST_F(LauncherEndToEnd, NoModulesGivesStatus2AndSaysWhere) {
  RunResult result = Launch();
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.errors, "Module Launcher: Unable to find modules to install in: \n\n" +
                               program_.str() +
                               "/\n\nPlease put ModuleLauncher in the same "
                               "folder as your modules.\n");
}

TEST_F(LauncherEndToEnd, InstallerThatCannotStartGivesStatus3) {
  fs::remove(host_ / "ModuleInstall.exe");
  fs::create_directory(host_ / "ModuleInstall.exe");  // a folder cannot be started
  WriteFile(program_ / "a.bbl", "m");
  RunResult result = Launch();
  EXPECT_EQ(result.status, 3);
  EXPECT_NE(result.errors.find(host_.str() + "/ModuleInstall.exe"), std::string::npos)
      << result.errors;
}

// The shipped installer opens each module it is given: a pipe among them would hang the run.
TEST_F(LauncherEndToEnd, NamedPipeAmongTheModulesIsPassedOver) {
  fs::remove(host_ / "ModuleInstall.exe");
  WriteFile(program_ / "a.bbl", "module");
  ASSERT_EQ(mkfifo((program_ / "pipe.dct").c_str(), 0644), 0);
  RunResult result = Launch();
  EXPECT_EQ(result.status, 0) << result.errors;
  EXPECT_EQ(test::Listing(host_ / "Modules"), std::set<std::string>{"a.bbl"});
}

// A desktop whose dialog program cannot show the message (not runnable, or the text too long
// for a command line) leaves it on standard error and the run's status as it was.
TEST_F(LauncherEndToEnd, DialogThatCannotBeShownLeavesTheStatus) {
  TempDir bin;
  const auto launchOnDesktop = [&](const std::string& hostChoice) {
    std::vector<std::string> environment = {hostChoice, "DISPLAY=:99", "PATH=" + bin.str()};
    for (const std::string& entry : test::CleanEnvironment()) {
      if (entry.rfind("PATH=", 0) != 0 && entry.rfind("DISPLAY=", 0) != 0) {
        environment.push_back(entry);
      }
    }
    return test::RunProgram(
        {.program = "./ModuleLauncher", .args = {}, .folder = folder_, .environment = environment},
        scratch_.path());
  };
  WriteFile(bin / "zenity", "#!/nonexistent/interpreter\n");
  fs::permissions(bin / "zenity", fs::perms::owner_all);
  RunResult result = launchOnDesktop("TEMP=" + host_.str());
  EXPECT_EQ(result.status, 2) << result.errors;
  EXPECT_NE(result.errors.find("Unable to find modules"), std::string::npos) << result.errors;
  EXPECT_NE(result.errors.find("could not be shown as a dialog"), std::string::npos)
      << result.errors;

  // A host folder name too long for one argument of a command line makes the error report
  // too long for zenity's.
  WriteFile(bin / "zenity", "#!/bin/sh\nexit 0\n");
  WriteFile(program_ / "a.bbl", "m");
  std::string deep = host_.str();
  for (int i = 0; i < 700; ++i) deep += "/" + std::string(200, 'd');
  WriteFile(scratch_ / "host.reg",
            "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Lantrel]\n"
            "\"INSTALLDIR\"=\"" +
                deep + "\"\n");
  result = launchOnDesktop("MODULE_LAUNCHER_REGISTRY=" + (scratch_ / "host.reg").string());
  EXPECT_EQ(result.status, 3) << result.errors.substr(0, 200);
  EXPECT_NE(result.errors.find("Argument list too long"), std::string::npos)
      << result.errors.substr(0, 200);
}

TEST_F(LauncherEndToEnd, HostFolderFromRegistryFile) {
  TempDir otherHost;
  fs::copy_file(host_ / "ModuleInstall.exe", otherHost / "ModuleInstall.exe");
  WriteFile(scratch_ / "host.reg",
            "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Lantrel]\n"
            "\"INSTALLDIR\"=\"" +
                otherHost.str() + "\"\n");
  WriteFile(program_ / "a.bbl", "m");
  const std::string registry = "MODULE_LAUNCHER_REGISTRY=" + (scratch_ / "host.reg").string();
  RunResult result = Launch({registry});
  EXPECT_EQ(result.status, 0) << result.errors;
  EXPECT_TRUE(fs::exists(otherHost / "log"));

  WriteFile(scratch_ / "host.reg", "not a registry file\n");
  result = Launch({registry});
  EXPECT_EQ(result.status, 3);
  EXPECT_NE(result.errors.find("host.reg' line 1"), std::string::npos) << result.errors;
}

TEST_F(LauncherEndToEnd, FirstStartExtractsTheInstallerIntoAnEmptyHostFolder) {
  fs::remove(host_ / "ModuleInstall.exe");
  for (const char* name : {"a.bbl", "b c.dct"}) WriteFile(program_ / name, name);
  RunResult result = Launch();
  EXPECT_EQ(result.status, 0) << result.errors;
  EXPECT_EQ(ReadFile(host_ / "ModuleInstall.exe"),
            ReadFile(fs::path(ML_DIST_DIR) / "ModuleInstall"));
  for (const char* name : {"a.bbl", "b c.dct"}) {
    EXPECT_EQ(ReadFile(host_ / "Modules" / name), name);
  }
  EXPECT_EQ(
      test::Listing(host_.path()),
      (std::set<std::string>{"ModuleInstall.exe", "Modules/", "Modules/a.bbl", "Modules/b c.dct"}));
}

TEST_F(LauncherEndToEnd, DamagedPayloadGivesStatus3AndSaysWhere) {
  fs::remove(host_ / "ModuleInstall.exe");
  WriteFile(program_ / "a.bbl", "m");
  std::string launcher = ReadFile(program_ / "ModuleLauncher");
  launcher[launcher.size() - 1] = '\x7f';  // the header position now lies past the end
  WriteFile(program_ / "ModuleLauncher", launcher);
  RunResult result = Launch();
  EXPECT_EQ(result.status, 3);
  EXPECT_NE(result.errors.find("Module Launcher: ModuleLauncher is damaged: its built-in "
                               "installer cannot be read. Download it again.\n\npayload "
                               "damaged: header position "),
            std::string::npos)
      << result.errors;
  EXPECT_NE(result.errors.find(program_.str() + "/ModuleLauncher"), std::string::npos);
  EXPECT_FALSE(fs::exists(host_ / "Modules"));
}

// The log's steps, each with its continuation lines, without the time stamps.
std::vector<std::string> LogSteps(const std::string& log) {
  static const std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z  )");
  std::vector<std::string> steps;
  std::istringstream lines(log);
  std::string line;
  while (std::getline(lines, line)) {
    std::smatch match;
    if (std::regex_search(line, match, stamp, std::regex_constants::match_continuous)) {
      steps.push_back(match.suffix());
    } else if (!steps.empty() && line.rfind("    ", 0) == 0) {
      steps.back() += "\n" + line.substr(4);
    } else {
      steps.push_back("NOT A STEP: " + line);
    }
  }
  return steps;
}

// Two runs append to one log: one with a failing module, then one whose installer cannot be
// started. Every step is there, and each failure in full.
TEST_F(LauncherEndToEnd, LogOfTwoRunsInOneFile) {
  WriteFile(program_ / "ok.bbl", "m");
  WriteFile(program_ / "fail.bbl", "m");
  const std::string log = (scratch_ / "run.log").string();
  const std::string host = host_.str() + "/";
  const std::string installer = host + "ModuleInstall.exe";
  EXPECT_EQ(LaunchWith({"/LOG=" + log, "extra"}).status, 1);
  fs::remove(host_ / "ModuleInstall.exe");
  WriteFile(host_ / "ModuleInstall.exe", "present, but no program that may be run");
  EXPECT_EQ(LaunchWith({"--log=" + log, "extra"}).status, 3);

  const std::string started =
      "Module Launcher " ML_VERSION " started: '" + program_.str() + "/ModuleLauncher'";
  const std::string start = "start \"" + RegexQuoted(installer) + "\" \"" +
                            RegexQuoted(program_.str()) + "/(ok|fail)\\.bbl\" ";
  // The steps with which each of the two runs opens, up to its first installer start.
  const auto opening = [&](const std::string& logSwitch) {
    return std::vector<std::string>{
        RegexQuoted(started),
        "arguments: \"" + RegexQuoted(logSwitch + log) + "\" \"extra\"",
        "ignored argument \"extra\": not a switch of this program",
        "interactive: messages and progress are shown",
        "host folder: '" + RegexQuoted(host) + "', from TEMP, as the registry names no host folder",
        "installer present: '" + RegexQuoted(installer) + "'",
        "2 module files in '" + RegexQuoted(program_.str()) + "/'",
        start + "\\(1 of 2\\)",
    };
  };
  std::vector<std::string> expected;
  const auto add = [&](const std::vector<std::string>& steps) {
    expected.insert(expected.end(), steps.begin(), steps.end());
  };
  add(opening("/LOG="));
  add({
      "(ok\\.bbl: the installer ended with exit code 0|fail\\.bbl: the installer ended with exit "
      "code 9) after \\d+ ms",
      start + "\\(2 of 2\\)",
      "(ok\\.bbl: the installer ended with exit code 0|fail\\.bbl: the installer ended with exit "
      "code 9) after \\d+ ms",
      RegexQuoted("message: 1 of 2 modules was not installed: fail.bbl (exit code 9). Close the "
                  "host application if it is running, then start ModuleLauncher again.\\n\\nThe "
                  "installer " +
                  installer +
                  " ended with the exit code given for each module; "
                  "the others ended with 0."),
      "finished: the installer failed for at least one module: exit status 1",
  });
  add(opening("--log="));
  add({
      "failed: The module installer cannot be started, so (ok|fail)\\.bbl and the modules after "
      "it were not installed\\. Delete " +
          RegexQuoted(installer) +
          " so that ModuleLauncher "
          "writes it again, then start ModuleLauncher again\\.\\\\n\\\\nstart '" +
          RegexQuoted(installer) + "': .+",
      "finished: the run ended with the error report: exit status 3",
  });
  const std::vector<std::string> steps = LogSteps(ReadFile(log));
  for (std::size_t i = 0; i < std::max(steps.size(), expected.size()); ++i) {
    SCOPED_TRACE(i);
    ASSERT_LT(i, steps.size()) << "missing: " << expected[i];
    ASSERT_LT(i, expected.size()) << "more: " << steps[i];
    EXPECT_TRUE(std::regex_match(steps[i], std::regex(expected[i])))
        << steps[i] << "\n  expected: " << expected[i];
  }
}

TEST_F(LauncherEndToEnd, LogThatCannotBeWrittenIsToldAndTheRunGoesOn) {
  WriteFile(program_ / "a.bbl", "m");
  const std::string log = (scratch_ / "no folder" / "run.log").string();
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"/log=" + log}, std::vector<std::string>{"/S", "/LOG=" + log}}) {
    SCOPED_TRACE(args.size());
    fs::remove(host_ / "log");
    const RunResult result = LaunchWith(args);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.errors, "Module Launcher: The log file " + log +
                                 " cannot be written, so this run keeps no log. The modules are "
                                 "installed all the same.\n\nopen '" +
                                 log + "': No such file or directory\n");
    EXPECT_EQ(InstallerRuns().size(), 1u);
  }
}

// A silent run tells the installer through its environment, and only then; the installer's
// command line stays the module path alone.
TEST_F(LauncherEndToEnd, SilentRunMakesTheInstallerSilentToo) {
  WriteFile(program_ / "a.bbl", "m");
  for (const char* silentSwitch : {"", "/s", "--silent"}) {
    SCOPED_TRACE(silentSwitch);
    fs::remove(host_ / "silent");
    fs::remove(host_ / "log");
    const bool silent = *silentSwitch != '\0';
    const RunResult result =
        LaunchWith(silent ? std::vector<std::string>{silentSwitch} : std::vector<std::string>{});
    EXPECT_EQ(result.status, 0) << result.errors;
    EXPECT_EQ(fs::exists(host_ / "silent"), silent);
    EXPECT_EQ(InstallerRuns(), (Runs{{program_.str() + "/a.bbl"}}));
  }
}

// The launcher run with a terminal as its standard error: all it wrote there, and its status.
RunResult LaunchOnTerminal(const fs::path& folder, const std::vector<std::string>& args,
                           const std::vector<std::string>& environment) {
  int terminal = -1;
  const pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
  if (pid < 0) return {-1, "forkpty failed"};
  if (pid == 0) {
    if (chdir(folder.c_str()) != 0) _exit(121);
    std::vector<char*> envp;
    for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    std::vector<char*> argv = {const_cast<char*>("./ModuleLauncher")};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execve(argv[0], argv.data(), envp.data());
    _exit(122);
  }
  posix::Descriptor master(terminal);
  std::string shown;
  char buffer[4096];
  ssize_t got;
  while ((got = posix::RetryAfterSignal(read, master.get(), buffer, sizeof buffer)) > 0) {
    shown.append(buffer, static_cast<std::size_t>(got));
  }
  master.Close();
  int status = 0;
  waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, shown};
}

// Over more than a few modules the progress is one line on standard error, rewritten for
// each module and erased at the end, but only when standard error is a terminal.
TEST_F(LauncherEndToEnd, ProgressLineOnATerminalOnly) {
  for (const char* name : {"a.bbl", "b.bbl", "c.bbl", "d.bbl"}) WriteFile(program_ / name, "m");
  EXPECT_EQ(Launch().errors, "");  // standard error is a file here

  const RunResult result =
      LaunchOnTerminal(program_.path(), {}, test::CleanEnvironment({"TEMP=" + host_.str()}));
  EXPECT_EQ(result.status, 0);
  std::string expected;
  const std::vector<std::string> listed = ListFilesBySuffix(program_.str(), kModuleSuffixes);
  for (std::size_t i = 0; i < listed.size(); ++i) {
    expected += "\r\x1b[K" + std::to_string(i + 1) + " of 4: installing " + listed[i];
  }
  EXPECT_EQ(result.errors, expected + "\r\x1b[K");
}

// Module names that try to act on their reader reach the installer exactly, and every text a
// person reads escaped: the failure summary on standard error (a file, then a terminal), the
// progress line and the log.
TEST_F(LauncherEndToEnd, HostileNamesReachNoTextAPersonReadsRaw) {
  using test::ShowsNothingRaw;
  for (const std::string& name : test::kHostileNames) WriteFile(program_ / name, "m");
  const std::string log = (scratch_ / "run.log").string();
  const RunResult result = LaunchWith({"/LOG=" + log});
  EXPECT_EQ(result.status, 1);
  Runs expected;
  for (const std::string& name : test::kHostileNames) {
    expected.push_back({program_.str() + "/" + name});
  }
  Runs runs = InstallerRuns();
  std::sort(expected.begin(), expected.end());
  std::sort(runs.begin(), runs.end());
  EXPECT_EQ(runs, expected);
  EXPECT_TRUE(ShowsNothingRaw(result.errors, LineBreaks::kKept)) << result.errors;
  EXPECT_EQ(std::count(result.errors.begin(), result.errors.end(), '\n'), 3) << result.errors;
  for (const std::string& name : test::kHostileNames) {
    EXPECT_NE(result.errors.find(Escaped(name) + " (exit code 9)"), std::string::npos)
        << result.errors;
  }
  std::istringstream lines(ReadFile(log));
  std::string line;
  while (std::getline(lines, line)) EXPECT_TRUE(ShowsNothingRaw(line)) << line;

  // The terminal takes the progress's own line erasing and turns each line break into CR LF.
  const RunResult terminal =
      LaunchOnTerminal(program_.path(), {}, test::CleanEnvironment({"TEMP=" + host_.str()}));
  EXPECT_EQ(terminal.status, 1);
  std::string shown = std::regex_replace(terminal.errors, std::regex("\r\x1b\\[K"), "");
  shown = std::regex_replace(shown, std::regex("\r\n"), "\n");
  EXPECT_TRUE(ShowsNothingRaw(shown, LineBreaks::kKept)) << shown;
  for (const std::string& name : test::kHostileNames) {
    EXPECT_NE(shown.find("installing " + Escaped(name)), std::string::npos) << shown;
  }
}

TEST_F(LauncherEndToEnd, HelpShowsTheUsageAndInstallsNothing) {
  fs::remove(host_ / "ModuleInstall.exe");
  WriteFile(program_ / "a.bbl", "m");
  for (const char* help : {"/?", "-h", "--help"}) {
    SCOPED_TRACE(help);
    const RunResult result = LaunchWith({help});  // the usage goes to standard output
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.errors, "");
    EXPECT_TRUE(test::Listing(host_.path()).empty());
  }
}

// First starts at one moment against one empty host folder: every launcher extracts and
// runs its module, and the installer they leave is the shipped one, byte for byte.
TEST(LaunchersAtOnce, ShareOneEmptyHostFolder) {
  constexpr int kLaunchers = 8;
  const std::string shipped = ReadFile(fs::path(ML_DIST_DIR) / "ModuleInstall");
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    TempDir host;
    std::vector<std::unique_ptr<TempDir>> programs;
    std::vector<pid_t> started;
    test::StartGate gate;
    for (int i = 0; i < kLaunchers; ++i) {
      const TempDir& program = *programs.emplace_back(std::make_unique<TempDir>());
      fs::copy_file(fs::path(ML_DIST_DIR) / "ModuleLauncher", program / "ModuleLauncher");
      WriteFile(program / ("module-" + std::to_string(i) + ".bbl"), std::to_string(i));
      started.push_back(test::StartProgram(
          {"./ModuleLauncher", {}, program.path(), test::CleanEnvironment({"TEMP=" + host.str()})},
          program / "stderr.txt", &gate));
    }
    gate.Open();
    std::set<std::string> expected = {"ModuleInstall.exe", "Modules/"};
    for (int i = 0; i < kLaunchers; ++i) {
      const RunResult result = test::FinishProgram(started[i], *programs[i] / "stderr.txt");
      EXPECT_EQ(result.status, 0) << result.errors;
      const std::string module = "module-" + std::to_string(i) + ".bbl";
      EXPECT_EQ(ReadFile(host / "Modules" / module), std::to_string(i));
      expected.insert("Modules/" + module);
    }
    EXPECT_TRUE(ReadFile(host / "ModuleInstall.exe") == shipped);
    EXPECT_EQ(test::Listing(host.path()), expected);
  }
}

// Launchers started at one moment, with an entry flagged for backup over a file of the user's:
// they extract one after the other, and one that waited finds the installer and leaves the
// first one's files alone, so the backup keeps the user's file: a second extraction would
// move the first one's new file over it.
TEST(LaunchersAtOnce, KeepTheUsersFileInTheBackup) {
  constexpr int kLaunchers = 4;
  TempDir scratch;
  const fs::path launcher = scratch / "ModuleLauncher";
  WriteFile(scratch / "config.ini", "the payload's settings");
  std::ostringstream out, err;
  ASSERT_EQ(
      RunPayloadTool({"payload-tool", "add", (fs::path(ML_DIST_DIR) / "ModuleLauncher").string(),
                      (scratch / "config.ini").string(), "--backup", "-o", launcher.string()},
                     out, err),
      0)
      << err.str();
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    TempDir host;
    WriteFile(host / "config.ini", "the user's settings");
    std::vector<std::unique_ptr<TempDir>> programs;
    std::vector<pid_t> started;
    test::StartGate gate;
    for (int i = 0; i < kLaunchers; ++i) {
      const TempDir& program = *programs.emplace_back(std::make_unique<TempDir>());
      fs::copy_file(launcher, program / "ModuleLauncher");
      WriteFile(program / ("module-" + std::to_string(i) + ".bbl"), std::to_string(i));
      started.push_back(test::StartProgram(
          {"./ModuleLauncher", {}, program.path(), test::CleanEnvironment({"TEMP=" + host.str()})},
          program / "stderr.txt", &gate));
    }
    gate.Open();
    for (int i = 0; i < kLaunchers; ++i) {
      const RunResult result = test::FinishProgram(started[i], *programs[i] / "stderr.txt");
      EXPECT_EQ(result.status, 0) << result.errors;
    }
    EXPECT_EQ(ReadFile(host / "config.ini.Form1.backup"), "the user's settings");
    EXPECT_EQ(ReadFile(host / "config.ini"), "the payload's settings");
    EXPECT_EQ(test::Listing(host.path()).size(), 3u + 1 + kLaunchers);  // no temporary file
  }
}

class InstallerEndToEnd : public ::testing::Test {
 protected:
  RunResult Install(const std::vector<std::string>& args) {
    return test::RunProgram({.program = std::string(ML_DIST_DIR) + "/ModuleInstall",
                             .args = args,
                             .folder = scratch_.path(),
                             .environment = test::CleanEnvironment({"TEMP=" + host_.str()})},
                            scratch_.path());
  }
  TempDir host_;
  TempDir scratch_;
};

TEST_F(InstallerEndToEnd, CopiesTheModuleAndReplacesAnOlderCopy) {
  WriteFile(scratch_ / "my mod.bbl", "new contents");
  ASSERT_EQ(Install({(scratch_ / "my mod.bbl").string()}).status, 0);
  EXPECT_EQ(ReadFile(host_ / "Modules" / "my mod.bbl"), "new contents");

  // The older copy's permissions stay with the newer one.
  fs::permissions(host_ / "Modules" / "my mod.bbl", fs::perms::owner_read | fs::perms::owner_write);
  WriteFile(scratch_ / "my mod.bbl", "v2");
  ASSERT_EQ(Install({(scratch_ / "my mod.bbl").string()}).status, 0);
  EXPECT_EQ(ReadFile(host_ / "Modules" / "my mod.bbl"), "v2");
  EXPECT_EQ(fs::status(host_ / "Modules" / "my mod.bbl").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(std::distance(fs::directory_iterator(host_ / "Modules"), fs::directory_iterator()), 1);
}

TEST_F(InstallerEndToEnd, FailuresExit1WithTheReason) {
  struct Row {
    std::vector<std::string> args;
    std::string reason;
  };
  const Row rows[] = {
      {{}, "expected one module file"},
      {{(scratch_ / "missing.bbl").string()}, "missing.bbl"},
      {{"a", "b"}, "expected one module file"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.reason);
    RunResult result = Install(row.args);
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.errors.find(row.reason), std::string::npos) << result.errors;
  }
  EXPECT_EQ(Install({"--help"}).status, 0);
}

}  // namespace
}  // namespace ml
