// The Win32 file operations under Wine, through the extraction that uses them.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "extraction/extract_files.h"
#include "platform/command_line.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/folder_lock.h"
#include "platform/paths.h"
#include "platform/platform.h"
#include "platform/standard_streams.h"
#include "platform/trust.h"
#include "platform/win32/trust_win32.h"
#include "platform/win32/win32.h"
// After win32.h, which brings <windows.h>.
#include <aclapi.h>
#include <sddl.h>

#include "tests/archive_builder.h"
#include "tests/test_util.h"
#include "tests/win32_test_util.h"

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
  EXPECT_EQ(Listing(),
            (std::set<std::string>{"ModuleInstall.exe", "MODULEINSTALL.EXE.Form1.backup"}));
  EXPECT_EQ(ReadFile(host() / "ModuleInstall.exe"), "new");
  EXPECT_EQ(ReadFile(host() / "MODULEINSTALL.EXE.Form1.backup"), "old");
}

// A folder where a file or its backup goes, which no rename could replace, is found before
// the entry put in place first ("first") is renamed: nothing in the host folder changes.
TEST_F(Win32Extraction, AFolderInTheWayIsFoundBeforeAnythingIsRenamed) {
  for (const std::string folder : {"target", "target.Form1.backup"}) {
    SCOPED_TRACE(folder);
    fs::remove_all(host());
    fs::create_directory(host());
    WriteFile(host() / "first", "older first");
    if (folder != "target") WriteFile(host() / "target", "old");
    fs::create_directory(host() / folder);
    const std::set<std::string> before = Listing();
    std::string file = test::Image();
    test::AppendEntry(file, "target", 1, "new");
    test::AppendEntry(file, "first", 0, "new first");  // walked, and renamed, first
    WriteFile(program_ / "ModuleLauncher.exe", file);
    try {
      ExtractFiles(FromPath(program_ / "ModuleLauncher.exe"), FromPath(host()));
      ADD_FAILURE() << "extracted";
    } catch (const Failure& failure) {
      EXPECT_NE(std::string(failure.what())
                    .find(FromPath(host() / folder) + "': a folder of that name is in the way"),
                std::string::npos)
          << failure.what();
    }
    EXPECT_EQ(Listing(), before);
    EXPECT_EQ(ReadFile(host() / "first"), "older first");
  }
}

// Windows takes names that differ only in letter case for one. Two such entries of one
// archive are refused, with nothing written; entries go into the folders that are there in
// other letter case, and an entry replaces the file there in other letter case.
TEST_F(Win32Extraction, NamesInOtherLetterCaseAreOne) {
  std::string refused = test::Image();
  test::AppendEntry(refused, "SUB\\Z", 0, "z");
  test::AppendEntry(refused, "Sub\\a", 0, "a");
  WriteFile(program_ / "ModuleLauncher.exe", refused);
  EXPECT_THROW(ExtractFiles(FromPath(program_ / "ModuleLauncher.exe"), FromPath(host())), Failure);
  EXPECT_EQ(Listing(), std::set<std::string>{});

  fs::create_directories(host() / "Sub" / "INNER");
  WriteFile(host() / "Sub" / "a", "a");
  std::string file = test::Image();
  test::AppendEntry(file, "sub\\inner\\Z", 0, "z");
  test::AppendEntry(file, "sub\\A", 1, "A, flagged for backup");
  WriteFile(program_ / "ModuleLauncher.exe", file);
  ExtractFiles(FromPath(program_ / "ModuleLauncher.exe"), FromPath(host()));
  EXPECT_EQ(Listing(), (std::set<std::string>{"Sub/", "Sub/A", "Sub/a.Form1.backup", "Sub/INNER/",
                                              "Sub/INNER/Z"}));
  EXPECT_EQ(ReadFile(host() / "Sub" / "A"), "A, flagged for backup");
  EXPECT_EQ(ReadFile(host() / "Sub" / "a.Form1.backup"), "a");
}

