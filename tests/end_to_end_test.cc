// The built programs, run as a user would run them, in scratch folders.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "tests/test_util.h"

namespace ml {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;

std::string ShellQuote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

struct Result {
  int status;
  std::string errors;
};

// Runs a command line through the shell with its standard error captured.
Result RunShell(const std::string& command, const fs::path& scratch) {
  const fs::path err = scratch / "stderr.txt";
  int raw = std::system((command + " 2>" + ShellQuote(err.string()) + " </dev/null").c_str());
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, fs::exists(err) ? ReadFile(err) : ""};
}

// An installer that records its arguments, one run per line, and notices overlapping runs.
const char kRecordingInstaller[] = R"(#!/bin/sh
here=$(dirname "$0")
[ -e "$here/running" ] && echo OVERLAP >> "$here/log"
: > "$here/running"
printf '%s|%s\n' "$#" "$1" >> "$here/log"
sleep 0.05
rm "$here/running"
case "$1" in *fail*) exit 9;; esac
exit 0
)";

class LauncherEndToEnd : public ::testing::Test {
 protected:
  LauncherEndToEnd() {
    fs::copy_file(fs::path(ML_DIST_DIR) / "ModuleLauncher", program_ / "ModuleLauncher");
    WriteFile(host_ / "ModuleInstall.exe", kRecordingInstaller);
    fs::permissions(host_ / "ModuleInstall.exe", fs::perms::owner_all);
  }

  Result Launch() {
    return RunShell("cd " + ShellQuote(program_.str()) + " && env -u MODULE_LAUNCHER_REGISTRY TEMP=" +
                   ShellQuote(host_.str()) + " ./ModuleLauncher",
               scratch_.path());
  }
  std::string Log() { return fs::exists(host_ / "log") ? ReadFile(host_ / "log") : ""; }

  TempDir program_;
  TempDir host_;
  TempDir scratch_;
};

TEST_F(LauncherEndToEnd, RunsTheInstallerOncePerModuleOneAtATime) {
  for (const char* name : {"a.bbl", "b c.dct", "-dash.brp", "notes.txt"}) {
    WriteFile(program_ / name, "m");
  }
  Result result = Launch();
  EXPECT_EQ(result.status, 0) << result.errors;
  std::string log = Log();
  EXPECT_EQ(log.find("OVERLAP"), std::string::npos);
  for (const char* name : {"a.bbl", "b c.dct", "-dash.brp"}) {
    EXPECT_NE(log.find("1|" + program_.str() + "/" + name + "\n"), std::string::npos) << log;
  }
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3);
}

TEST_F(LauncherEndToEnd, FailingInstallerRunGivesStatus1) {
  WriteFile(program_ / "fail.bbl", "m");
  WriteFile(program_ / "ok.bbl", "m");
  EXPECT_EQ(Launch().status, 1);
  const std::string log = Log();
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2);
}

TEST_F(LauncherEndToEnd, NoModulesGivesStatus2AndSaysWhere) {
  Result result = Launch();
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.errors, "Module Launcher: Unable to find modules to install in: \n\n" +
                               program_.str() + "/\n\nPlease put ModuleLauncher in the same "
                               "folder as your modules.\n");
}

TEST_F(LauncherEndToEnd, InstallerThatCannotStartGivesStatus3) {
  fs::remove(host_ / "ModuleInstall.exe");
  fs::create_directory(host_ / "ModuleInstall.exe");  // a folder cannot be started
  WriteFile(program_ / "a.bbl", "m");
  Result result = Launch();
  EXPECT_EQ(result.status, 3);
  EXPECT_NE(result.errors.find(host_.str() + "/ModuleInstall.exe"), std::string::npos)
      << result.errors;
}

TEST_F(LauncherEndToEnd, HostFolderFromRegistryFile) {
  TempDir otherHost;
  fs::copy_file(host_ / "ModuleInstall.exe", otherHost / "ModuleInstall.exe");
  WriteFile(scratch_ / "host.reg",
            "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Lantrel]\n"
            "\"INSTALLDIR\"=\"" + otherHost.str() + "\"\n");
  WriteFile(program_ / "a.bbl", "m");
  Result result = RunShell("cd " + ShellQuote(program_.str()) + " && MODULE_LAUNCHER_REGISTRY=" +
                          ShellQuote((scratch_ / "host.reg").string()) + " ./ModuleLauncher",
                      scratch_.path());
  EXPECT_EQ(result.status, 0) << result.errors;
  EXPECT_TRUE(fs::exists(otherHost / "log"));

  WriteFile(scratch_ / "host.reg", "not a registry file\n");
  result = RunShell("cd " + ShellQuote(program_.str()) + " && MODULE_LAUNCHER_REGISTRY=" +
                   ShellQuote((scratch_ / "host.reg").string()) + " ./ModuleLauncher",
               scratch_.path());
  EXPECT_EQ(result.status, 3);
  EXPECT_NE(result.errors.find("host.reg' line 1"), std::string::npos) << result.errors;
}

