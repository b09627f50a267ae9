// Entry names and their one rule, the same on every platform: an archive extracts alike
// everywhere or is refused everywhere.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace ml {

// Why a name may not be joined below a folder at all: empty, absolute, drive-qualified
// (holding ":"), holding a NUL, or with a ".." part. Nothing when it stays inside. Recovery
// holds the names of a journal to this rule alone, so that a journal an earlier version left
// is finished or undone whatever names that version allowed.
std::optional<std::string> NameLeavesFolderReason(const std::string& name);

// Why an entry name, as the archive stores it ("\" and "/" alike separating folders; Windows
// reads the bytes in its ANSI code page), may not be written below a destination folder.
// Beyond NameLeavesFolderReason: no file name at its end, or a part that Windows refuses,
// changes or takes for something else: one holding < > " | ? * or a byte from 1 to 31; a
// device (CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM or LPT followed by a digit, by one byte
// from 0x80 up, as the superscript digits are in code page 1252, or by a superscript digit in
// UTF-8; with or without an extension or spaces before it); one ending in a dot or a space, which
// Windows drops; or one shaped as an 8.3 alias (a base of at most 8 bytes: 1 to 6 without "~" or
// ".", "~", digits; an extension of at most 3), which can name another file already there. The rule
// reads bytes, so it gives the same verdict on every platform. Nothing when the name is safe.
std::optional<std::string> UnsafeEntryNameReason(const std::string& stored);

// The names of one archive, held to the rule together: besides each name's own rule, two
// entries, or folders along them, whose names differ only in ASCII letter case are one file
// on Windows and two elsewhere, so the second is refused (the same name twice is not). Pairs
// that differ in the case of other letters ("É" and "é") are not caught.
class EntryNames {
 public:
  // Why stored may not join the names added so far; nothing when it may, and then it has.
  std::optional<std::string> Add(const std::string& stored);

 private:
  // Each entry and each folder along one, its parts folded to lower case and joined by "/",
  // mapped to the first spelling seen.
  std::unordered_map<std::string, std::string> spellings_;
  // Within one Add, the lengths of the prefixes not seen before; kept to spare an allocation.
  std::vector<std::size_t> unseen_;
};

// The parts of a safe name between its separators, "." parts and empty ones left out: the
// folders below the destination, outermost first, then the file name.
std::vector<std::string> EntryNameParts(const std::string& name);

}  // namespace ml