// A file another account may change, planted at a target or at its backup name, is not ours
// to replace, set aside or take an access list from: the run is refused naming it, and
// nothing is written. So is one that holds the entry's very bytes, which would otherwise be
// left in place as the planter made it.
TEST_F(Win32Extraction, APlantedFileAnotherAccountMayChangeIsRefused) {
  struct Row {
    const char* planted;
    std::int32_t flag;
    std::string bytes;
  };
  const Row rows[] = {
      {"ModuleInstall.exe", 0, "planted"},
      {"ModuleInstall.exe", 0, "new"},
      {"ModuleInstall.exe.Form1.backup", 1, "planted"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.planted) + " holding " + row.bytes);
    fs::remove_all(host());
    fs::create_directory(host());
    if (row.flag == 1) WriteFile(host() / "ModuleInstall.exe", "ours");
    WriteFile(host() / row.planted, row.bytes);
    test::LetEveryoneWrite(host() / row.planted);
    const std::set<std::string> before = Listing();
    try {
      Extract("ModuleInstall.exe", row.flag, "new");
      ADD_FAILURE() << "a file Everyone may change was used";
    } catch (const Failure& failure) {
      EXPECT_NE(failure.details().find(FromPath(host() / row.planted) + "': "), std::string::npos)
          << failure.details();
      EXPECT_NE(failure.details().find("S-1-1-0"), std::string::npos) << failure.details();
    }
    EXPECT_EQ(ReadFile(host() / row.planted), row.bytes);
    EXPECT_EQ(Listing(), before);
  }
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

// Replaces to with from, both in dir, through the folder as the programs do.
void Replace(const fs::path& dir, const char* from, const char* to) {
  DestinationFolder folder(FromPath(dir));
  folder.Replace(from, to);
}

