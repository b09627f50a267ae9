#include "launcher/launcher.h"

#include <gtest/gtest.h>

#include "launcher/host_access.h"
#include "launcher/host_folder.h"
#include "launcher/module_list.h"
#include "platform/command_line.h"
#include "tests/archive_builder.h"
#include "tests/fakes.h"
#include "tests/test_util.h"

namespace ml {
namespace {

using test::FakeElevation;
using test::FakeEnvironment;
using test::FakeMessageDialog;
using test::FakeProcessRunner;
using test::FakeRegistry;
using test::TempDir;

class LauncherTest : public ::testing::Test {
 protected:
  LauncherTest() {
    environment_.variables["TEMP"] = host_.str();
    test::WriteFile(host_ / kInstallerName, "installer");
  }

  Launcher MakeLauncher() {
    return Launcher({registry_, environment_, processes_, messages_, elevation_,
                  SelfIdentity{program_.str() + "/ModuleLauncher", program_.str(),
                               "ModuleLauncher", "Module Launcher"},
                  {"/S"}});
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
  FakeElevation elevation_;
};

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

TEST_F(LauncherTest, NonZeroExitGoesOnAndIsReported) {
  AddModule("a.bbl");
  AddModule("b.bbl");
  processes_.exitCodes[QuoteProgram(Installer()) + " " + QuoteArgument(ProgramFolder() + "a.bbl")] =
      7;
  EXPECT_EQ(MakeLauncher().Run(), RunOutcome::kInstallerFailed);
  EXPECT_EQ(processes_.commandLines.size(), 2u);
}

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

TEST_F(LauncherTest, InstallerThatCannotStartEndsTheRun) {
  AddModule("a.bbl");
  AddModule("b.bbl");
  processes_.unstartable =
      QuoteProgram(Installer()) + " " +
      QuoteArgument(ProgramFolder() + ListFilesBySuffix(ProgramFolder(), "bbl")[0]);
  EXPECT_THROW(MakeLauncher().Run(), Failure);
  EXPECT_EQ(processes_.commandLines.size(), 1u);  // the second module is not tried
  EXPECT_TRUE(messages_.shown.empty());
}

TEST_F(LauncherTest, InstallerPathInsideHostFolderWithOrWithoutSeparator) {
  for (const std::string& folder : {host_.str(), host_.str() + "/"}) {
    SCOPED_TRACE(folder);
    EXPECT_EQ(MakeLauncher().ProvideInstaller(folder), Installer());
  }
}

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
  std::string program = test::Image();
  test::AppendEntry(program, kInstallerName, 0, "from payload");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::filesystem::remove(Installer());
    if (row.installer) test::WriteFile(Installer(), row.installer);
    std::filesystem::remove(program_ / "ModuleLauncher");
    if (row.programFile) test::WriteFile(program_ / "ModuleLauncher", program);
    EXPECT_EQ(MakeLauncher().ProvideInstaller(host_.str()), Installer());
    EXPECT_EQ(test::ReadFile(Installer()), row.expected);
  }
}

TEST_F(LauncherTest, HostFolderIsReadOnceAlsoWhenTheInstallerIsExtracted) {
  std::filesystem::remove(Installer());
  std::string program = test::Image();
  test::AppendEntry(program, kInstallerName, 0, "from payload");
  test::WriteFile(program_ / "ModuleLauncher", program);
  AddModule("a.bbl");
  EXPECT_EQ(MakeLauncher().Run(), RunOutcome::kAllSucceeded);
  EXPECT_EQ(registry_.opens, 1);
  EXPECT_EQ(test::ReadFile(Installer()), "from payload");
}

TEST_F(LauncherTest, InstallerPathReturnedWhenThePayloadHoldsNoInstaller) {
  std::filesystem::remove(Installer());
  test::WriteFile(program_ / "ModuleLauncher", test::Image());
  EXPECT_EQ(MakeLauncher().ProvideInstaller(host_.str()), Installer());
  EXPECT_FALSE(std::filesystem::exists(Installer()));
}

TEST_F(LauncherTest, ExtractionFailureEndsTheRunBeforeAnyModule) {
  std::filesystem::remove(Installer());
  AddModule("a.bbl");
  try {
    MakeLauncher().Run();
    ADD_FAILURE() << "no failure";
  } catch (const Failure& failure) {
    EXPECT_EQ(std::string(failure.what()), "open '" + program_.str() +
                                               "/ModuleLauncher': No such file or directory");
  }
  EXPECT_TRUE(processes_.commandLines.empty());
}

// A host folder this process may not write: nothing is extracted and no installer starts
// here; either one elevated copy runs the whole run, or the run ends with the message.
TEST_F(LauncherTest, HostFolderThatCannotBeWrittenIsSettledBeforeAnythingIsWritten) {
  std::filesystem::remove(Installer());
  AddModule("a.bbl");
  elevation_.access = FolderAccess::kDenied;
  elevation_.canElevate = true;
  elevation_.elevatedStatus = 1;
  EXPECT_EQ(MakeLauncher().Run(), RunOutcome::kInstallerFailed);  // the copy's status
  EXPECT_EQ(elevation_.runs, (std::vector<FakeElevation::Run>{
                                 {program_.str() + "/ModuleLauncher", {"/S", kElevatedMarker}}}));

  elevation_.canElevate = false;
  EXPECT_THROW(MakeLauncher().Run(), Failure);
  EXPECT_TRUE(processes_.commandLines.empty());
  EXPECT_FALSE(std::filesystem::exists(Installer()));
  EXPECT_EQ(elevation_.probed, (std::vector<std::string>(2, host_.str() + "/")));
}

}  // namespace
}  // namespace ml
