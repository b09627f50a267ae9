/*
 * Tests Form1, which runs the installer once for each module file found in the program folder and
 * works out the installer path, filling an empty or missing installer from the program file's
 * payload. The fixture builds each Form1 over a fake registry, environment, process runner and
 * message dialog, with TEMP set to one temp folder that holds the installer and the program file
 * placed in a second one. Each test seeds files, calls Load or LantrelInstallerPath, then checks
 * the command lines recorded, the messages shown, the outcome returned or the registry opens
 * counted.
 */
#include "launcher/form1.h"

#include <gtest/gtest.h>

#include "launcher/module1.h"
#include "platform/command_line.h"
#include "tests/archive_builder.h"
#include "tests/fakes.h"
#include "tests/test_util.h"

namespace ml {
namespace {

using test::FakeEnvironment;
using test::FakeMessageDialog;
using test::FakeProcessRunner;
using test::FakeRegistry;
using test::TempDir;

class Form1Test : public ::testing::Test {
 protected:
  // A nonempty installer is written up front so tests not about provisioning never reach
  // extraction; tests that remove it force that path.
  Form1Test() {
    environment_.variables["TEMP"] = host_.str();
    test::WriteFile(host_ / kInstallerName, "installer");
  }

  // The program file lives at program_/ModuleLauncher, the path extraction opens, as the expected
  // error text in ExtractionFailureEndsTheRunBeforeAnyModule shows.
  Form1 MakeForm() {
    return Form1({registry_, environment_, processes_, messages_,
                  SelfIdentity{program_.str() + "/ModuleLauncher", program_.str(),
                               "ModuleLauncher", "Module Launcher"}});
  }
  void AddModule(const std::string& name) { test::WriteFile(program_ / name, "module"); }
  std::string ProgramFolder() const { return program_.str() + "/"; }
  std::string Installer() const { return host_.str() + "/" + kInstallerName; }

