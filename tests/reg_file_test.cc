/*
 * Checks the POSIX reader of registry export files (.reg), through the same Registry interface the
 * launcher queries. Each test builds a RegFileRegistry with Parse from text, or with Load from a
 * file, and then reads values back through Query. Query turns the optional result into a plain
 * Read, so one comparison covers presence, type and bytes. The tests cover both export headers and
 * the value forms. They also cover later lines that override or delete, letter case, root key
 * names, and text encodings. Finally they check that errors name the file and line, and that names
 * holding no regular file are refused.
 */
#include "platform/posix/reg_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/host_folder.h"
#include "platform/error.h"
#include "platform/platform.h"

namespace ml {
namespace {

using namespace std::string_literals;

// Header of the newer export format, whose hex(1), hex(2) and hex(7) data is UTF-16LE and is read
// back as UTF-8.
const std::string kV5 = "Windows Registry Editor Version 5.00\n\n";
// Header of the older format, in which hex(2) data is kept as the bytes written, with no UTF-16
// decoding.
const std::string kV4 = "REGEDIT4\n\n";

std::vector<std::uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

// One read's outcome; type and data stay zero and empty when found is false.
struct Read {
  bool found = false;
  std::uint32_t type = 0;
  std::vector<std::uint8_t> data;
};

// Maps an absent value to a default Read, so a missing value compares as found false rather than
// throwing.
Read Query(Registry& registry, std::int32_t root, const std::string& key, const std::string& name) {
  const std::optional<RegistryValue> value = registry.Read(root, key, name);
  if (!value) return {};
  return {true, value->type, Bytes(value->bytes)};
}

// Encodes UTF-8 text as UTF-16LE with a byte order mark, as regedit exports.
std::string Utf16LeWithBom(const std::string& text) {
  // The byte order mark FF FE marks little-endian UTF-16; each code unit is then written low byte
  // first.
  std::string out = "\xFF\xFE";
  const auto unit = [&out](char32_t u) {
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>(u >> 8);
  };
  for (std::size_t at = 0; at < text.size();) {
    const auto lead = static_cast<unsigned char>(text[at]);
    // Byte count after the lead: a lead below 0x80 is one byte, below 0xE0 two, below 0xF0 three,
    // else four. For "é" (C3 A9), extra is 1: c starts as 0xC3 & 0x1F = 0x03, and then becomes
    // 0x03 << 6 | 0x29 = 0xE9.
    const int extra = lead < 0x80 ? 0 : lead < 0xE0 ? 1 : lead < 0xF0 ? 2 : 3;
    char32_t c = extra == 0 ? lead : lead & (0x3F >> extra);
    for (int i = 1; i <= extra; ++i) c = c << 6 | (static_cast<unsigned char>(text[at + i]) & 0x3F);
    at += 1 + extra;
    // Code points above the 16-bit range become a surrogate pair. For U+1F600, c - 0x10000 is
    // 0xF600, so the units are 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00.
    if (c >= 0x10000) {
      unit(0xD800 + ((c - 0x10000) >> 10));
      unit(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      unit(c);
    }
  }
  return out;
}

// Each value line must parse to the given type and bytes. Quoted strings keep a trailing NUL, and
// a dword is stored low byte first. hex(N) takes N as a hexadecimal type code and keeps the bytes
// whatever that type expects. A backslash at a line's end continues a hex list on the next line.
TEST(RegFileTest, ValueShapes) {
  struct Case {
    const char* what;
    std::string header;
    std::string line;
    std::string name;
    std::uint32_t type;
    std::vector<std::uint8_t> data;
  };
  const Case cases[] = {
      {"string with escapes", kV5, R"("Path"="C:\\Apps\\say \"hi\"")", "Path", kRegSz,
       Bytes("C:\\Apps\\say \"hi\""s + '\0')},
      {"empty string", kV5, R"("E"="")", "E", kRegSz, {0}},
      {"UTF-8 string", kV5, "\"U\"=\"Grüße\"", "U", kRegSz, Bytes("Grüße"s + '\0')},
      {"default value", kV5, R"(@="def")", "", kRegSz, Bytes("def"s + '\0')},
      {"escaped name", kV5, R"("a\\b\"c"="x")", "a\\b\"c", kRegSz, {'x', 0}},
      {"dword", kV5, R"("D"=dword:0000001f)", "D", kRegDword, {0x1f, 0, 0, 0}},
      {"dword byte order", kV5, R"("D"=dword:12345678)", "D", kRegDword, {0x78, 0x56, 0x34, 0x12}},
      {"dword maximum", kV5, R"("D"=dword:ffffffff)", "D", kRegDword, {0xff, 0xff, 0xff, 0xff}},
      {"binary", kV5, R"("H"=hex:de,ad,BE,ef)", "H", kRegBinary, {0xde, 0xad, 0xbe, 0xef}},
      {"binary with spaces", kV5, R"("H"=hex: 01 , 02,03)", "H", kRegBinary, {1, 2, 3}},
      {"empty binary", kV5, R"("H"=hex:)", "H", kRegBinary, {}},
      {"continued binary", kV5, "\"H\"=hex:01,02,\\\n  03,\\\n\t04", "H", kRegBinary, {1, 2, 3, 4}},
      {"hexadecimal type",
       kV5,
       R"("Q"=hex(b):01,00,00,00,00,00,00,00)",
       "Q",
       0xb,
       {1, 0, 0, 0, 0, 0, 0, 0}},
      {"other type kept as bytes", kV5, R"("N"=hex(4):01,02)", "N", kRegDword, {1, 2}},
      {"expand string as UTF-16", kV5, R"("X"=hex(2):25,00,54,00,25,00,00,00)", "X", kRegExpandSz,
       Bytes("%T%"s + '\0')},
      {"string as UTF-16, outside ASCII", kV5, R"("S"=hex(1):e9,00,3d,d8,00,de,00,00)", "S", kRegSz,
       Bytes("é😀"s + '\0')},
      {"multi-string as UTF-16, continued",
       kV5,
       "\"M\"=hex(7):61,00,00,00,\\\n  62,00,00,00,00,00",
       "M",
       kRegMultiSz,
       {'a', 0, 'b', 0, 0}},
      {"expand string bytes in REGEDIT4",
       kV4,
       R"("X"=hex(2):41,00,00,00)",
       "X",
       kRegExpandSz,
       {0x41, 0, 0, 0}},
      {"string in REGEDIT4", kV4, R"("S"="a\\b")", "S", kRegSz, Bytes("a\\b"s + '\0')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh registry per case, holding one key with the case's single value line, so no case
    // sees another's value.
    RegFileRegistry registry = RegFileRegistry::Parse(
        c.header + "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Lantrel]\n" + c.line + "\n", "test.reg");
    const Read read = Query(registry, kHkeyLocalMachine, "SOFTWARE\\Lantrel", c.name);
    ASSERT_TRUE(read.found);
    EXPECT_EQ(read.type, c.type);
    EXPECT_EQ(read.data, c.data);
  }
}

// The host folder as the launcher reads it from each text shape a registry export can hold:
// the same text as from the real registry, cut at its first NUL, REG_EXPAND_SZ expanded.
TEST(RegFileTest, HostFolderFromEachTextShape) {
  // hostFolder is what HostFolder returns for the INSTALLDIR value under the case's key.
  struct Case {
    const char* what;
    std::string header;
    std::string line;
    std::string hostFolder;
  };
  // A REG_SZ string is not expanded, so %HOME% stays as written. Text is cut at its first NUL:
  // hex(7) yields only its first string, and the REGEDIT4 bytes stop before the trailing 78.
  // Without a terminator the whole text is used.
  const Case cases[] = {
      {"string", kV5, R"("INSTALLDIR"="/opt/%HOME%/")", "/opt/%HOME%/"},
      {"hex(1) with a second terminator", kV5,
       R"("INSTALLDIR"=hex(1):2f,00,6f,00,70,00,74,00,2f,00,00,00,00,00)", "/opt/"},
      {"hex(1) without a terminator", kV5, R"("INSTALLDIR"=hex(1):2f,00,6f,00,70,00,74,00)",
       "/opt"},
      {"hex(7), two strings", kV5,
       "\"INSTALLDIR\"=hex(7):2f,00,61,00,2f,00,00,00,2f,00,62,00,2f,00,00,00,00,00", "/a/"},
      {"hex(2) expanded", kV5,
       "\"INSTALLDIR\"=hex(2):25,00,4d,00,4c,00,5f,00,52,00,4f,00,4f,00,54,00,25,00,2f,00,\\\n"
       "  68,00,00,00",
       "/srv/root/h"},
      {"hex(2) in REGEDIT4, bytes", kV4,
       R"("INSTALLDIR"=hex(2):25,4d,4c,5f,52,4f,4f,54,25,2f,00,78,00)", "/srv/root/"},
  };
  // Set before SystemEnvironment and before parsing, so the hex(2) cases expand %ML_ROOT% to
  // /srv/root; it is removed after the loop.
  ASSERT_EQ(setenv("ML_ROOT", "/srv/root", 1), 0);
  const std::unique_ptr<Environment> environment = SystemEnvironment();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RegFileRegistry registry = RegFileRegistry::Parse(
        c.header + "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Lantrel]\n" + c.line + "\n", "test.reg");
    EXPECT_EQ(HostFolder(registry, *environment), c.hostFolder);
  }
  unsetenv("ML_ROOT");
}

TEST(RegFileTest, LaterLinesOverrideAndDelete) {
  // The first A section is opened again further down. In that second section, "KEEP" overwrites
  // "keep" and "Gone"=- deletes "gone". A leading minus in a key line deletes that key.
  RegFileRegistry registry = RegFileRegistry::Parse(kV5 + R"([HKLM\SOFTWARE\A]
"keep"="1"
"gone"="2"
[HKLM\SOFTWARE\A\Sub]
[HKLM\SOFTWARE\AB]
[HKLM\SOFTWARE\B\C\D]
"x"="y"
[HKLM\SOFTWARE\BX]
[HKLM\SOFTWARE\A]
"KEEP"="3"
"Gone"=-
[-HKLM\SOFTWARE\A\Sub]
[-HKLM\SOFTWARE\B]
)",
                                                    "test.reg");
  // Holds the second section's "3": value names match regardless of case, so the later line
  // replaced the earlier one.
  EXPECT_EQ(Query(registry, kHkeyLocalMachine, "SOFTWARE\\A", "keep").data, Bytes("3"s + '\0'));
  EXPECT_FALSE(Query(registry, kHkeyLocalMachine, "SOFTWARE\\A", "gone").found);
  // A deleted key takes the keys below it along.
  EXPECT_FALSE(Query(registry, kHkeyLocalMachine, "SOFTWARE\\B\\C\\D", "x").found);
}

