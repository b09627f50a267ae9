// The Win32 file operations under Wine, through the extraction that uses them.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string_view>
#include <vector>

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

// Entry names pass through whatever the ANSI code page is; the code page is named here, so
// each one Wine knows is tried, including those (UTF-8, GB18030, ISO-2022, UTF-7) whose
// conversions refuse the flags of the others.
TEST(Win32Text, EntryNamesConvertUnderEveryKindOfCodePage) {
  struct Row {
    UINT codePage;
    std::string name;   // UTF-8
    bool representable;
  };
  const std::string cafe = "caf\xc3\xa9.dct";
  const std::string module = "\xe6\xa8\xa1\xe5\x9d\x97.bbl";  // two CJK characters
  const std::string emoji = "\xf0\x9f\x98\x80.bbl";
  const std::string katakana = "\xe3\x83\xa2\xe3\x82\xb8.bbl";
  const Row rows[] = {
      {1252, "plain.bbl", true},  {1252, cafe, true},     {1252, module, false},
      {1252, "\xe2\x84\xaa.bbl", false},  // KELVIN SIGN: best fit would give 'K'
      {932, katakana, true},
      {932, module, false},  // the second character is simplified Chinese only
      {932, cafe, false},         {936, module, true},
      {1251, cafe, false},        {65001, cafe, true},    {65001, module, true},
      {65001, emoji, true},       {54936, module, true},  {54936, emoji, true},
      {50220, module, true},      {65000, module, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.codePage) + " " + row.name);
    // Wine lacks some (GB18030, ISO-2022); Windows has them all.
    if (!IsValidCodePage(row.codePage)) continue;
    const std::wstring wide = win32::Widen(row.name);
    if (!row.representable) {
      EXPECT_THROW(win32::ToCodePage(wide, row.codePage), Failure);
      continue;
    }
    const std::string stored = win32::ToCodePage(wide, row.codePage);
    EXPECT_FALSE(stored.empty());
    EXPECT_EQ(win32::FromCodePage(stored, row.codePage), wide);
  }
}

TEST(Win32Text, BytesThatAreNotTextAndCharactersThatAreNotFailWithTheReason) {
  for (const std::string& bytes : {std::string("caf\xe9"), std::string("\xc3"),
                                   std::string("\xed\xa0\x80")}) {
    SCOPED_TRACE(bytes);
    try {
      win32::FromCodePage(bytes, CP_UTF8);
      ADD_FAILURE() << "no failure";
    } catch (const Failure& failure) {
      EXPECT_NE(std::string(failure.what()).find("is not text in code page 65001"),
                std::string::npos)
          << failure.what();
    }
  }
  // A surrogate without its partner has no UTF-8 form.
  EXPECT_THROW(win32::ToCodePage(std::wstring(1, wchar_t{0xD800}), CP_UTF8), Failure);
}

// A name Windows allows but UTF-8 cannot hold (a surrogate without its partner) is listed,
// handed on and opened as the same file.
TEST(Win32Text, NamesThatAreNotValidUtf16SurviveTheRoundTrip) {
  test::TempDir dir;
  const std::wstring name = std::wstring(L"mod") + wchar_t{0xD800} + L".bbl";
  const std::wstring path = dir.path().wstring() + L"\\" + name;
  const win32::UniqueHandle created(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr,
                                                CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!created.valid()) GTEST_SKIP() << "Wine cannot store such a name here";
  std::vector<std::string> listed;
  ForEachFileName(FromPath(dir.path()), [&](std::string_view found) { listed.emplace_back(found); });
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(win32::Widen(listed[0]), name);
  EXPECT_EQ(listed[0], "mod\xed\xa0\x80.bbl");
  EXPECT_NO_THROW(InputFile(JoinPath(FromPath(dir.path()), listed[0])));
}

}  // namespace
}  // namespace ml