  TempDir program_;
  TempDir host_;
  FakeRegistry registry_;
  FakeEnvironment environment_;
  FakeProcessRunner processes_;
  FakeMessageDialog messages_;
};

// readme.txt has no module suffix, so three of the four files give three runs, in the order
// ListFilesBySuffix returns them.
TEST_F(Form1Test, EachModuleIsHandedOverOnceInListingOrder) {
  for (const char* name : {"one.bbl", "two.dct", "three with spaces.cmt", "readme.txt"}) {
    AddModule(name);
  }
  EXPECT_EQ(MakeForm().Load(), RunOutcome::kAllSucceeded);

  std::vector<std::string> expected;
  for (const std::string& name : ListFilesBySuffix(ProgramFolder(), kModuleSuffixes)) {
    expected.push_back(ProgramFolder() + name);
  }
  ASSERT_EQ(processes_.commandLines.size(), 3u);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Splitting the command line back shows the name with spaces was quoted so it survives as a
    // single argument.
    EXPECT_EQ(SplitCommandLine(processes_.commandLines[i]),
              (std::vector<std::string>{Installer(), expected[i]}));
  }
  EXPECT_TRUE(messages_.shown.empty());
}

TEST_F(Form1Test, NonZeroExitGoesOnAndIsReported) {
  AddModule("a.bbl");
  AddModule("b.bbl");
  // The exit code is keyed by the exact command line, so only the run for a.bbl returns 7; b.bbl
  // still runs, giving two command lines.
  processes_.exitCodes[QuoteProgram(Installer()) + " " + QuoteArgument(ProgramFolder() + "a.bbl")] =
      7;
  EXPECT_EQ(MakeForm().Load(), RunOutcome::kInstallerFailed);
  EXPECT_EQ(processes_.commandLines.size(), 2u);
}

TEST_F(Form1Test, NoModulesShowsWhereItLooked) {
  AddModule("readme.txt");
  EXPECT_EQ(MakeForm().Load(), RunOutcome::kNoModules);
  EXPECT_TRUE(processes_.commandLines.empty());
  ASSERT_EQ(messages_.shown.size(), 1u);
  EXPECT_EQ(messages_.shown[0].text, "Unable to find modules to install in: \r\r" +
                                         ProgramFolder() +
                                         "\r\rPlease put ModuleLauncher in the same folder as "
                                         "your modules.");
  EXPECT_EQ(messages_.shown[0].title, "Module Launcher");
  EXPECT_EQ(messages_.shown[0].style, MessageStyle::kInformation);
}

TEST_F(Form1Test, InstallerThatCannotStartEndsTheRun) {
  AddModule("a.bbl");
  AddModule("b.bbl");
  // Only the first listed module's command cannot start, so the thrown Failure stops the run
  // before the second one.
  processes_.unstartable =
      QuoteProgram(Installer()) + " " +
      QuoteArgument(ProgramFolder() + ListFilesBySuffix(ProgramFolder(), "bbl")[0]);
  EXPECT_THROW(MakeForm().Load(), Failure);
  EXPECT_EQ(processes_.commandLines.size(), 1u);  // the second module is not tried
  EXPECT_TRUE(messages_.shown.empty());
}

TEST_F(Form1Test, InstallerPathInsideRegistryFolderWithOrWithoutSeparator) {
  // The registry folder is tried with and without a trailing separator; both must give the same
  // installer path.
  for (const std::string& stored : {host_.str(), host_.str() + "/"}) {
    SCOPED_TRACE(stored);
    registry_.SetText("SOFTWARE\\Lantrel", "INSTALLDIR", stored);
    EXPECT_EQ(MakeForm().LantrelInstallerPath(), Installer());
  }
}

TEST_F(Form1Test, InstallerProvisionedOnlyWhenMissingOrEmpty) {
  struct Row {
    const char* what;
    const char* installer;  // nullptr: missing
    bool programFile;       // whether the program file exists to be extracted from
    std::string expected;
    int registryReads;
  };
  // A present installer needs one registry open and no program file; an empty or missing one needs
  // two opens and extraction.
  const Row rows[] = {
      // The program file is not there, so opening it would fail the run.
      {"present", "installer", false, "installer", 1},
      {"empty", "", true, "from payload", 2},
      {"missing", nullptr, true, "from payload", 2},
  };
  // The image gets one entry named kInstallerName holding "from payload", which must replace an
  // empty or missing installer.
  std::string program = test::Image();
  test::AppendEntry(program, kInstallerName, 0, "from payload");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::filesystem::remove(Installer());
    if (row.installer) test::WriteFile(Installer(), row.installer);
    std::filesystem::remove(program_ / "ModuleLauncher");
    if (row.programFile) test::WriteFile(program_ / "ModuleLauncher", program);
    // The open count is reset so each row is checked on its own.
    registry_.opens = 0;
    EXPECT_EQ(MakeForm().LantrelInstallerPath(), Installer());
    EXPECT_EQ(test::ReadFile(Installer()), row.expected);
    EXPECT_EQ(registry_.opens, row.registryReads);
  }
}

TEST_F(Form1Test, InstallerPathReturnedWhenThePayloadHoldsNoInstaller) {
  std::filesystem::remove(Installer());
  // An image with no entries leaves the installer missing, yet its path is still returned.
  test::WriteFile(program_ / "ModuleLauncher", test::Image());
  EXPECT_EQ(MakeForm().LantrelInstallerPath(), Installer());
  EXPECT_FALSE(std::filesystem::exists(Installer()));
}

TEST_F(Form1Test, ExtractionFailureEndsTheRunBeforeAnyModule) {
  std::filesystem::remove(Installer());
  AddModule("a.bbl");
  try {
    MakeForm().Load();
    ADD_FAILURE() << "no failure";
  } catch (const Failure& failure) {
    EXPECT_EQ(std::string(failure.what()), "open '" + program_.str() +
                                               "/ModuleLauncher': No such file or directory");
  }
  EXPECT_TRUE(processes_.commandLines.empty());
}

}  // namespace
}  // namespace ml
