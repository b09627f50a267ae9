// The Win32 file operations under Wine, through the extraction that uses them.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "extraction/extract_files.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/paths.h"
#include "platform/platform.h"
#include "platform/win32/win32.h"
#include "tests/archive_builder.h"
#include "tests/test_util.h"

namespace ml {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::WriteFile;

class Win32Extraction : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directory(host()); }

  void Extract(const std::string& name, std::int32_t flag, const std::string& data) {
    std::string file = test::Image();
    test::AppendEntry(file, name, flag, data);
    WriteFile(program_ / "ModuleLauncher.exe", file);
    ExtractFiles(FromPath(program_ / "ModuleLauncher.exe"), FromPath(host()));
  }
  fs::path host() const { return outer_ / "host dir"; }
  std::set<std::string> Listing() const { return test::Listing(host()); }

  test::TempDir program_;
  test::TempDir outer_;
};

TEST_F(Win32Extraction, BackupTakesTheNameAsStoredAndReplacesAReadOnlyOldBackup) {
  WriteFile(host() / "MODULEINSTALL.EXE", "old");
  WriteFile(host() / "MODULEINSTALL.EXE.Form1.backup", "older");
  SetFileAttributesW((host() / "MODULEINSTALL.EXE.Form1.backup").c_str(), FILE_ATTRIBUTE_READONLY);
  Extract("ModuleInstall.exe", 1, "new");
  // The new file takes the entry's name.
  EXPECT_EQ(Listing(), (std::set<std::string>{"ModuleInstall.exe", "MODULEINSTALL.EXE.Form1.backup"}));
  EXPECT_EQ(ReadFile(host() / "ModuleInstall.exe"), "new");
  EXPECT_EQ(ReadFile(host() / "MODULEINSTALL.EXE.Form1.backup"), "old");
}

TEST_F(Win32Extraction, AShorterEntryReplacesALongerFileWhole) {
  WriteFile(host() / "ModuleInstall.exe", std::string(1000, 'o'));
  Extract("ModuleInstall.exe", 0, "short");
  EXPECT_EQ(ReadFile(host() / "ModuleInstall.exe"), "short");
  EXPECT_EQ(Listing(), (std::set<std::string>{"ModuleInstall.exe"}));
}

TEST_F(Win32Extraction, EntryNamesAreDecodedFromTheAnsiCodePage) {
  if (GetACP() != 1252) GTEST_SKIP() << "the ANSI code page is " << GetACP();
  Extract("sub\\caf\xe9.txt", 0, "x");
  EXPECT_EQ(ReadFile(host() / "sub" / ToPath("caf\xc3\xa9.txt")), "x");
}

TEST(Win32Files, StoredFileNameAndForcedRemoval) {
  test::TempDir dir;
  WriteFile(dir / "Read Only.TXT", "x");
  SetFileAttributesW((dir / "Read Only.TXT").c_str(), FILE_ATTRIBUTE_READONLY);
  EXPECT_EQ(StoredFileName(FromPath(dir / "read only.txt")), "Read Only.TXT");
  ForceRemoveFile(FromPath(dir / "read only.txt"));
  EXPECT_FALSE(fs::exists(dir / "Read Only.TXT"));
  EXPECT_THROW(StoredFileName(FromPath(dir / "gone.txt")), Failure);
  EXPECT_THROW(ForceRemoveFile(FromPath(dir / "gone.txt")), Failure);
}

TEST(Win32Files, StatusOfFilesFoldersAndDevices) {
  test::TempDir dir;
  WriteFile(dir / "empty", "");
  WriteFile(dir / "five", "12345");
  fs::create_directory(dir / "folder");
  struct Row {
    std::string path;
    FileKind kind;
    std::int64_t size;
  };
  const Row rows[] = {
      {FromPath(dir / "missing"), FileKind::kNothing, 0},
      {FromPath(dir / "empty"), FileKind::kRegular, 0},
      {FromPath(dir / "five"), FileKind::kRegular, 5},
      {FromPath(dir / "folder"), FileKind::kFolder, 0},
      {FromPath(dir / "five" / "below"), FileKind::kNothing, 0},
      {"NUL", FileKind::kOther, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    const FileStatus status = StatusOf(row.path);
    EXPECT_EQ(status.kind, row.kind);
    EXPECT_EQ(status.size, row.size);
    EXPECT_FALSE(status.executable);
  }
}

TEST(Win32Files, MakeFolderTakesAFolderThatIsThereAndNamesWhatStandsInTheWay) {
  test::TempDir dir;
  WriteFile(dir / "file", "x");
  MakeFolder(FromPath(dir / "new"));
  MakeFolder(FromPath(dir / "new"));
  EXPECT_TRUE(fs::is_directory(dir / "new"));
  for (const std::string& path : {FromPath(dir / "file"), FromPath(dir / "missing" / "new")}) {
    SCOPED_TRACE(path);
    try {
      MakeFolder(path);
      ADD_FAILURE() << "no failure";
    } catch (const Failure& e) {
      const std::string expected = "create folder '" + path + "': ";
      EXPECT_EQ(std::string(e.what()).substr(0, expected.size()), expected);
      EXPECT_GT(std::string(e.what()).size(), expected.size());
    }
  }
}

TEST(Win32Identity, TheRunningFileItsFolderAndItsName) {
  const SelfIdentity self = CurrentIdentity();
  EXPECT_EQ(self.baseName, "ml_win32_tests");
  EXPECT_EQ(self.executablePath, self.folder + "\\ml_win32_tests.exe");
  // The test program carries no version block: its messages are titled with its name.
  EXPECT_EQ(self.productName, "ml_win32_tests");
}

}  // namespace
}  // namespace ml
