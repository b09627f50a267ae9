// The Win32 registry adapter against the real (Wine) registry, written by reg.exe.
#include <gtest/gtest.h>

#include "launcher/host_folder.h"
#include "platform/platform.h"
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
    return ReadRegistryValue(*registry_, kHkeyLocalMachine, kKey, name);
  }

  std::unique_ptr<Registry> registry_ = OpenSystemRegistry();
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
      {"Expand", "REG_EXPAND_SZ", "%SystemRoot%\\Host\\", "%SystemRoot%\\Host\\"},
      {"Number", "REG_DWORD", "31", "31"},
      {"AllBits", "REG_DWORD", "4294967295", "-1"},
      {"Long", "REG_SZ", longText, longText},
      {"Unicode", "REG_SZ", "C:\\H\xc3\xb4te \xe6\xa8\xa1\xe5\x9d\x97\\", "C:\\H\xc3\xb4te \xe6\xa8\xa1\xe5\x9d\x97\\"},
  };
  for (const Row& row : rows) RegAdd(kKey, row.name, row.type, row.stored);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Read(row.name), row.read);
  }
  EXPECT_EQ(longText.size(), 300u);
}

TEST_F(Win32Registry, MissingKeyMissingValueAndTheOtherViewReadAsAbsent) {
  EXPECT_EQ(Read("INSTALLDIR"), "");  // no key
  RegAdd(kKey, "Other", "REG_SZ", "x");
  EXPECT_EQ(Read("INSTALLDIR"), "");  // no value
  // A 64-bit program's value is not the host application's.
  RegAdd(kKey, "OnlyIn64", "REG_SZ", "C:\\Wrong\\", RegistryView::k64);
  EXPECT_EQ(Read("OnlyIn64"), "");
}

TEST_F(Win32Registry, QueryKeepsTheStatusAndLengthContract) {
  RegAdd(kKey, "Text", "REG_SZ", "C:\\H\xc3\xb4te\\");  // 9 bytes of UTF-8 and the terminator
  RegistryHandle key = 0;
  ASSERT_EQ(registry_->OpenKey(kHkeyLocalMachine, kKey, &key), kStatusOk);
  std::uint32_t type = kRegNone;
  std::uint32_t length = 0;
  EXPECT_EQ(registry_->QueryValue(key, "Text", &type, nullptr, &length), kStatusOk);
  EXPECT_EQ(type, kRegSz);
  EXPECT_EQ(length, 10u);
  std::uint8_t small[4];
  length = sizeof small;
  EXPECT_EQ(registry_->QueryValue(key, "Text", &type, small, &length), kStatusMoreData);
  EXPECT_EQ(length, 10u);
  std::uint8_t whole[16];
  length = sizeof whole;
  EXPECT_EQ(registry_->QueryValue(key, "Text", &type, whole, &length), kStatusOk);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(whole), length), std::string("C:\\H\xc3\xb4te\\", 9) + '\0');
  EXPECT_EQ(registry_->QueryValue(key, "Missing", &type, whole, &length), kStatusNotFound);
  registry_->CloseKey(key);
  EXPECT_EQ(registry_->OpenKey(kHkeyLocalMachine, "SOFTWARE\\NoSuchKeyHere", &key),
            kStatusNotFound);
}

}  // namespace
}  // namespace ml