TEST(Win32Files, StoredNameAndRemovalOfAReadOnlyFile) {
  test::TempDir dir;
  WriteFile(dir / "Read Only.TXT", "x");
  SetFileAttributesW((dir / "Read Only.TXT").c_str(), FILE_ATTRIBUTE_READONLY);
  DestinationFolder folder(FromPath(dir.path()));
  EXPECT_EQ(folder.StoredName("read only.txt"), "Read Only.TXT");
  EXPECT_EQ(folder.Remove("read only.txt", DestinationFolder::Removal::kFile), std::nullopt);
  EXPECT_FALSE(fs::exists(dir / "Read Only.TXT"));
  EXPECT_THROW(folder.StoredName("gone.txt"), Failure);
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

// Only symbolic links and mount points name something else; the file system's other reparse
// points are its way of keeping a file (cloud placeholders, deduplicated and compressed
// files, app aliases) and are replaced as files, their attributes and security kept.
// Every name surrogate is a link; the tags that keep a file's data are the file; the rest
// is neither.
TEST(Win32Files, NameSurrogatesAreLinksDataTagsAreFiles) {
  enum class Is { kLink, kData, kNeither };
  struct Row {
    const char* name;
    DWORD tag;
    Is is;
  };
  const Row rows[] = {
      {"symbolic link", IO_REPARSE_TAG_SYMLINK, Is::kLink},
      {"mount point", IO_REPARSE_TAG_MOUNT_POINT, Is::kLink},
      {"container's link", 0xA0000027 /* IO_REPARSE_TAG_WCI_LINK */, Is::kLink},
      {"Linux subsystem's link", 0xA000001D /* IO_REPARSE_TAG_LX_SYMLINK */, Is::kLink},
      {"a name surrogate not known yet", 0xA0000FFF, Is::kLink},
      {"cloud file", IO_REPARSE_TAG_CLOUD, Is::kData},
      {"cloud file, another provider", IO_REPARSE_TAG_CLOUD_6, Is::kData},
      {"cloud file, the last provider", IO_REPARSE_TAG_CLOUD_F, Is::kData},
      {"deduplicated file", IO_REPARSE_TAG_DEDUP, Is::kData},
      {"compressed system file", IO_REPARSE_TAG_WOF, Is::kData},
      {"app execution alias", IO_REPARSE_TAG_APPEXECLINK, Is::kNeither},
      {"storage tier", IO_REPARSE_TAG_HSM, Is::kNeither},
      {"distributed file system", IO_REPARSE_TAG_DFS, Is::kNeither},
      {"Unix socket", IO_REPARSE_TAG_AF_UNIX, Is::kNeither},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(win32::IsLinkTag(row.tag), row.is == Is::kLink);
    EXPECT_EQ(win32::IsDataTag(row.tag), row.is == Is::kData);
  }
  EXPECT_EQ(win32::ReparsePointText(IO_REPARSE_TAG_APPEXECLINK),
            "it is a reparse point of tag 0x8000001B (an app execution alias), neither a file's "
            "data nor a link");
  test::TempDir dir;
  WriteFile(dir / "file", "x");
  fs::create_directory(dir / "folder");
  for (const char* name : {"file", "folder", "missing"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(win32::NamesLink((dir / name).wstring()));
  }
}

TEST(Win32Files, ProvideFolderTakesAFolderThatIsThereAndNamesWhatStandsInTheWay) {
  test::TempDir dir;
  WriteFile(dir / "file", "x");
  DestinationFolder folder(FromPath(dir.path()));
  folder.ProvideFolder("new");
  folder.ProvideFolder("new");
  EXPECT_TRUE(fs::is_directory(dir / "new"));
  for (const char* name : {"file", "missing\\new"}) {
    const std::string path = FromPath(dir.path()) + "\\" + name;
    SCOPED_TRACE(path);
    try {
      folder.ProvideFolder(name);
      ADD_FAILURE() << "no failure";
    } catch (const Failure& e) {
      const std::string expected = "create folder '" + path + "': ";
      EXPECT_EQ(std::string(e.what()).substr(0, expected.size()), expected);
      EXPECT_GT(std::string(e.what()).size(), expected.size());
    }
  }
}

// What is made by a path below the held folder, the lock file first, is confirmed through its
// own handle to lie in that folder. A name that leads elsewhere than the folder held (as a
// junction put on an empty folder would) is stood for by a held folder whose path names
// another one: each file and folder made there is taken away again and refused, naming where
// it was made.
TEST(Win32Files, WhatIsMadeWhereTheNameLeadsElsewhereIsTakenAwayAndRefused) {
  test::TempDir dir;
  fs::create_directory(dir / "held");
  fs::create_directory(dir / "elsewhere");
  const win32::UniqueHandle held(CreateFileW((dir / "held").c_str(), GENERIC_READ,
                                             FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  ASSERT_TRUE(held.valid());
  DestinationFolder folder(reinterpret_cast<NativeFile>(held.get()), FromPath(dir / "elsewhere"));
  const std::function<void()> makes[] = {
      [&] { folder.CreateNew("file"); },
      [&] { folder.CreateOwn("journal"); },
      [&] { folder.MakeFolder("made"); },
      [&] { folder.ProvideFolder("provided"); },
      [&] { const FolderLock lock(folder, std::chrono::seconds(1)); },
  };
  for (const auto& make : makes) {
    try {
      make();
      ADD_FAILURE() << "made where the name leads";
    } catch (const Failure& failure) {
      EXPECT_NE(std::string(failure.what()).find("a link was put in place of a folder"),
                std::string::npos)
          << failure.what();
      EXPECT_NE(std::string(failure.what()).find(FromPath(dir / "elsewhere")), std::string::npos)
          << failure.what();
    }
  }
  EXPECT_EQ(test::Listing(dir.path()), (std::set<std::string>{"elsewhere/", "held/"}));
  // A file of the lock's name already where the name leads is someone else's: the lock is
  // refused and that file left as it was.
  WriteFile(dir / "elsewhere" / kLockFileName, "theirs");
  EXPECT_THROW({ const FolderLock lock(folder, std::chrono::seconds(1)); }, Failure);
  EXPECT_EQ(test::ReadFile(dir / "elsewhere" / kLockFileName), "theirs");
  fs::remove(dir / "elsewhere" / kLockFileName);
  // Through the folder's own name, all of them are made.
  DestinationFolder same(reinterpret_cast<NativeFile>(held.get()), FromPath(dir / "HELD"));
  same.CreateNew("file").Close();
  same.MakeFolder("made");
  {
    const FolderLock lock(same, std::chrono::seconds(1));
    EXPECT_TRUE(fs::exists(dir / "held" / kLockFileName));
  }
  EXPECT_EQ(test::Listing(dir / "held"), (std::set<std::string>{"file", "made/"}));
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
    std::string name;  // UTF-8
    bool representable;
  };
  const std::string cafe = "caf\xc3\xa9.dct";
  const std::string module = "\xe6\xa8\xa1\xe5\x9d\x97.bbl";  // two CJK characters
  const std::string emoji = "\xf0\x9f\x98\x80.bbl";
  const std::string katakana = "\xe3\x83\xa2\xe3\x82\xb8.bbl";
  const Row rows[] = {
      {1252, "plain.bbl", true},
      {1252, cafe, true},
      {1252, module, false},
      {1252, "\xe2\x84\xaa.bbl", false},  // KELVIN SIGN: best fit would give 'K'
      {932, katakana, true},
      {932, module, false},  // the second character is simplified Chinese only
      {932, cafe, false},
      {936, module, true},
      {1251, cafe, false},
      {65001, cafe, true},
      {65001, module, true},
      {65001, emoji, true},
      {54936, module, true},
      {54936, emoji, true},
      {50220, module, true},
      {65000, module, true},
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
  for (const std::string& bytes :
       {std::string("caf\xe9"), std::string("\xc3"), std::string("\xed\xa0\x80")}) {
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
  const win32::UniqueHandle created(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                                FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!created.valid()) GTEST_SKIP() << "Wine cannot store such a name here";
  std::vector<std::string> listed;
  ForEachFileName(FromPath(dir.path()),
                  [&](std::string_view found) { listed.emplace_back(found); });
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(win32::Widen(listed[0]), name);
  EXPECT_EQ(listed[0], "mod\xed\xa0\x80.bbl");
  EXPECT_NO_THROW(InputFile(JoinPath(FromPath(dir.path()), listed[0])));
}

// Replaces RetryWhileHeld's pause for one test: records each pause and, at the first, does
// what the test gives (lets go of a held file).
class Pauses {
 public:
  explicit Pauses(std::function<void()> atFirst = nullptr) : atFirst_(std::move(atFirst)) {
    previous_ = win32::ReplaceRetryPause([this](DWORD milliseconds) {
      taken.push_back(milliseconds);
      if (taken.size() == 1 && atFirst_) atFirst_();
    });
  }
  ~Pauses() { win32::ReplaceRetryPause(previous_); }
  Pauses(const Pauses&) = delete;
  Pauses& operator=(const Pauses&) = delete;

  std::vector<DWORD> taken;

 private:
  std::function<void()> atFirst_;
  std::function<void(DWORD)> previous_;
};

// Opens the file as a scanner does: reading, without sharing delete.
HANDLE Hold(const fs::path& path, DWORD share) {
  return CreateFileW(path.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Renaming a fresh file into place, moving a backup aside and starting a fresh installer, while
// another handle holds the file: held for a moment (let go at the first pause) each
// succeeds; held throughout each fails after the whole bounded schedule, naming the file.
TEST(Win32Retries, AFileHeldForAMomentIsWaitedForAndOneHeldLongFailsCleanly) {
  struct Row {
    const char* what;
    std::function<void(const fs::path& dir)> act;  // on dir/held
    DWORD share;                                   // the holder's sharing
    std::string failure;                           // the start of the failure, after dir
  };
  const Row rows[] = {
      {"rename into place", [](const fs::path& dir) { Replace(dir, "held", "target"); },
       FILE_SHARE_READ | FILE_SHARE_WRITE, "rename '"},
      {"move an older backup aside",
       [](const fs::path& dir) {
         RenameWithoutReplacing(FromPath(dir / "held"), FromPath(dir / "aside"));
       },
       FILE_SHARE_READ | FILE_SHARE_WRITE, "rename '"},
      // A program is run through a handle that shares reading; a holder that shares nothing
      // keeps it from starting.
      {"start a fresh installer",
       [](const fs::path& dir) { test::Run(FromPath(dir / "held"), "exit:0"); }, 0, "start '"},
  };
  EXPECT_GT(std::size(win32::kRetryPauses), 3u);
  DWORD total = 0;
  for (std::size_t i = 0; i < std::size(win32::kRetryPauses); ++i) {
    if (i > 0) {
      EXPECT_GE(win32::kRetryPauses[i], win32::kRetryPauses[i - 1]);
    }
    total += win32::kRetryPauses[i];
  }
  EXPECT_LE(total, 5000u);  // a few seconds in all

  for (const bool letGo : {true, false}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.what) + (letGo ? ", held for a moment" : ", held long"));
      test::TempDir dir;
      fs::copy_file(test::TestProgramFolder() / "recording-installer.exe", dir / "held");
      WriteFile(dir / "target", "old");
      std::optional<win32::UniqueHandle> holder;
      holder.emplace(Hold(dir / "held", row.share));
      ASSERT_TRUE(holder->valid());
      Pauses pauses([&] {
        if (letGo) holder.reset();
      });
      if (letGo) {
        EXPECT_NO_THROW(row.act(dir.path()));
        EXPECT_FALSE(pauses.taken.empty()) << "Wine did not refuse the held file";
      } else {
        try {
          row.act(dir.path());
          ADD_FAILURE() << "no failure";
        } catch (const Failure& failure) {
          EXPECT_EQ(std::string(failure.what()).rfind(row.failure + FromPath(dir / "held"), 0), 0u)
              << failure.what();
        }
        EXPECT_EQ(pauses.taken, std::vector<DWORD>(std::begin(win32::kRetryPauses),
                                                   std::end(win32::kRetryPauses)));
        EXPECT_EQ(ReadFile(dir / "target"), "old");
      }
    }
  }
}

// The holding process of the next test: this test program started again with
// ML_HOLD_FILE, ML_HELD_EVENT and ML_RELEASE_EVENT set. It opens the file without sharing
// delete, says so, and closes it when told to.
TEST(Win32Retries, HoldingProcess) {
  const std::unique_ptr<Environment> environment = SystemEnvironment();
  const std::string file = environment->Variable("ML_HOLD_FILE");
  if (file.empty()) GTEST_SKIP() << "runs only as the holding process of another test";
  const win32::UniqueHandle held(Hold(ToPath(file), FILE_SHARE_READ | FILE_SHARE_WRITE));
  ASSERT_TRUE(held.valid());
  const std::wstring heldName = win32::Widen(environment->Variable("ML_HELD_EVENT"));
  const std::wstring releaseName = win32::Widen(environment->Variable("ML_RELEASE_EVENT"));
  const win32::UniqueHandle heldEvent(OpenEventW(EVENT_MODIFY_STATE, FALSE, heldName.c_str()));
  const win32::UniqueHandle releaseEvent(OpenEventW(SYNCHRONIZE, FALSE, releaseName.c_str()));
  ASSERT_TRUE(heldEvent.valid() && releaseEvent.valid());
  SetEvent(heldEvent.get());
  WaitForSingleObject(releaseEvent.get(), INFINITE);
}

// The fresh file held by another process: let go at the first pause, the rename into place
// succeeds; held throughout, it fails cleanly and the old target stays.
TEST(Win32Retries, AFileAnotherProcessHoldsForAMomentIsWaitedFor) {
  for (const bool letGo : {true, false}) {
    SCOPED_TRACE(letGo ? "held for a moment" : "held long");
    test::TempDir dir;
    WriteFile(dir / "fresh", "new");
    WriteFile(dir / "target", "old");
    const std::wstring suffix = std::to_wstring(GetCurrentProcessId()) + (letGo ? L"a" : L"b");
    const std::wstring heldName = L"Local\\ml-held-" + suffix;
    const std::wstring releaseName = L"Local\\ml-release-" + suffix;
    const win32::UniqueHandle held(CreateEventW(nullptr, TRUE, FALSE, heldName.c_str()));
    const win32::UniqueHandle release(CreateEventW(nullptr, TRUE, FALSE, releaseName.c_str()));
    ASSERT_TRUE(held.valid() && release.valid());
    SetEnvironmentVariableW(L"ML_HOLD_FILE", (dir / "fresh").c_str());
    SetEnvironmentVariableW(L"ML_HELD_EVENT", heldName.c_str());
    SetEnvironmentVariableW(L"ML_RELEASE_EVENT", releaseName.c_str());
    const std::string self = CurrentIdentity().executablePath;
    std::wstring line =
        win32::Widen(QuoteProgram(self) + " --gtest_filter=Win32Retries.HoldingProcess");
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    const bool running = CreateProcessW(win32::Widen(self).c_str(), line.data(), nullptr, nullptr,
                                        FALSE, 0, nullptr, nullptr, &startup, &started);
    for (const wchar_t* name : {L"ML_HOLD_FILE", L"ML_HELD_EVENT", L"ML_RELEASE_EVENT"}) {
      SetEnvironmentVariableW(name, nullptr);
    }
    ASSERT_TRUE(running);
    const win32::UniqueHandle holder(started.hProcess);
    const win32::UniqueHandle thread(started.hThread);
    const HANDLE either[] = {held.get(), holder.get()};
    ASSERT_EQ(WaitForMultipleObjects(2, either, FALSE, INFINITE), WAIT_OBJECT_0)
        << "the holding process ended first";
    {
      Pauses pauses([&] {
        if (!letGo) return;
        SetEvent(release.get());
        WaitForSingleObject(holder.get(), INFINITE);
      });
      if (letGo) {
        EXPECT_NO_THROW(Replace(dir.path(), "fresh", "target"));
        EXPECT_EQ(ReadFile(dir / "target"), "new");
      } else {
        EXPECT_THROW(Replace(dir.path(), "fresh", "target"), Failure);
        EXPECT_EQ(ReadFile(dir / "target"), "old");
      }
      EXPECT_FALSE(pauses.taken.empty());
    }
    SetEvent(release.get());
    WaitForSingleObject(holder.get(), INFINITE);
  }
}

// A read-only target is replaced like any other, and the new file keeps the old one's
// attributes, read-only included.
TEST(Win32Replace, TheNewFileTakesTheReplacedFilesAttributes) {
  const DWORD rows[] = {
      FILE_ATTRIBUTE_NORMAL,
      FILE_ATTRIBUTE_READONLY,
      FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN,
      FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE,
  };
  constexpr DWORD kShown = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                           FILE_ATTRIBUTE_ARCHIVE;
  for (const DWORD attributes : rows) {
    SCOPED_TRACE(attributes);
    test::TempDir dir;
    WriteFile(dir / "Modules.bbl", "old");
    WriteFile(dir / "new.tmp", "new");
    ASSERT_TRUE(SetFileAttributesW((dir / "Modules.bbl").c_str(), attributes));
    const DWORD before = GetFileAttributesW((dir / "Modules.bbl").c_str()) & kShown;
    Replace(dir.path(), "new.tmp", "Modules.bbl");
    EXPECT_EQ(ReadFile(dir / "Modules.bbl"), "new");
    EXPECT_EQ(GetFileAttributesW((dir / "Modules.bbl").c_str()) & kShown, before);
    EXPECT_EQ(test::Listing(dir.path()), std::set<std::string>{"Modules.bbl"});
  }
}

// A replace of a read-only target that fails (the old file held by a reader that does not
// share deleting) leaves the target as it was, mark included, and takes the mark off the new
// file again, so that the new file can be removed: DeleteFileW refuses a read-only file.
TEST(Win32Replace, AFailedReplaceLeavesTheNewFileRemovable) {
  test::TempDir dir;
  WriteFile(dir / "target", "old");
  WriteFile(dir / "new.tmp", "new");
  ASSERT_TRUE(SetFileAttributesW((dir / "target").c_str(), FILE_ATTRIBUTE_READONLY));
  const win32::UniqueHandle holder(Hold(dir / "target", FILE_SHARE_READ | FILE_SHARE_WRITE));
  ASSERT_TRUE(holder.valid());
  Pauses pauses;
  EXPECT_THROW(Replace(dir.path(), "new.tmp", "target"), Failure);
  EXPECT_NE(GetFileAttributesW((dir / "target").c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
  EXPECT_EQ(ReadFile(dir / "target"), "old");
  EXPECT_EQ(GetFileAttributesW((dir / "new.tmp").c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
  EXPECT_TRUE(DeleteFileW((dir / "new.tmp").c_str()));
}

// The access list of the replaced file, here one of its own that inherits nothing, is the
// new file's.
TEST(Win32Replace, TheNewFileTakesTheReplacedFilesAccessList) {
  test::TempDir dir;
  WriteFile(dir / "target", "old");
  WriteFile(dir / "new.tmp", "new");
  const auto dacl = [](const fs::path& path) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
      return std::wstring(L"(unreadable)");
    }
    const win32::LocalMemory ownedDescriptor(descriptor);
    wchar_t* text = nullptr;
    ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1,
                                                         DACL_SECURITY_INFORMATION, &text, nullptr);
    const win32::LocalMemory ownedText(text);
    return std::wstring(text != nullptr ? text : L"");
  };
  test::SetAccessList(dir / "target", L"D:P(A;;FA;;;BA)(A;;FR;;;WD)",
                      PROTECTED_DACL_SECURITY_INFORMATION);
  const std::wstring before = dacl(dir / "target");
  if (before != L"D:P(A;;FA;;;BA)(A;;FR;;;WD)") GTEST_SKIP() << "Wine keeps no access list here";
  Replace(dir.path(), "new.tmp", "target");
  EXPECT_EQ(ReadFile(dir / "target"), "new");
  EXPECT_EQ(dacl(dir / "target"), before);
}

// A relative path is made full from the current folder, which may be in the \\?\ form itself
// (a program may be started in one, and the system takes it literally): "." and ".." are
// resolved all the same. Wine gives its current folder in the plain form only, so such a
// folder is given to the rows that name one.
TEST(Win32Paths, LongPathsTakeTheExtendedForm) {
  const std::string a(100, 'a');
  const std::string b(100, 'b');
  const std::string c(60, 'c');
  const std::wstring wa(100, L'a');
  const std::wstring wb(100, L'b');
  const std::wstring wc(60, L'c');
  const std::string relative = "x\\..\\" + a + "\\.\\" + b + "/" + c;
  const std::string upwards = "..\\..\\..\\" + a + "\\" + b + "\\..\\" + c;
  const std::string rooted = "\\" + a + "\\..\\" + b + "\\" + c;
  struct Row {
    std::string path;
    std::wstring wide;
    std::wstring current = {};  // none: the process's own
  };
  const Row rows[] = {
      {"C:\\short\\path.txt", L"C:\\short\\path.txt"},
      {"C:\\" + a + "\\" + b + "\\" + c, L"\\\\?\\C:\\" + wa + L"\\" + wb + L"\\" + wc},
      {"C:/" + a + "/./" + b + "//x\\..\\" + c + "\\",
       L"\\\\?\\C:\\" + wa + L"\\" + wb + L"\\" + wc + L"\\"},
      {"\\\\server\\share\\" + a + "\\" + b + "\\..\\..\\..\\" + c + "\\" + a,
       L"\\\\?\\UNC\\server\\share\\" + wc + L"\\" + wa},
      // Already in the extended form: taken as it is, "." and all.
      {"\\\\?\\C:\\" + a + "\\.\\" + b + "\\" + c,
       L"\\\\?\\C:\\" + wa + L"\\.\\" + wb + L"\\" + wc},
      {relative, L"\\\\?\\C:\\base\\" + wa + L"\\" + wb + L"\\" + wc, L"C:\\base"},
      {relative, L"\\\\?\\C:\\base\\" + wa + L"\\" + wb + L"\\" + wc, L"\\\\?\\C:\\base"},
      {relative, L"\\\\?\\C:\\" + wa + L"\\" + wb + L"\\" + wc, L"\\\\?\\C:\\"},
      {upwards, L"\\\\?\\C:\\" + wa + L"\\" + wc, L"\\\\?\\C:\\base"},
      {rooted, L"\\\\?\\C:\\" + wb + L"\\" + wc, L"\\\\?\\C:\\base"},
      {upwards, L"\\\\?\\UNC\\server\\share\\" + wa + L"\\" + wc, L"\\\\server\\share\\base"},
      {upwards, L"\\\\?\\UNC\\server\\share\\" + wa + L"\\" + wc,
       L"\\\\?\\UNC\\server\\share\\base"},
      {rooted, L"\\\\?\\UNC\\server\\share\\" + wb + L"\\" + wc,
       L"\\\\?\\UNC\\server\\share\\base"},
      {upwards, L"\\\\?\\Volume{0}\\" + wa + L"\\" + wc, L"\\\\?\\Volume{0}\\base"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(FromPath(row.current) + " + " + row.path);
    EXPECT_EQ(row.current.empty() ? win32::WidenPath(row.path)
                                  : win32::WidenPathFrom(row.path, row.current),
              row.wide);
  }
}

// Past MAX_PATH without LongPathsEnabled (which Wine does not need): the folder levels are
// made, the entries extracted with their temporary files, listed, replaced and removed.
TEST(Win32Paths, ExtractionIntoAFolderPastMaxPath) {
  test::TempDir dir;
  std::string folder = FromPath(dir.path());
  while (folder.size() < 300) {
    folder += "\\" + std::string(60, 'd');
    ASSERT_TRUE(CreateDirectoryW(win32::WidenPath(folder).c_str(), nullptr)) << folder;
  }
  // What is made is confirmed through its handle to lie where it was made
  // (GetFinalPathNameByHandleW), which Wine 8 answers only for paths within MAX_PATH.
  {
    const win32::UniqueHandle opened(
        CreateFileW(win32::WidenPath(folder).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    std::wstring named;
    if (!win32::FinalPathOf(opened.get(), named) && GetLastError() == ERROR_MORE_DATA) {
      GTEST_SKIP() << "no path past MAX_PATH is named through a handle here";
    }
  }
  std::string image = test::Image();
  test::AppendEntry(image, "sub\\ModuleInstall.exe", 1, "old");
  test::AppendEntry(image, "sub\\ModuleInstall.exe", 1, "new");
  const std::string program = FromPath(dir.path() / "ModuleLauncher.exe");
  WriteFile(ToPath(program), image);
  ExtractFiles(program, folder);
  const std::string sub = folder + "\\sub";
  EXPECT_EQ(StatusOf(sub + "\\ModuleInstall.exe").size, 3);
  std::set<std::string> names;
  EXPECT_TRUE(ForEachFileName(sub, [&](std::string_view name) { names.emplace(name); }));
  EXPECT_EQ(names, (std::set<std::string>{"ModuleInstall.exe", "ModuleInstall.exe.Form1.backup"}));
  // Again: each older backup is moved aside and removed.
  ExtractFiles(program, folder);
  names.clear();
  EXPECT_TRUE(ForEachFileName(sub, [&](std::string_view name) { names.emplace(name); }));
  EXPECT_EQ(names, (std::set<std::string>{"ModuleInstall.exe", "ModuleInstall.exe.Form1.backup"}));
}

// A console call takes whole characters: a surrogate pair (U+1F600 here) that the limit of
// one call would cut is left whole to the next.
TEST(Win32StandardOutput, AConsolePieceNeverSplitsASurrogatePair) {
  struct Row {
    std::wstring text;
    std::size_t most;
    std::size_t piece;
  };
  const Row rows[] = {
      {L"ab", 3, 2},
      {L"abc", 3, 3},
      {L"abcd", 3, 3},
      {L"ab\xD83D\xDE00", 3, 2},
      {L"a\xD83D\xDE00"
       L"b",
       3, 3},
      {L"abc\xD83D\xDE00", 3, 3},
      // An unpaired high surrogate is a character of its own here (a name that is not UTF-16).
      {L"ab\xD83D"
       L"c",
       3, 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.text) + " at most " + std::to_string(row.most));
    EXPECT_EQ(win32::ConsolePiece(row.text, row.most), row.piece);
  }
}

// payload-tool's output: UTF-8 bytes with CR LF line ends in a file or pipe; characters on
// a console, whatever its code page (Wine run from a test has no console to give).
const std::string kOutputText = "caf\xc3\xa9 \xe6\xa8\xa1\xe5\x9d\x97\n";

TEST(Win32StandardOutput, AFileGetsUtf8) {
  const HANDLE saved = GetStdHandle(STD_OUTPUT_HANDLE);
  test::TempDir dir;
  const std::wstring file = (dir / "out.txt").wstring();
  {
    const win32::UniqueHandle out(CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                              FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(out.valid());
    SetStdHandle(STD_OUTPUT_HANDLE, out.get());
    EXPECT_TRUE(WriteStandardOutput(kOutputText));
    SetStdHandle(STD_OUTPUT_HANDLE, saved);
  }
  EXPECT_EQ(ReadFile(dir / "out.txt"), "caf\xc3\xa9 \xe6\xa8\xa1\xe5\x9d\x97\r\n");
}

TEST(Win32StandardOutput, AConsoleGetsCharacters) {
  const HANDLE saved = GetStdHandle(STD_OUTPUT_HANDLE);
  // A console of its own, or the one it was started with.
  const bool allocated = AllocConsole() != 0;
  const win32::UniqueHandle console(CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                                OPEN_EXISTING, 0, nullptr));
  if (!console.valid()) GTEST_SKIP() << "no console to be had here";
  SetConsoleOutputCP(437);  // a code page without these characters
  SetStdHandle(STD_OUTPUT_HANDLE, console.get());
  const bool written = WriteStandardOutput(kOutputText);
  SetStdHandle(STD_OUTPUT_HANDLE, saved);
  EXPECT_TRUE(written);
  wchar_t shown[8] = {};
  DWORD read = 0;
  CONSOLE_SCREEN_BUFFER_INFO info;
  ASSERT_TRUE(GetConsoleScreenBufferInfo(console.get(), &info));
  const COORD lineStart{0, static_cast<SHORT>(info.dwCursorPosition.Y - 1)};
  ASSERT_TRUE(ReadConsoleOutputCharacterW(console.get(), shown, 7, lineStart, &read));
  if (allocated) FreeConsole();
  EXPECT_EQ(std::wstring(shown, read), L"caf\u00e9 \u6a21\u5757");
}

}  // namespace
}  // namespace ml
