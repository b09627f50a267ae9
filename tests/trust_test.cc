// Who could have planted or changed the installer or the Modules folder: ownership and
// permission bits of the file and its folder, then the built programs refusing what another
// user could have put in their way. Giving a file to another user needs root.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/error.h"
#include "platform/trust.h"
#include "tests/program_run.h"
#include "tests/test_util.h"

namespace ml {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::RunResult;
using test::TempDir;
using test::WriteFile;

constexpr uid_t kOther = 65534;  // nobody

void Own(const fs::path& path, uid_t uid, mode_t mode) {
  ASSERT_EQ(lchown(path.c_str(), uid, static_cast<gid_t>(-1)), 0) << path;
  if (!fs::is_symlink(path)) {
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
  }
}

class TrustTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "giving files to another user needs root";
  }
  TempDir root_;
};

TEST_F(TrustTest, FileAndItsFolder) {
  struct Row {
    const char* what;
    uid_t fileOwner;
    mode_t fileMode;
    uid_t folderOwner;
    mode_t folderMode;
    std::string reason;  // "" when trusted
  };
  const std::string folder = (root_ / "host").string();
  const Row rows[] = {
      {"ours in our folder", 0, 0755, 0, 0755, ""},
      {"ours in a sticky folder every user may write", 0, 0644, 0, 01777, ""},
      {"ours in a folder its group may write", 0, 0644, 0, 0775, ""},
      {"another user's", kOther, 0755, 0, 01777, "the file is owned by user 65534"},
      {"ours, its group may write it", 0, 0664, 0, 0755, "the file may be written by its group"},
      {"ours, every user may write it", 0, 0646, 0, 0755, "the file may be written by every user"},
      {"ours in another user's folder", 0, 0755, kOther, 0755,
       "its folder '" + folder + "' is owned by user 65534"},
      {"ours in a folder every user may write, not sticky", 0, 0755, 0, 0777,
       "its folder '" + folder + "' may be written by every user and is not sticky"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    fs::remove_all(folder);
    fs::create_directory(folder);
    WriteFile(root_ / "host" / "ModuleInstall.exe", "installer");
    Own(root_ / "host" / "ModuleInstall.exe", row.fileOwner, row.fileMode);
    Own(folder, row.folderOwner, row.folderMode);
    const std::string reason = UntrustedFileReason(folder + "/ModuleInstall.exe");
    if (row.reason.empty()) {
      EXPECT_EQ(reason, "");
    } else {
      EXPECT_EQ(reason.rfind(row.reason, 0), 0u) << reason;
    }
  }
}

// A link is judged itself and by what it leads to, each in its own folder.
TEST_F(TrustTest, Links) {
  fs::create_directory(root_ / "host");
  fs::create_directory(root_ / "elsewhere");
  WriteFile(root_ / "elsewhere" / "real.exe", "installer");
  const fs::path link = root_ / "host" / "ModuleInstall.exe";
  fs::create_symlink(root_ / "elsewhere" / "real.exe", link);
  EXPECT_EQ(UntrustedFileReason(link.string()), "");

  Own(link, kOther, 0);
  EXPECT_EQ(UntrustedFileReason(link.string()).rfind("the file is owned by user 65534", 0), 0u);
  Own(link, 0, 0);
  Own(root_ / "elsewhere" / "real.exe", kOther, 0755);
  EXPECT_NE(UntrustedFileReason(link.string()).find("real.exe', is owned by user 65534"),
            std::string::npos);
  Own(root_ / "elsewhere" / "real.exe", 0, 0755);
  Own(root_ / "elsewhere", 0, 0777);
  EXPECT_NE(UntrustedFileReason(link.string()).find("elsewhere' may be written by every user"),
            std::string::npos);
}

TEST_F(TrustTest, ModulesFolderAndTheFolderHoldingIt) {
  const fs::path modules = root_ / "host" / "Modules";
  fs::create_directories(modules);
  EXPECT_EQ(UntrustedFolderReason(modules.string()), "");
  Own(modules, kOther, 0755);
  EXPECT_EQ(UntrustedFolderReason(modules.string()).rfind("the folder is owned by user 65534", 0), 0u);
  Own(modules, 0, 0755);
  Own(root_ / "host", 0, 0777);
  EXPECT_NE(UntrustedFolderReason(modules.string()).find("host' may be written by every user"),
            std::string::npos);
}

TEST_F(TrustTest, NothingThereCannotBeTrusted) {
  EXPECT_THROW(UntrustedFileReason((root_ / "missing.exe").string()), Failure);
}

// The built programs against a sticky host folder every user may write, like /tmp: what
// another user put there is refused, what this user put there works as always.
class PlantedFiles : public TrustTest {
 protected:
  void SetUp() override {
    TrustTest::SetUp();
    if (IsSkipped()) return;
    fs::create_directory(program());
    fs::create_directory(host());
    Own(host(), 0, 01777);
    fs::copy_file(fs::path(ML_DIST_DIR) / "ModuleLauncher", program() / "ModuleLauncher");
    WriteFile(program() / "a.bbl", "module");
  }
  fs::path program() const { return root_ / "program"; }
  fs::path host() const { return root_ / "host"; }
  RunResult Run(const std::string& path, const std::vector<std::string>& args) {
    return test::RunProgram(
        {path, args, program(), test::CleanEnvironment({"TEMP=" + host().string()})},
        scratch_.path());
  }
  TempDir scratch_;
};

TEST_F(PlantedFiles, InstallerOfAnotherUserIsNotRunOneOfTheUserIs) {
  const fs::path installer = host() / "ModuleInstall.exe";
  fs::copy_file(ML_RECORDING_INSTALLER, installer);
  Own(installer, kOther, 0755);
  RunResult result = Run("./ModuleLauncher", {});
  EXPECT_EQ(result.status, 3) << result.errors;
  EXPECT_NE(result.errors.find(installer.string() + " was not started"), std::string::npos)
      << result.errors;
  EXPECT_NE(result.errors.find("owned by user 65534"), std::string::npos) << result.errors;
  EXPECT_FALSE(fs::exists(host() / "log"));

  Own(installer, 0, 0755);
  result = Run("./ModuleLauncher", {});
  EXPECT_EQ(result.status, 0) << result.errors;
  EXPECT_EQ(test::ReadRuns(host() / "log"),
            test::Runs{{(program() / "a.bbl").string()}});
}

TEST_F(PlantedFiles, ModulesFolderOfAnotherUserIsNotWrittenInto) {
  fs::create_directory(host() / "Modules");
  Own(host() / "Modules", kOther, 0755);
  const std::string installer = std::string(ML_DIST_DIR) + "/ModuleInstall";
  RunResult result = Run(installer, {(program() / "a.bbl").string()});
  EXPECT_EQ(result.status, 1) << result.errors;
  EXPECT_NE(result.errors.find((host() / "Modules").string()), std::string::npos)
      << result.errors;
  EXPECT_TRUE(fs::is_empty(host() / "Modules"));

  Own(host() / "Modules", 0, 0755);
  result = Run(installer, {(program() / "a.bbl").string()});
  EXPECT_EQ(result.status, 0) << result.errors;
  EXPECT_EQ(ReadFile(host() / "Modules" / "a.bbl"), "module");
}

}  // namespace
}  // namespace ml
