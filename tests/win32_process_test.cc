// The Win32 process runner against real processes under Wine.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/command_line.h"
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

}  // namespace
}  // namespace ml
