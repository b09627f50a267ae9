// The Win32 registry adapter against the real (Wine) registry, written by reg.exe.
#include <gtest/gtest.h>

#include "host/host_folder.h"
#include "platform/command_line.h"
#include "platform/paths.h"
#include "platform/platform.h"
#include "platform/win32/win32.h"
#include "tests/test_util.h"
#include "tests/win32_test_util.h"

namespace ml {
namespace {

using test::RegAdd;
using test::RegistryView;

constexpr char kKey[] = "SOFTWARE\\ModuleLauncherTest";

class Win32Registry : public ::testing::Test {
 protected:
  void SetUp() override { test::RegDeleteKey(kKey); }
  void TearDown() override { test::RegDeleteKey(kKey); }

  std::string Read(const std::string& name) {
    return ReadRegistryValue(*registry_, *environment_, kHkeyLocalMachine, kKey, name);
  }

  std::unique_ptr<Registry> registry_ = OpenSystemRegistry();
  std::unique_ptr<Environment> environment_ = SystemEnvironment();
};

TEST_F(Win32Registry, ValuesOfTheThirtyTwoBitViewReadAsTheLauncherTakesThem) {
  struct Row {
    const char* name;
    const char* type;
    std::string stored;
    std::string read;
  };
  const std::string longText = "C:\\" + std::string(296, 'x') + "\\";
  const Row rows[] = {
      {"WithSlash", "REG_SZ", "C:\\Host Dir\\", "C:\\Host Dir\\"},
      {"WithoutSlash", "REG_SZ", "C:\\Host Dir", "C:\\Host Dir"},
      {"Blanks", "REG_SZ", "   ", "   "},
      {"Empty", "REG_SZ", "", ""},
      {"Expand", "REG_EXPAND_SZ", "%SystemRoot%\\Host\\",
       SystemEnvironment()->Variable("SystemRoot") + "\\Host\\"},
      {"ExpandUnset", "REG_EXPAND_SZ", "%NoSuchVariable%\\Host", "%NoSuchVariable%\\Host"},
      // As the 32-bit host application that stored them expands them: its x86 folders.
      {"ExpandProgramFiles", "REG_EXPAND_SZ", "%ProgramFiles%\\Host\\",
       SystemEnvironment()->Variable("ProgramFiles(x86)") + "\\Host\\"},
      {"ExpandCommonProgramFiles", "REG_EXPAND_SZ", "%CommonProgramFiles%\\Host",
       SystemEnvironment()->Variable("CommonProgramFiles(x86)") + "\\Host"},
      {"TextNotExpanded", "REG_SZ", "%SystemRoot%\\Host\\", "%SystemRoot%\\Host\\"},
      {"Multi", "REG_MULTI_SZ", "C:\\First\\0D:\\Second", "C:\\First"},
      {"Number", "REG_DWORD", "31", "31"},
      {"AllBits", "REG_DWORD", "4294967295", "-1"},
      {"Long", "REG_SZ", longText, longText},
      {"Unicode", "REG_SZ", "C:\\H\xc3\xb4te \xe6\xa8\xa1\xe5\x9d\x97\\",
       "C:\\H\xc3\xb4te \xe6\xa8\xa1\xe5\x9d\x97\\"},
  };
  for (const Row& row : rows) RegAdd(kKey, row.name, row.type, row.stored);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Read(row.name), row.read);
  }
  EXPECT_EQ(longText.size(), 300u);
  // This 64-bit program's own ProgramFiles is another folder, so the rows above show a choice.
  EXPECT_NE(SystemEnvironment()->Variable("ProgramFiles"),
            SystemEnvironment()->Variable("ProgramFiles(x86)"));
}

// Text stored with more than one terminator, or with text behind its terminator, as a .reg
// file imported by reg.exe stores it: the text ends at the first NUL.
TEST_F(Win32Registry, TextEndsAtItsFirstNul) {
  test::TempDir dir;
  const std::string file = FromPath(dir.path() / "values.reg");
  // In UTF-16 with its byte order mark, as the registry editor writes version 5 files.
  const std::wstring text = win32::Widen(
      "Windows Registry Editor Version 5.00\r\n\r\n"
      "[HKEY_LOCAL_MACHINE\\" +
      std::string(kKey) +
      "]\r\n"
      // C:\H\ and two terminators
      "\"Twice\"=hex(1):43,00,3a,00,5c,00,48,00,5c,00,00,00,00,00\r\n"
      // C:\H, a terminator, then x
      "\"Behind\"=hex(1):43,00,3a,00,5c,00,48,00,00,00,78,00,00,00\r\n"
      // %SystemRoot%, a terminator, then x
      "\"ExpandBehind\"=hex(2):25,00,53,00,79,00,73,00,74,00,65,00,6d,00,52,00,6f,00,\\\r\n"
      "  6f,00,74,00,25,00,00,00,78,00,00,00\r\n");
  test::WriteFile(ToPath(file), "\xFF\xFE" + std::string(reinterpret_cast<const char*>(text.data()),
                                                         text.size() * sizeof(wchar_t)));
  ASSERT_EQ(test::Run(test::RegExe(), "import " + QuoteArgument(file) + " /reg:32"), 0);
  EXPECT_EQ(Read("Twice"), "C:\\H\\");
  EXPECT_EQ(Read("Behind"), "C:\\H");
  EXPECT_EQ(Read("ExpandBehind"), SystemEnvironment()->Variable("SystemRoot"));
}

TEST_F(Win32Registry, MissingKeyMissingValueAndTheOtherViewReadAsAbsent) {
  EXPECT_EQ(Read("INSTALLDIR"), "");  // no key
  RegAdd(kKey, "Other", "REG_SZ", "x");
  EXPECT_EQ(Read("INSTALLDIR"), "");  // no value
  // A 64-bit program's value is not the host application's.
  RegAdd(kKey, "OnlyIn64", "REG_SZ", "C:\\Wrong\\", RegistryView::k64);
  EXPECT_EQ(Read("OnlyIn64"), "");
}

TEST_F(Win32Registry, ReadGivesTheTypeAndTheWholeValue) {
  RegAdd(kKey, "Text", "REG_SZ", "C:\\H\xc3\xb4te\\");  // 9 bytes of UTF-8 and the terminator
  EXPECT_EQ(registry_->Read(kHkeyLocalMachine, kKey, "Text"),
            (RegistryValue{kRegSz, std::string("C:\\H\xc3\xb4te\\", 9) + '\0'}));
  const std::string longText(600, 'x');
  RegAdd(kKey, "Long", "REG_SZ", longText);
  EXPECT_EQ(registry_->Read(kHkeyLocalMachine, kKey, "Long"),
            (RegistryValue{kRegSz, longText + '\0'}));
  EXPECT_EQ(registry_->Read(kHkeyLocalMachine, kKey, "Missing"), std::nullopt);
  EXPECT_EQ(registry_->Read(kHkeyLocalMachine, "SOFTWARE\\NoSuchKeyHere", "Text"), std::nullopt);
}

}  // namespace
}  // namespace ml