// Key paths and value names match in any letter case. A value belongs only to its own key and
// root: the parent key and the current-user root do not see it.
TEST(RegFileTest, KeysAndNamesIgnoreCase) {
  RegFileRegistry registry = RegFileRegistry::Parse(
      kV5 + "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Lantrel\\Launcher]\n\"InstallDir\"=\"C:\\\\L\"\n",
      "test.reg");
  EXPECT_EQ(Query(registry, kHkeyLocalMachine, "software\\LANTREL\\launcher", "installdir").data,
            Bytes("C:\\L"s + '\0'));
  EXPECT_FALSE(Query(registry, kHkeyLocalMachine, "SOFTWARE\\Lantrel", "InstallDir").found);
  EXPECT_FALSE(
      Query(registry, kHkeyCurrentUser, "SOFTWARE\\Lantrel\\Launcher", "InstallDir").found);
}

// Every name of the table reaches its own root key, in any letter case, and no other.
TEST(RegFileTest, RootNames) {
  // Each table entry is tried as written and in lower case, and its value must be found under
  // root.key only. Every integer from kHkeyClassesRoot to kHkeyDynData is queried.
  for (const RegFileRootName& root : kRegFileRootNames) {
    std::string lower(root.name);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return static_cast<char>(std::tolower(c)); });
    for (const std::string& name : {std::string(root.name), lower}) {
      SCOPED_TRACE(name);
      RegFileRegistry registry =
          RegFileRegistry::Parse(kV5 + "[" + name + "\\Key]\n\"V\"=\"1\"\n", "test.reg");
      for (std::int32_t key = kHkeyClassesRoot; key <= kHkeyDynData; ++key) {
        EXPECT_EQ(Query(registry, key, "Key", "V").found, key == root.key) << std::hex << key;
      }
    }
  }
}

