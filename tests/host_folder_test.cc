/*
 * Tests how the host folder is found and how paths are taken apart. ReadRegistryValue turns stored
 * registry data of each type into text, and expands references through a fake environment.
 * ThirtyTwoBitVariable maps program-folder names to the folders a 32-bit program sees. HostFolder
 * builds on both: it prefers the registry value and falls back to TEMP, then to a system folder.
 * The path helpers and ProbeFile are checked row by row. Every row gets a fresh FakeRegistry or
 * reads a fresh file, so nothing one case stores reaches the next.
 */
#include "host/host_folder.h"

#include <gtest/gtest.h>

#include <map>

#include "platform/paths.h"
#include "tests/fakes.h"
#include "tests/test_util.h"

namespace ml {
namespace {

using test::FakeEnvironment;
using test::FakeRegistry;
using test::TempDir;
using test::WriteFile;

// The key is only used to match each Set or AddKey with the read that follows it.
const char kKey[] = "SOFTWARE\\Lantrel";

// Encodes the value little-endian, lowest byte first, in the four-byte shape a DWORD value has.
// For example, 513 is 0x0201 and becomes 0x01, 0x02, 0, 0. That is why the two-byte row "\x01\x02"
// is expected to read as 513: the missing high bytes count as zero.
std::string Dword(std::uint32_t value) {
  std::string bytes(4, '\0');
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>((value >> (8 * i)) & 0xff);
  return bytes;
}

// Each row stores raw bytes under one type and states the text that comes back. Text ends at its
// first NUL, and a value with no terminator keeps every byte. A DWORD reads as a signed 32-bit
// number, so 4294967295 gives "-1". A five-byte DWORD gives empty text. Binary and multi-string
// data read as text up to the first NUL. The 254, 255 and 1000 character rows show that values of
// each of these lengths come back whole.
TEST(ReadRegistryValue, ValueShapes) {
  struct Row {
    const char* what;
    std::uint32_t type;
    std::string data;
    std::string expected;
  };
  // The terminators are built from a one-character string, because a string made from the literal
  // "\0" would stop at the NUL and be empty.
  const std::string nul(1, '\0');
  // The expand_sz rows cut the data at its first NUL before expanding, which is why "%Top%" plus
  // NUL plus "%Drive%" gives only "\Apps". An unset name stays as written. In "%Unset%Top%" the
  // first pair matches nothing, so "%Unset" is kept and the second '%' opens "%Top%", giving
  // "%Unset\Apps".
  const Row rows[] = {
      {"text with trailing separator", kRegSz, "C:\\Host\\" + nul, "C:\\Host\\"},
      {"text without trailing separator", kRegSz, "C:\\Host" + nul, "C:\\Host"},
      {"no terminator keeps its last character", kRegSz, "C:\\Host", "C:\\Host"},
      {"empty string", kRegSz, nul, ""},
      {"no data at all", kRegSz, "", ""},
      {"blanks only", kRegSz, "   " + nul, "   "},
      {"254 characters", kRegSz, std::string(254, 'a') + nul, std::string(254, 'a')},
      {"255 characters", kRegSz, std::string(255, 'b') + nul, std::string(255, 'b')},
      {"1000 characters", kRegSz, std::string(1000, 'c') + nul, std::string(1000, 'c')},
      {"dword", kRegDword, Dword(31), "31"},
      {"dword all ones", kRegDword, Dword(4294967295u), "-1"},
      {"dword most negative", kRegDword, Dword(0x80000000u), "-2147483648"},
      {"dword of two bytes fills its low end", kRegDword, "\x01\x02", "513"},
      {"dword of five bytes is none", kRegDword, Dword(7) + nul, ""},
      {"binary is taken as text", kRegBinary, "C:\\Bin" + nul + "x", "C:\\Bin"},
      {"terminator stored twice", kRegSz, "C:\\Host\\" + nul + nul, "C:\\Host\\"},
      {"text after a NUL is not part of it", kRegSz, "C:\\Host\\" + nul + "junk" + nul,
       "C:\\Host\\"},
      {"NUL first", kRegSz, nul + "C:\\Host\\" + nul, ""},
      {"multi-string gives its first string", kRegMultiSz,
       "C:\\Host\\" + nul + "D:\\Other\\" + nul + nul, "C:\\Host\\"},
      {"expand_sz expanded", kRegExpandSz, "%ProgramFiles(x86)%\\Host\\" + nul,
       "C:\\Program Files (x86)\\Host\\"},
      {"expand_sz, two references and text", kRegExpandSz, "%Drive%%Top%\\Host" + nul,
       "D:\\Apps\\Host"},
      {"expand_sz cut at its NUL before expanding", kRegExpandSz, "%Top%" + nul + "%Drive%" + nul,
       "\\Apps"},
      {"expand_sz: a name not set stays as written", kRegExpandSz, "%Unset%\\Host" + nul,
       "%Unset%\\Host"},
      {"expand_sz: '%%' and a lone '%' stay", kRegExpandSz, "50%% of %Top% at 9%" + nul,
       "50%% of \\Apps at 9%"},
      {"expand_sz: an unset name before a set one", kRegExpandSz, "%Unset%Top%" + nul,
       "%Unset\\Apps"},
      {"text is never expanded", kRegSz, "%ProgramFiles(x86)%\\Host\\" + nul,
       "%ProgramFiles(x86)%\\Host\\"},
  };
  // One environment serves every row; only the expand_sz rows consult it.
  FakeEnvironment environment;
  environment.variables = {
      {"ProgramFiles(x86)", "C:\\Program Files (x86)"}, {"Drive", "D:"}, {"Top", "\\Apps"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // A fresh registry per row keeps one row's stored value out of the next row's read.
    FakeRegistry registry;
    registry.Set(kKey, "INSTALLDIR", row.type, row.data);
    EXPECT_EQ(ReadRegistryValue(registry, environment, kHkeyLocalMachine, kKey, "INSTALLDIR"),
              row.expected);
  }
}

// The host application is a 32-bit program: the names it expands mean its x86 folders, as
// the environment of the x64 launcher, of the x86 one on 64-bit Windows and of one on
// 32-bit Windows each give them.
TEST(ThirtyTwoBitVariable, ProgramFoldersAsTheHostApplicationSeesThem) {
  // The environment a 64-bit process gets: ProgramFiles names the native folder, and the x86
  // folders have their own names.
  const std::map<std::string, std::string> x64 = {
      {"ProgramFiles", "C:\\Program Files"},
      {"ProgramFiles(x86)", "C:\\Program Files (x86)"},
      {"CommonProgramFiles", "C:\\Program Files\\Common Files"},
      {"CommonProgramFiles(x86)", "C:\\Program Files (x86)\\Common Files"},
      {"ProgramW6432", "C:\\Program Files"},
      {"SystemRoot", "C:\\Windows"}};
  // A 32-bit process on 64-bit Windows already sees the x86 folder under ProgramFiles; only
  // ProgramW6432 keeps the native one.
  const std::map<std::string, std::string> x86OnX64 = {
      {"ProgramFiles", "C:\\Program Files (x86)"},
      {"ProgramFiles(x86)", "C:\\Program Files (x86)"},
      {"CommonProgramFiles", "C:\\Program Files (x86)\\Common Files"},
      {"CommonProgramFiles(x86)", "C:\\Program Files (x86)\\Common Files"},
      {"ProgramW6432", "C:\\Program Files"},
      {"SystemRoot", "C:\\Windows"}};
  // 32-bit Windows has no "(x86)" names, so the row asking for ProgramFiles(x86) here expects
  // empty text.
  const std::map<std::string, std::string> x86Windows = {
      {"ProgramFiles", "C:\\Program Files"},
      {"CommonProgramFiles", "C:\\Program Files\\Common Files"},
      {"SystemRoot", "C:\\Windows"}};
  struct Row {
    const char* what;
    const std::map<std::string, std::string>* environment;
    const char* name;
    const char* seen;
  };
  // On x64 the plain program-folder names map to their "(x86)" twins. The name is matched without
  // regard to case, as the "programfiles" row shows. Names with no 32-bit twin, such as
  // ProgramW6432 and SystemRoot, pass through unchanged.
  const Row rows[] = {
      {"x64", &x64, "ProgramFiles", "C:\\Program Files (x86)"},
      {"x64", &x64, "programfiles", "C:\\Program Files (x86)"},
      {"x64", &x64, "CommonProgramFiles", "C:\\Program Files (x86)\\Common Files"},
      {"x64", &x64, "ProgramFiles(x86)", "C:\\Program Files (x86)"},
      {"x64", &x64, "ProgramW6432", "C:\\Program Files"},
      {"x64", &x64, "SystemRoot", "C:\\Windows"},
      {"x86 on 64-bit Windows", &x86OnX64, "ProgramFiles", "C:\\Program Files (x86)"},
      {"x86 on 64-bit Windows", &x86OnX64, "CommonProgramFiles",
       "C:\\Program Files (x86)\\Common Files"},
      {"x86 on 64-bit Windows", &x86OnX64, "ProgramFiles(x86)", "C:\\Program Files (x86)"},
      {"32-bit Windows", &x86Windows, "ProgramFiles", "C:\\Program Files"},
      {"32-bit Windows", &x86Windows, "CommonProgramFiles", "C:\\Program Files\\Common Files"},
      {"32-bit Windows", &x86Windows, "ProgramFiles(x86)", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.what) + ": " + row.name);
    FakeEnvironment environment;
    environment.variables = *row.environment;
    EXPECT_EQ(ThirtyTwoBitVariable(environment, row.name), row.seen);
  }
  // And through the expansion of the host folder's value.
  FakeRegistry registry;
  FakeEnvironment environment;
  environment.variables = x64;
  // The raw x64 ProgramFiles is "C:\Program Files", but the expected folder has "(x86)". This
  // shows that HostFolder expands the stored reference through the 32-bit view, not through the
  // plain environment.
  registry.Set(kKey, "INSTALLDIR", kRegExpandSz, "%ProgramFiles%\\Host\\" + std::string(1, '\0'));
  EXPECT_EQ(HostFolder(registry, environment), "C:\\Program Files (x86)\\Host\\");
}

// First there is no key, then a key without the value. Both give empty text, so the caller cannot
// tell the two apart and needs no separate case.
TEST(ReadRegistryValue, MissingKeyOrValueIsEmpty) {
  FakeRegistry registry;
  FakeEnvironment environment;
  EXPECT_EQ(ReadRegistryValue(registry, environment, kHkeyLocalMachine, kKey, "INSTALLDIR"), "");
  registry.AddKey(kKey);
  EXPECT_EQ(ReadRegistryValue(registry, environment, kHkeyLocalMachine, kKey, "INSTALLDIR"), "");
}

// Only roots from 0x80000000 up to 0x80000006 lead to an open, which registry.reads counts. The
// values just outside that range on either side (0x80000007, 0x7fffffff, -1, 0 and 1) are refused
// before the fake is touched. The predefined values exceed the int32 range, hence the casts.
TEST(ReadRegistryValue, RootKeysOutsideThePredefinedOnesAreNotRead) {
  struct Row {
    std::int32_t root;
    bool opened;
  };
  const Row rows[] = {
      {0, false},
      {1, false},
      {0x7fffffff, false},
      {-1, false},
      {static_cast<std::int32_t>(0x80000007u), false},
      {static_cast<std::int32_t>(0x80000000u), true},
      {static_cast<std::int32_t>(0x80000006u), true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.root);
    FakeRegistry registry;
    FakeEnvironment environment;
    ReadRegistryValue(registry, environment, row.root, kKey, "INSTALLDIR");
    EXPECT_EQ(registry.reads, row.opened ? 1 : 0);
  }
}

// Any non-empty stored value, even one of blanks, is returned exactly as stored, with no separator
// added. An empty or missing value falls back to TEMP with one trailing separator. An unset or
// empty TEMP falls back to the system folder the fake reports.
TEST(HostFolder, RegistryFirstThenTemp) {
  struct Row {
    const char* what;
    const char* installDir;  // null: no value
    const char* temp;        // null: unset
    std::string expected;
  };
  const Row rows[] = {
      {"registry as stored", "/opt/host/", "/tmp/t", "/opt/host/"},
      {"registry without separator", "/opt/host", "/tmp/t", "/opt/host"},
      {"blanks count as text", "  ", "/tmp/t", "  "},
      {"empty value falls back", "", "/tmp/t", "/tmp/t/"},
      {"missing value falls back", nullptr, "/tmp/t", "/tmp/t/"},
      {"temp already ending in a separator", nullptr, "/tmp/t/", "/tmp/t/"},
      {"temp unset uses the system folder", nullptr, nullptr, "/system-tmp/"},
      {"temp empty uses the system folder", nullptr, "", "/system-tmp/"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    FakeRegistry registry;
    // A null installDir stores nothing, which is the "missing value" case, unlike "" which stores
    // an empty one.
    if (row.installDir) registry.SetText(kKey, "INSTALLDIR", row.installDir);
    FakeEnvironment environment;
    if (row.temp) environment.variables["TEMP"] = row.temp;
    EXPECT_EQ(HostFolder(registry, environment), row.expected);
  }
}

// A separator is added only when the folder lacks one, so joining never doubles it.
TEST(JoinPath, ExactlyOneSeparator) {
  EXPECT_EQ(JoinPath("/host", "ModuleInstall.exe"), "/host/ModuleInstall.exe");
  EXPECT_EQ(JoinPath("/host/", "ModuleInstall.exe"), "/host/ModuleInstall.exe");
  EXPECT_EQ(WithTrailingSeparator("/dir"), "/dir/");
  EXPECT_EQ(WithTrailingSeparator("/dir/"), "/dir/");
}

// The stem drops only the last extension, so "archive.tar.gz" keeps "archive.tar". A name that
// only begins with a dot, like ".hidden", keeps it whole. A trailing dot is dropped. A path ending
// in a separator has an empty name and stem.
TEST(FileName, TheLastPartAndItsStem) {
  struct Row {
    std::string path;
    std::string name;
    std::string stem;
  };
  const Row rows[] = {
      {"/host/ModuleInstall.exe", "ModuleInstall.exe", "ModuleInstall"},
      {"ModuleLauncher", "ModuleLauncher", "ModuleLauncher"},
      {"/a.b/archive.tar.gz", "archive.tar.gz", "archive.tar"},
      {"/host/.hidden", ".hidden", ".hidden"},
      {"/host/name.", "name.", "name"},
      {"/host/", "", ""},
      {"/", "", ""},
      {"", "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(FileName(row.path), row.name);
    EXPECT_EQ(FileNameStem(FileName(row.path)), row.stem);
  }
}

// A trailing separator is ignored before the last part is cut off, so "/host/Modules/" gives
// "/host". The root stays "/", and a bare name or empty path gives ".". For "a//b" only one
// separator goes with the last part, which leaves "a/".
TEST(FolderOf, TheFolderThatHoldsThePath) {
  const struct {
    const char* path;
    const char* folder;
  } rows[] = {
      {"/host/ModuleInstall.exe", "/host"},
      {"/host/Modules/", "/host"},
      {"/x", "/"},
      {"/", "/"},
      {"a//b", "a/"},
      {"ModuleInstall.exe", "."},
      {"", "."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(FolderOf(row.path), row.folder);
  }
}

// A folder, a path running through a regular file, and an empty path all report the same
// missing-or-unreadable result as a file that is absent. Only a readable regular file is told
// apart as empty or holding data.
TEST(ProbeFile, MissingEmptyFullAndFolder) {
  TempDir dir;
  WriteFile(dir / "empty", "");
  WriteFile(dir / "one", "x");
  struct Row {
    std::string path;
    FileProbe expected;
  };
  constexpr FileProbe kMissing = FileProbe::kMissingOrUnreadable;
  const Row rows[] = {
      {(dir / "missing").string(), kMissing},
      {(dir / "empty").string(), FileProbe::kEmpty},
      {(dir / "one").string(), FileProbe::kHoldsData},
      {dir.str(), kMissing},
      {(dir / "one" / "x").string(), kMissing},
      {"", kMissing},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(ProbeFile(row.path), row.expected);
  }
}

}  // namespace
}  // namespace ml
