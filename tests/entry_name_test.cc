// The one entry-name rule, built and run on Linux and under Wine alike: the same stored bytes
// get the same verdict everywhere.
#include "extraction/entry_name.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ml {
namespace {

TEST(UnsafeEntryNameReason, RefusesNamesThatLeaveTheFolderOrThatWindowsChanges) {
  const std::string safe[] = {"ModuleInstall.exe",
                              "sub\\file",
                              "a\\b\\file",
                              "sub/file",
                              "..x",
                              ".hidden",
                              "a\\.\\b",
                              "with space",
                              "CONSOLE.txt",
                              "COM10",
                              "nul-free",
                              "a.b.c",
                              "sub/AUXILIARY",
                              "CONIN",
                              "CONOUT$x",
                              "COM\xB9x",
                              "report~2024.txt",
                              "MODULE~.EXE",
                              "~1",
                              "MODUL~1X.EXE",
                              "MODULE~1.EXEC",
                              "A~B~1",
                              "caf\xE9.txt",
                              "caf\xC3\xA9.txt",
                              "x\x7F",
                              "COM\xC3\xA9"};
  for (const std::string& name : safe) {
    SCOPED_TRACE(name);
    EXPECT_EQ(UnsafeEntryNameReason(name), std::nullopt);
  }
  const std::string unsafe[] = {
      // Out of the folder.
      "", "\\x", "/x", "\\\\server\\share\\x", "C:x", "C:\\x", "x:stream", "..", "..\\x",
      "a\\..\\..\\x", "a/../x", "a\\..", std::string("a\0b", 3),
      // No file name.
      "sub\\", "sub\\.", ".",
      // Devices, with an extension, spaces or superscript digits (code page 1252, UTF-8).
      "CON", "nul", "Aux.txt", "sub/COM1", "LPT9.dat", "NUL .txt", "prn\\x", "COM0", "LPT0",
      "CONIN$", "conout$.log", "COM\xB9", "lpt\xB3.txt", "COM\xB2\\x", "COM\xC2\xB9",
      "LPT\xC2\xB2.txt",
      // Dropped by Windows.
      "x.", "x ", "sub.\\x", "sub /x", "x.txt.",
      // Characters Windows does not allow, in any part.
      "a<b", "a>b", "a\"b", "a|b", "a?b", "a*b", "sub\\a*\\b", "a\tb", "a\x01", "\x1F\\x",
      // Short-alias shapes.
      "MODULE~1.EXE", "module~1.exe", "PROGRA~1\\x", "A~123456", "AB~12345.TXT", "X~1."};
  for (const std::string& name : unsafe) {
    SCOPED_TRACE(name);
    EXPECT_NE(UnsafeEntryNameReason(name), std::nullopt);
  }
}

// Every byte after COM or LPT, alone or before an extension: a device exactly for a digit
// or a byte from 0x80 up. Every byte inside a part: refused exactly for the reserved ones.
TEST(UnsafeEntryNameReason, HoldsOverEveryByte) {
  for (int value = 1; value < 256; ++value) {
    const char byte = static_cast<char>(value);
    SCOPED_TRACE(value);
    const bool digit = value >= '0' && value <= '9';
    const bool reserved = value < 32 || std::string("<>:\"|?*").find(byte) != std::string::npos;
    for (const std::string stem : {"COM", "lpt"}) {
      const bool device = !reserved && (digit || value >= 0x80);
      EXPECT_EQ(UnsafeEntryNameReason(stem + byte).has_value(),
                device || reserved || byte == '.' || byte == ' ' || byte == '/' || byte == '\\');
      EXPECT_EQ(UnsafeEntryNameReason(stem + byte + ".txt").has_value(), device || reserved);
    }
    if (byte != '/' && byte != '\\') {
      EXPECT_EQ(UnsafeEntryNameReason(std::string("a") + byte + "b").has_value(), reserved);
    }
  }
}

// Names added one after the other to one archive; refused holds the first refused one.
TEST(EntryNames, RefusesTwoSpellingsOfOneNameOnWindows) {
  struct Row {
    std::vector<std::string> names;
    std::size_t refused;  // index into names, or names.size() when all are taken
  };
  const Row rows[] = {
      {{"ModuleInstall.exe", "ModuleInstall.exe"}, 2},  // the same name again
      {{"sub\\a", "sub/a", "./sub/a"}, 3},              // one name, other separators
      {{"a", "b", "A"}, 2},                             // two files
      {{"Sub\\a", "sub\\b"}, 1},                        // two folders
      {{"sub\\x", "SUB"}, 1},                           // a folder, then a file
      {{"lib\\Data\\x", "lib\\data\\y"}, 1},            // deeper down
      {{"caf\xC3\xA9", "CAF\xC3\x89"}, 2},              // not ASCII: not caught
      {{"a", "a<b"}, 1},                                // each name's own rule
  };
  for (const Row& row : rows) {
    EntryNames names;
    std::size_t refused = row.names.size();
    for (std::size_t i = 0; i < row.names.size() && refused == row.names.size(); ++i) {
      if (names.Add(row.names[i])) refused = i;
    }
    SCOPED_TRACE(row.names.back());
    EXPECT_EQ(refused, row.refused);
  }
  EntryNames names;
  ASSERT_EQ(names.Add("Sub\\a"), std::nullopt);
  EXPECT_EQ(names.Add("sub\\b"),
            "'sub' and 'Sub' differ only in letter case, and Windows takes them for one");
}

// Journal names are held only to staying inside the folder: a name a stricter rule refuses
// is still finished or undone.
TEST(NameLeavesFolderReason, OnlyLeavingTheFolderCounts) {
  for (const std::string name : {"MODULE~1.EXE", "a<b", "CON", "x.", "sub\\COM1.txt"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(NameLeavesFolderReason(name), std::nullopt);
  }
  for (const std::string name : {"", "\\x", "/x", "C:x", "a\\..\\..\\x", "..", "a/.."}) {
    SCOPED_TRACE(name);
    EXPECT_NE(NameLeavesFolderReason(name), std::nullopt);
  }
}

}  // namespace
}  // namespace ml
