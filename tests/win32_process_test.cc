// The Win32 process runner against real processes under Wine.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "launcher/host_access.h"
#include "platform/command_line.h"
#include "platform/elevation.h"
#include "platform/error.h"
#include "platform/paths.h"
#include "platform/platform.h"
#include "platform/win32/win32.h"
#include "tests/test_util.h"
#include "tests/win32_test_util.h"

namespace ml {
namespace {

namespace fs = std::filesystem;

// The recording installer copied to name below dir.
std::string Installer(const test::TempDir& dir, const std::string& name) {
  const fs::path path = dir.path() / ToPath(name);
  fs::create_directories(path.parent_path());
  fs::copy_file(test::TestProgramFolder() / "recording-installer.exe", path);
  return FromPath(path);
}

test::Runs Runs(const std::string& program) {
  return test::ReadRuns(ToPath(program).parent_path() / "log");
}

TEST(Win32ProcessRunner, ExitCodesComeBack) {
  test::TempDir dir;
  const std::string program = Installer(dir, "ModuleInstall.exe");
  for (const std::int32_t code : {0, 1, 7, 255, 3000, -1}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(test::Run(program, QuoteArgument("exit:" + std::to_string(code))), code);
  }
}

TEST(Win32ProcessRunner, PathsWithSpacesAndOtherScriptsReachTheProgramWhole) {
  test::TempDir dir;
  const std::string program =
      Installer(dir, "Host Dir \xe6\xa8\xa1\\Module Install.exe");
  const std::string module = "C:\\Program Files\\My Mods\\caf\xc3\xa9 \xe6\xa8\xa1\xe5\x9d\x97.bbl";
  EXPECT_EQ(test::Run(program, QuoteArgument(module)), 0);
  EXPECT_EQ(Runs(program), (test::Runs{{module}}));
}

TEST(Win32ProcessRunner, ABlankInThePathNeverStartsAShorterName) {
  // Without the program named apart from the command line, Windows would try "...\Host.exe"
  // for "...\Host Dir\ModuleInstall.exe".
  test::TempDir dir;
  const std::string decoy = Installer(dir, "Host.exe");
  const std::string missing = FromPath(dir.path() / "Host Dir" / "ModuleInstall.exe");
  EXPECT_THROW(test::Run(missing, QuoteArgument("x")), Failure);
  EXPECT_EQ(Runs(decoy), test::Runs{});
}

TEST(Win32ProcessRunner, ProgramThatCannotStartIsReportedWithTheSystemsReason) {
  test::TempDir dir;
  const std::string missing = FromPath(dir.path() / "ModuleInstall.exe");
  const std::string notAProgram = FromPath(dir.path() / "notes.exe");
  test::WriteFile(ToPath(notAProgram), "just text, not a program");
  for (const std::string& program : {missing, notAProgram}) {
    SCOPED_TRACE(program);
    try {
      test::Run(program, QuoteArgument("a.bbl"));
      ADD_FAILURE() << "no failure";
    } catch (const Failure& failure) {
      const std::string message = failure.what();
      const std::string prefix = "start '" + program + "': ";
      ASSERT_EQ(message.rfind(prefix, 0), 0u) << message;
      const std::string reason = message.substr(prefix.size());
      EXPECT_FALSE(reason.empty());
      EXPECT_EQ(reason.find("system error"), std::string::npos) << reason;  // FormatMessage's own
      EXPECT_NE(reason.back(), '\n');
    }
  }
}

// The way taken for a program that asks for elevation (which Wine never refuses): the same
// arguments, the exit code, and the system's reason when nothing can start.
TEST(Win32ProcessRunner, ThroughTheShellArgumentsAndExitCodeSurvive) {
  test::TempDir dir;
  const std::string program = Installer(dir, "Host Dir\\ModuleInstall.exe");
  const std::string module = "C:\\My Mods\\a \"b\" \xe6\xa8\xa1.bbl";
  EXPECT_EQ(win32::RunThroughShell(program, QuoteProgram(program) + " " + QuoteArgument(module) +
                                                " " + QuoteArgument("exit:4")),
            4);
  EXPECT_EQ(Runs(program), (test::Runs{{module, "exit:4"}}));

  const std::string missing = FromPath(dir.path() / "missing.exe");
  try {
    win32::RunThroughShell(missing, QuoteProgram(missing));
    ADD_FAILURE() << "no failure";
  } catch (const Failure& failure) {
    EXPECT_EQ(std::string(failure.what()).rfind("start '" + missing + "': ", 0), 0u)
        << failure.what();
  }
}

// An installer in a folder past MAX_PATH starts, with the arguments and exit code.
TEST(Win32ProcessRunner, AProgramPastMaxPathStarts) {
  test::TempDir dir;
  std::string folder;
  for (int level = 0; level < 5; ++level) folder += std::string(60, 'f') + "\\";
  const std::string program = Installer(dir, folder + "ModuleInstall.exe");
  ASSERT_GT(program.size(), 300u);
  EXPECT_EQ(test::Run(program, QuoteArgument("a b.bbl") + " exit:6"), 6);
  EXPECT_EQ(Runs(program), (test::Runs{{"a b.bbl", "exit:6"}}));
}

// The real Win32 elevation with a host folder said to be denied to a filtered token, which
// Wine cannot make: the runas restart itself runs (Wine starts it without a prompt), with
// the arguments and the marker, is waited for, and its exit status comes back.
class DeniedToAFilteredToken : public Elevation {
 public:
  FolderProbe ProbeFolder(const std::string& folder) override {
    return {FolderAccess::kDenied, "create a file in '" + folder + "': Access is denied."};
  }
  bool CanElevate() override { return true; }
  std::optional<int> RunElevated(const std::string& program,
                                 const std::vector<std::string>& arguments) override {
    return real_->RunElevated(program, arguments);
  }