// Each predefined root key has one full name, HKEY_ and its words; a short name is HK and the
// initials of those words (HKEY_LOCAL_MACHINE, HKLM).
TEST(RegFileTest, RootNamesFollowTheEditorsForm) {
  // For each root key the table must hold exactly one name beginning HKEY_. Any other name for
  // that key must equal the initials built below.
  for (std::int32_t key = kHkeyClassesRoot; key <= kHkeyDynData; ++key) {
    SCOPED_TRACE(testing::Message() << std::hex << key);
    std::vector<std::string_view> full;
    std::vector<std::string_view> shortNames;
    for (const RegFileRootName& root : kRegFileRootNames) {
      if (root.key != key) continue;
      (root.name.starts_with("HKEY_") ? full : shortNames).push_back(root.name);
    }
    ASSERT_EQ(full.size(), 1u);
    // Each underscore adds the letter after it: for HKEY_CURRENT_USER the underscores precede C
    // and U, giving HKCU.
    std::string initials = "HK";
    for (std::size_t at = full[0].find('_'); at != std::string_view::npos;
         at = full[0].find('_', at + 1)) {
      initials += full[0][at + 1];
    }
    for (std::string_view shortName : shortNames) EXPECT_EQ(shortName, initials);
  }
}

// A default-constructed registry holds nothing, not even for an empty key and value name.
TEST(RegFileTest, EmptyRegistryHasNoValues) {
  RegFileRegistry registry;
  EXPECT_FALSE(Query(registry, kHkeyLocalMachine, "", "").found);
  EXPECT_FALSE(Query(registry, kHkeyLocalMachine, "SOFTWARE", "V").found);
}

