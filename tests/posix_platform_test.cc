// The POSIX adapters against the real system.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>

#include "platform/command_line.h"
#include "platform/error.h"
#include "platform/platform.h"
#include "tests/test_util.h"

namespace ml {
namespace {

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
  std::unique_ptr<ProcessRunner> runner = SystemProcessRunner();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.script);
    EXPECT_EQ(runner->RunAndWait(QuoteProgram("/bin/sh") + " -c " + QuoteArgument(row.script)),
              row.expected);
  }
}

TEST(PosixProcessRunner, StartedProgramGetsTheDefaultForASignalTheLauncherIgnores) {
  // The launcher ignores SIGXFSZ; the installer it starts must not inherit that.
  const auto previous = signal(SIGXFSZ, SIG_IGN);
  const std::string script =
      "exit $(( 0x$(sed -n 's/^SigIgn:[[:space:]]*//p' /proc/self/status) >> (" +
      std::to_string(SIGXFSZ) + " - 1) & 1 ))";
  EXPECT_EQ(SystemProcessRunner()->RunAndWait(QuoteProgram("/bin/sh") + " -c " +
                                              QuoteArgument(script)),
            0);
  EXPECT_EQ(SystemProcessRunner()->RunAndWait(QuoteProgram("/bin/sh") + " -c " +
                                              QuoteArgument("kill -XFSZ $$")),
            128 + SIGXFSZ);
  signal(SIGXFSZ, previous);
}

TEST(PosixProcessRunner, ProgramPathWithSpacesRuns) {
  test::TempDir dir;
  const auto program = dir / "host folder" / "Module Install.exe";
  std::filesystem::create_directory(program.parent_path());
  test::WriteFile(program, "#!/bin/sh\nexit 4\n");
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  EXPECT_EQ(SystemProcessRunner()->RunAndWait(QuoteProgram(program.string()) + " x"), 4);
}

TEST(PosixProcessRunner, ProgramThatCannotStartIsAFailureNamingIt) {
  test::TempDir dir;
  const std::string missing = (dir / "ModuleInstall.exe").string();
  try {
    SystemProcessRunner()->RunAndWait(QuoteProgram(missing) + " arg");
    FAIL() << "no failure";
  } catch (const Failure& e) {
    EXPECT_EQ(std::string(e.what()), "start '" + missing + "': No such file or directory");
  }
}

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

}  // namespace
}  // namespace ml