 private:
  std::unique_ptr<Elevation> real_ = SystemElevation();
};

TEST(Win32Elevation, TheRunasRestartCarriesTheMarkerIsWaitedForAndPassesItsStatusOn) {
  test::TempDir dir;
  const std::string self = Installer(dir, "Launcher Dir\\ModuleLauncher.exe");
  const std::vector<std::string> arguments = {"/S", "a \"b\" \xe6\xa8\xa1", "exit:5"};
  DeniedToAFilteredToken elevation;
  EXPECT_EQ(SecureHostFolder(FromPath(dir.path()), elevation, self, arguments, false, false), 5);
  EXPECT_EQ(Runs(self), (test::Runs{{"/S", "a \"b\" \xe6\xa8\xa1", "exit:5", kElevatedMarker}}));
  // The copy had ended: its mark of a run going on was gone when the status came back.
  EXPECT_FALSE(fs::exists(ToPath(self).parent_path() / "running"));
}

TEST(Win32Elevation, ProbeOfARealFolder) {
  test::TempDir dir;
  test::WriteFile(dir.path() / "file", "x");
  struct Row {
    std::string folder;
    FolderAccess access;
  };
  const Row rows[] = {
      {FromPath(dir.path()), FolderAccess::kWritable},
      {FromPath(dir.path()) + "\\", FolderAccess::kWritable},
      {FromPath(dir.path() / "missing"), FolderAccess::kMissing},
      {FromPath(dir.path() / "missing" / "deeper"), FolderAccess::kMissing},
      {FromPath(dir.path() / "file"), FolderAccess::kMissing},
  };
  const std::unique_ptr<Elevation> elevation = SystemElevation();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.folder);
    const FolderProbe probe = elevation->ProbeFolder(row.folder);
    EXPECT_EQ(probe.access, row.access) << probe.details;
    if (row.access != FolderAccess::kWritable) {
      EXPECT_EQ(probe.details.rfind("create a file in '" + row.folder + "': ", 0), 0u)
          << probe.details;
    }
  }
  EXPECT_EQ(test::Listing(dir.path()), std::set<std::string>{"file"});  // no probe file left
}

}  // namespace
}  // namespace ml