TEST_F(LauncherEndToEnd, FirstStartExtractsTheInstallerIntoAnEmptyHostFolder) {
  fs::remove(host_ / "ModuleInstall.exe");
  for (const char* name : {"a.bbl", "b c.dct"}) WriteFile(program_ / name, name);
  Result result = Launch();
  EXPECT_EQ(result.status, 0) << result.errors;
  EXPECT_EQ(ReadFile(host_ / "ModuleInstall.exe"),
            ReadFile(fs::path(ML_DIST_DIR) / "ModuleInstall"));
  for (const char* name : {"a.bbl", "b c.dct"}) {
    EXPECT_EQ(ReadFile(host_ / "Modules" / name), name);
  }
  std::vector<std::string> hostFiles;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(host_.path())) {
    hostFiles.push_back(fs::relative(entry.path(), host_.path()).string());
  }
  std::sort(hostFiles.begin(), hostFiles.end());
  EXPECT_EQ(hostFiles, (std::vector<std::string>{"ModuleInstall.exe", "Modules", "Modules/a.bbl",
                                                 "Modules/b c.dct"}));
}

TEST_F(LauncherEndToEnd, DamagedPayloadGivesStatus3AndSaysWhere) {
  fs::remove(host_ / "ModuleInstall.exe");
  WriteFile(program_ / "a.bbl", "m");
  std::string launcher = ReadFile(program_ / "ModuleLauncher");
  launcher[launcher.size() - 1] = '\x7f';  // the header position now lies past the end
  WriteFile(program_ / "ModuleLauncher", launcher);
  Result result = Launch();
  EXPECT_EQ(result.status, 3);
  EXPECT_NE(result.errors.find("payload damaged: header position "), std::string::npos)
      << result.errors;
  EXPECT_NE(result.errors.find(program_.str() + "/ModuleLauncher"), std::string::npos);
  EXPECT_FALSE(fs::exists(host_ / "Modules"));
}

class InstallerEndToEnd : public ::testing::Test {
 protected:
  Result Install(const std::string& args) {
    return RunShell("env -u MODULE_LAUNCHER_REGISTRY TEMP=" + ShellQuote(host_.str()) + " " +
                   ShellQuote(std::string(ML_DIST_DIR) + "/ModuleInstall") + " " + args,
               scratch_.path());
  }
  TempDir host_;
  TempDir scratch_;
};

TEST_F(InstallerEndToEnd, CopiesTheModuleAndReplacesAnOlderCopy) {
  WriteFile(scratch_ / "my mod.bbl", "new contents");
  ASSERT_EQ(Install(ShellQuote((scratch_ / "my mod.bbl").string())).status, 0);
  EXPECT_EQ(ReadFile(host_ / "Modules" / "my mod.bbl"), "new contents");

  WriteFile(scratch_ / "my mod.bbl", "v2");
  ASSERT_EQ(Install(ShellQuote((scratch_ / "my mod.bbl").string())).status, 0);
  EXPECT_EQ(ReadFile(host_ / "Modules" / "my mod.bbl"), "v2");
  EXPECT_EQ(std::distance(fs::directory_iterator(host_ / "Modules"), fs::directory_iterator()), 1);
}

TEST_F(InstallerEndToEnd, FailuresExit1WithTheReason) {
  struct Row {
    std::string args;
    std::string reason;
  };
  const Row rows[] = {
      {"", "expected one module file"},
      {ShellQuote((scratch_ / "missing.bbl").string()), "missing.bbl"},
      {"a b", "expected one module file"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args);
    Result result = Install(row.args);
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.errors.find(row.reason), std::string::npos) << result.errors;
  }
  EXPECT_EQ(Install("--help").status, 0);
}

}  // namespace
}  // namespace ml