// The same export in three encodings must give identical values. The lines end in CRLF, including
// the continued hex(2) line, whose UTF-16 data ends in a terminator and so reads as "%T" plus a
// NUL.
TEST(RegFileTest, Encodings) {
  const std::string text =
      "Windows Registry Editor Version 5.00\r\n"
      "\r\n"
      "[HKEY_CURRENT_USER\\Software\\Ünï]\r\n"
      "\"Name\"=\"Grüße 😀\"\r\n"
      "\"Dir\"=hex(2):25,00,54,00,\\\r\n"
      "  00,00\r\n";
  struct Case {
    const char* what;
    std::string bytes;
  };
  const Case cases[] = {
      {"UTF-8 with CRLF", text},
      {"UTF-8 with BOM", "\xEF\xBB\xBF" + text},
      {"UTF-16LE with BOM", Utf16LeWithBom(text)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RegFileRegistry registry = RegFileRegistry::Parse(c.bytes, "export.reg");
    EXPECT_EQ(Query(registry, kHkeyCurrentUser, "Software\\Ünï", "Name").data,
              Bytes("Grüße 😀"s + '\0'));
    EXPECT_EQ(Query(registry, kHkeyCurrentUser, "Software\\Ünï", "Dir").data, Bytes("%T"s + '\0'));
  }
}

TEST(RegFileTest, ParseErrorsNameFileAndLine) {
  struct Case {
    const char* what;
    std::string text;
    int line;
  };
  const Case cases[] = {
      {"empty file", "", 1},
      {"no header", "[HKLM\\K]\n", 1},
      {"other header", "Windows Registry Editor Version 4.00\n", 1},
      {"value before any key", kV5 + "\"a\"=\"b\"\n", 3},
      {"value after a deleted key", kV5 + "[HKLM\\K]\n[-HKLM\\K]\n\"a\"=\"b\"\n", 5},
      {"bad escape", kV5 + "[HKLM\\K]\n\"a\"=\"x\\q\"\n", 4},
      {"unterminated string", kV5 + "[HKLM\\K]\n\"a\"=\"abc\n", 4},
      {"unterminated name", kV5 + "[HKLM\\K]\n\"a=\"b\n", 4},
      {"missing '='", kV5 + "[HKLM\\K]\n\"a\"\"b\"\n", 4},
      {"text after string", kV5 + "[HKLM\\K]\n\"a\"=\"b\" c\n", 4},
      {"bad hex digit", kV5 + "[HKLM\\K]\n\"a\"=hex:0g\n", 4},
      {"single hex digit", kV5 + "[HKLM\\K]\n\"a\"=hex:1,02\n", 4},
      {"trailing comma", kV5 + "[HKLM\\K]\n\"a\"=hex:01,\n", 4},
      {"bad hex type", kV5 + "[HKLM\\K]\n\"a\"=hex(zz):00\n", 4},
      {"unclosed hex type", kV5 + "[HKLM\\K]\n\"a\"=hex(2:00\n", 4},
      {"bad byte on a continued line", kV5 + "[HKLM\\K]\n\"a\"=hex:01,\\\n  zz\n", 4},
      {"continuation at end of file", kV5 + "[HKLM\\K]\n\"a\"=hex:01,\\", 4},
      {"line after a continuation", kV5 + "[HKLM\\K]\n\"a\"=hex:01,\\\n 02\n\"b\"=x\n", 6},
      {"short dword", kV5 + "[HKLM\\K]\n\"a\"=dword:1f\n", 4},
      {"long dword", kV5 + "[HKLM\\K]\n\"a\"=dword:000000001\n", 4},
      {"non-hex dword", kV5 + "[HKLM\\K]\n\"a\"=dword:0000001g\n", 4},
      {"unknown value form", kV5 + "[HKLM\\K]\n\"a\"=qword:01\n", 4},
      {"unknown root", kV5 + "[HKEY_NOWHERE\\K]\n", 3},
      {"unclosed key", kV5 + "[HKLM\\K\n", 3},
      {"unrecognised line", kV5 + "[HKLM\\K]\ngarbage\n", 4},
      {"after comments and CRLF", "REGEDIT4\r\n\r\n; note\r\n[HKLM\\K]\r\n\"a\"=\r\n", 5},
  };
  // A case passes only if Parse throws Failure with the prefix; any other exception type escapes
  // the catch and fails the test.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      RegFileRegistry::Parse(c.text, "bad.reg");
      ADD_FAILURE() << "parsed without error";
    } catch (const Failure& failure) {
      const std::string prefix = "registry file 'bad.reg' line " + std::to_string(c.line) + ": ";
      EXPECT_TRUE(std::string(failure.what()).starts_with(prefix)) << failure.what();
    }
  }
}

// Gives each test its own temporary folder, removed with all its contents after the test.
class RegFileLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so the string's own buffer is passed and then kept as
    // the folder.
    std::string pattern = ::testing::TempDir() + "reg_file_test_XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  // Writes bytes unchanged in binary mode and returns the full path for Load.
  std::string Write(const std::string& name, const std::string& bytes) {
    const std::string path = folder_ + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  std::string folder_;
};

// Load reads a UTF-16LE file from disk as Parse reads text; the dword 2 comes back low byte first.
TEST_F(RegFileLoadTest, ReadsFile) {
  std::optional<RegFileRegistry> registry = RegFileRegistry::Load(
      Write("ok.reg", Utf16LeWithBom(kV5 + "[HKLM\\K]\r\n\"a\"=dword:00000002\r\n")));
  ASSERT_TRUE(registry);
  EXPECT_EQ(Query(*registry, kHkeyLocalMachine, "K", "a").data,
            (std::vector<std::uint8_t>{2, 0, 0, 0}));
}

TEST_F(RegFileLoadTest, ParseErrorNamesThePath) {
  const std::string path = Write("bad.reg", kV5 + "junk\n");
  try {
    RegFileRegistry::Load(path);
    ADD_FAILURE() << "loaded without error";
  } catch (const Failure& failure) {
    EXPECT_EQ(std::string(failure.what()).rfind("registry file '" + path + "' line 3: ", 0), 0u)
        << failure.what();
  }
}

// A name that holds no regular file is no registry file, and is never read: a pipe with no
// writer would otherwise hold the start.
TEST_F(RegFileLoadTest, NoRegularFileIsNoRegistry) {
  // A FIFO and a folder with .reg names stand beside a missing file and a path through a missing
  // folder. All four must give an empty optional rather than an error.
  ASSERT_EQ(mkfifo((folder_ + "/pipe.reg").c_str(), 0600), 0);
  ASSERT_TRUE(std::filesystem::create_directory(folder_ + "/folder.reg"));
  for (const std::string name : {"missing.reg", "pipe.reg", "folder.reg", "missing/x.reg"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(RegFileRegistry::Load(folder_ + "/" + name));
  }
}

}  // namespace
}  // namespace ml
