/*
 * Drives the payload tool through RunPayloadTool with an argument vector and two string streams,
 * then checks the exit status, the printed output, the error text and the bytes of the files
 * involved. Status 0 is success, 1 a refusal or damaged input that leaves the file as it was, and
 * 2 a usage error. Expected files are rebuilt independently: the image, padded by Aligned or by
 * hand, then AppendEntry for each entry in order, then AddRecord over the values those calls
 * return. Each test gets its own temporary folder, filled by the fixture before the test body
 * runs.
 */
#include "tools/payload_tool.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>

#include "tests/archive_builder.h"
#include "tests/pe_image.h"
#include "tests/test_util.h"

namespace ml {
namespace {

namespace fs = std::filesystem;
using test::AppendEntry;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// What one run of the tool left behind: its exit status and everything it wrote to the output and
// error streams.
struct Outcome {
  int status;
  std::string out;
  std::string err;
};

class PayloadToolTest : public ::testing::Test {
 protected:
  // dir_ is constructed before this body runs, so each test starts with a fresh folder holding
  // these three files; tests that change "image" compare it with test::Image() afterwards.
  PayloadToolTest() {
    WriteFile(path("image"), test::Image());
    WriteFile(path("installer.exe"), "MZ installer");
    WriteFile(path("b.dat"), "bee");
  }

  // args is taken by value, so prepending the program name never alters the caller's vector; that
  // name is why every error line begins "payload-tool: ".
  Outcome Run(std::vector<std::string> args) {
    args.insert(args.begin(), "payload-tool");
    std::ostringstream out;
    std::ostringstream err;
    const int status = RunPayloadTool(args, out, err);
    return {status, out.str(), err.str()};
  }
  // Joins a name onto the test's own temporary folder, so no two tests share files.
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  TempDir dir_;
};

// The image and the zero bytes up to the next 4 KiB boundary, where `add` puts the data of
// the first entry.
std::string Aligned(std::string image) {
  // Rounds the size up to a multiple of 4096: a 64-byte image becomes 4096 bytes, 4096 stays 4096,
  // and 4097 becomes 8192.
  image.resize((image.size() + 4095) / 4096 * 4096, '\0');
  return image;
}

TEST_F(PayloadToolTest, AddThenListRoundTrip) {
  // Three adds to the same file, covering the plain form, --backup with --name=VALUE, and --name
  // as a separate word whose value starts with a dash and is followed by "--".
  ASSERT_EQ(Run({"add", path("image"), path("installer.exe")}).status, 0);
  // The --backup entry is the one that shows 1 in list's third column and is built with 1 by
  // AppendEntry below.
  ASSERT_EQ(Run({"add", "--backup", path("image"), path("b.dat"), "--name=sub\\b.dat"}).status, 0);
  ASSERT_EQ(Run({"add", path("image"), "--name", "-dash", "--", path("b.dat")}).status, 0);

  // One record, before the last footer, for all three.
  std::string expected = Aligned(test::Image());
  const std::vector<std::string> entries = {
      AppendEntry(expected, "installer.exe", 0, "MZ installer"),
      AppendEntry(expected, "sub\\b.dat", 1, "bee"), AppendEntry(expected, "-dash", 0, "bee")};
  test::AddRecord(expected, entries);
  EXPECT_EQ(ReadFile(path("image")), expected);

  // List prints, per entry, a tab-separated line: index, name, the flag set by --backup, data
  // size, data position counted from 1, and the integrity verdict.
  const Outcome listed = Run({"list", path("image")});
  EXPECT_EQ(listed.status, 0) << listed.err;
  // Each data position is the previous one plus its data size, its header and a 22-byte footer:
  // 4097 + 12 + 27 + 22 = 4158, then 4158 + 3 + 23 + 22 = 4206; the headers are 27 bytes for the
  // 13-letter name and 23 for the 9-letter one.
  EXPECT_EQ(listed.out,
            "1\tinstaller.exe\t0\t12\t4097\tverified\n"
            "2\tsub\\b.dat\t1\t3\t" +
                std::to_string(4097 + 12 + 27 + 22) +
                "\tverified\n"
                "3\t-dash\t0\t3\t" +
                std::to_string(4097 + 12 + 27 + 22 + 3 + 23 + 22) + "\tverified\n");
}

TEST_F(PayloadToolTest, AddToOutputLeavesTheFileAndKeepsItRunnable) {
  // Giving the source owner read, write and execute lets the last check show that the new output
  // file is executable too.
  fs::permissions(path("image"), fs::perms::owner_all);
  ASSERT_EQ(Run({"add", path("image"), path("installer.exe"), "-o", path("out")}).status, 0);
  EXPECT_EQ(ReadFile(path("image")), test::Image());
  std::string expected = Aligned(test::Image());
  test::AddRecord(expected, {AppendEntry(expected, "installer.exe", 0, "MZ installer")});
  EXPECT_EQ(ReadFile(path("out")), expected);
  // The output is a new file, so its execute bit must come from the tool and not from an existing
  // file.
  EXPECT_NE(fs::status(path("out")).permissions() & fs::perms::owner_exec, fs::perms::none);
}

// Every row must fail with status 1, leave its file byte for byte as it was, and leave no ".tmp"
// file behind.
TEST_F(PayloadToolTest, AddRefusesAndLeavesTheFileAlone) {
  // 21 bytes, one fewer than the 22 an image must have before an archive.
  WriteFile(path("short"), std::string(21, '\0'));
  // Makes "cased" hold "sub\a.dat", so the later add of "SUB\b.dat" clashes with it by letter case
  // alone.
  ASSERT_EQ(Run({"add", path("image"), path("b.dat"), "--name", "sub\\a.dat", "-o", path("cased")})
                .status,
            0);
  std::string damaged = test::Image();
  AppendEntry(damaged, "a", 0, "x");
  damaged[damaged.size() - 2] = '\x7f';  // the header position now lies far past the end
  WriteFile(path("damaged"), damaged);
  struct Row {
    std::vector<std::string> args;
    std::string file;
    std::string message;
  };
  // The messages are matched as prefixes, so rows only pin the start of each error line.
  const Row rows[] = {
      {{"add", path("image"), path("b.dat"), "--name", "..\\b.dat"},
       "image",
       "refuse entry name '..\\b.dat': the name climbs out"},
      {{"add", path("image"), path("b.dat"), "--name", "C:\\b.dat"},
       "image",
       "refuse entry name 'C:\\b.dat': the name holds ':'"},
      {{"add", path("image"), path("b.dat"), "--name", ""},
       "image",
       "refuse entry name '': the name is empty"},
      {{"add", path("image"), path("b.dat"), "--name", "MODULE~1.EXE"},
       "image",
       "refuse entry name 'MODULE~1.EXE': 'MODULE~1.EXE' has the shape of a short alias"},
      {{"add", path("image"), path("b.dat"), "--name", "sub\\CONIN$"},
       "image",
       "refuse entry name 'sub\\CONIN$': 'CONIN$' is the name of a device on Windows"},
      {{"add", path("image"), path("b.dat"), "--name", "COM\xC2\xB9"},
       "image",
       "refuse entry name 'COM\xC2\xB9': 'COM\xC2\xB9' is the name of a device on Windows"},
      {{"add", path("image"), path("b.dat"), "--name", "a?b"},
       "image",
       "refuse entry name 'a?b': 'a?b' holds '?', which Windows does not allow in a name"},
      {{"add", path("cased"), path("b.dat"), "--name", "SUB\\b.dat"},
       "cased",
       "refuse entry name 'SUB\\b.dat' in '" + path("cased") +
           "': 'SUB' and 'sub' differ only in letter case"},
      {{"add", path("image"), path("missing")},
       "image",
       "open '" + path("missing") + "': No such file or directory"},
      {{"add", path("damaged"), path("b.dat")}, "damaged", "payload damaged: header position"},
      {{"add", path("short"), path("b.dat")},
       "short",
       "add to '" + path("short") + "': an archive needs at least 22 bytes of image before it"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.message);
    const std::string before = ReadFile(path(row.file));
    const Outcome outcome = Run(row.args);
    EXPECT_EQ(outcome.status, 1);
    // rfind with position 0 can only match at the start, so this is a starts-with test.
    EXPECT_EQ(outcome.err.rfind("payload-tool: " + row.message, 0), 0u) << outcome.err;
    EXPECT_EQ(ReadFile(path(row.file)), before);
  }
  // After all the refused adds, nothing ending in ".tmp" may remain in the folder.
  for (const fs::directory_entry& entry : fs::directory_iterator(dir_.path())) {
    EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
  }
}

// An option given with "=" and nothing after it has an empty value: it never takes the next
// word in its place.
TEST_F(PayloadToolTest, EmptyOptionValuesStayEmpty) {
  struct Row {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  // In the first row "--name=" takes no value from "X.exe", which then counts as a second path, so
  // --name meets two files and usage fails with 2; without "X.exe" the empty name reaches the name
  // rules and fails with 1.
  const Row rows[] = {
      {{"add", path("image"), path("b.dat"), "--name=", "X.exe"}, 2, "--name names a single file"},
      {{"add", path("image"), path("b.dat"), "--name="},
       1,
       "refuse entry name '': the name is empty"},
      {{"add", path("image"), path("b.dat"), "--output=", path("out")},
       2,
       "--output: needs a file name"},
      {{"add", path("image"), path("b.dat"), "--output="}, 2, "--output: needs a file name"},
      {{"strip", path("image"), "--output="}, 2, "--output: needs a file name"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.message);
    const Outcome outcome = Run(row.args);
    EXPECT_EQ(outcome.status, row.status);
    EXPECT_EQ(outcome.err.rfind("payload-tool: " + row.message + "\n", 0), 0u) << outcome.err;
    EXPECT_EQ(ReadFile(path("image")), test::Image());
    // No row may create "out", not even the ones that gave "--output=" an empty value.
    EXPECT_FALSE(fs::exists(path("out")));
  }
  // "--" ends the options: what follows is an argument, even when it looks like one.
  ASSERT_EQ(Run({"add", path("image"), "--name", "n", "--", path("b.dat")}).status, 0);
  // After "--", "--name=" is read as a path, so the tool tries to open a file of that name.
  const Outcome named = Run({"add", path("image"), "--", "--name=", path("b.dat")});
  EXPECT_EQ(named.err.rfind("payload-tool: open '--name=': No such file", 0), 0u) << named.err;
}

// Only the first entry is aligned: behind the image, zero bytes up to the next 4 KiB
// boundary, a page more where the image's last bytes and those zeros would read as a footer
// before the data (the walk would take them for one more entry).
TEST_F(PayloadToolTest, FirstEntrysDataStartsOnAPageBoundary) {
  // 8190 bytes with the footer identifier 20 bytes from the end: padding by 2 reaches 8192,
  // leaving the identifier 22 bytes before the boundary, right where the walk would look for a
  // footer before the data, so a further 4096 zero bytes are needed.
  std::string endsLikeAFooter(2 * 4096 - 2, 'x');
  endsLikeAFooter.replace(endsLikeAFooter.size() - 20, kIdentifierSize, kFooterIdentifier);
  struct Row {
    std::string what;
    std::string image;
    std::int64_t padding;
  };
  // Each padding brings image size plus padding to a multiple of 4096, for example 4097 + 4095 =
  // 8192 and 22 + 4074 = 4096.
  const Row rows[] = {
      {"the smallest image", test::Image(22), 4096 - 22},
      {"a small image", test::Image(), 4096 - 64},
      {"one byte short of a page", test::Image(4095), 1},
      {"a whole page", test::Image(4096), 0},
      {"one byte over a page", test::Image(4097), 4095},
      {"an image whose end would read as a footer", endsLikeAFooter, 2 + 4096},
  };
  const std::string file = path("carrier");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    WriteFile(file, row.image);
    ASSERT_EQ(Run({"add", file, path("installer.exe")}).status, 0);
    ASSERT_EQ(Run({"add", file, path("b.dat")}).status, 0);
    // Only the first entry is padded; the second follows the first entry's footer directly.
    std::string expected = row.image + std::string(static_cast<std::size_t>(row.padding), '\0');
    const std::vector<std::string> entries = {
        AppendEntry(expected, "installer.exe", 0, "MZ installer"),
        AppendEntry(expected, "b.dat", 0, "bee")};
    test::AddRecord(expected, entries);
    EXPECT_EQ(ReadFile(file), expected);

    // List counts positions from 1, so data at byte offset 4096 is reported as 4097.
    const std::int64_t data = static_cast<std::int64_t>(row.image.size()) + row.padding + 1;
    // Checks the table above: every row's padding must end the image on a page boundary.
    EXPECT_EQ((data - 1) % 4096, 0);
    EXPECT_EQ(Run({"list", file}).out, "1\tinstaller.exe\t0\t12\t" + std::to_string(data) +
                                           "\tverified\n2\tb.dat\t0\t3\t" +
                                           std::to_string(data + 12 + 27 + 22) + "\tverified\n");
    // Each row's file is also checked, listed and extracted, to show the padding does not disturb
    // the reading side.
    EXPECT_EQ(Run({"check", file}).out, "'" + file + "': sound, 2 entries, verified\n");
    const TempDir out;
    ASSERT_EQ(Run({"extract", file, out.str()}).status, 0);
    EXPECT_EQ(test::Listing(out.path()), (std::set<std::string>{"installer.exe", "b.dat"}));
    EXPECT_EQ(ReadFile(out / "installer.exe"), "MZ installer");
  }
}

// Check prints a verdict on stdout when the chain is sound and otherwise a reason on stderr with
// status 1.
TEST_F(PayloadToolTest, CheckSaysWhetherTheChainIsSound) {
  std::string sound = test::Image();
  AppendEntry(sound, "a", 0, "x");
  AppendEntry(sound, "b", 1, "y");
  std::string damaged = sound;
  damaged[damaged.size() - 4] = '\x01';  // header position 1: its fields are image bytes
  // AppendEntry writes names without the tool's rules, so a climbing name reaches the file and
  // check must report it.
  std::string unsafe = test::Image();
  AppendEntry(unsafe, "..\\up", 0, "x");
  struct Row {
    std::string bytes;
    int status;
    std::string out;
    std::string err;
  };
  const std::string file = path("checked");
  // Entries appended without AddRecord form a sound chain that check reports as having no
  // integrity record, while an image with no entries at all counts as damaged.
  const Row rows[] = {
      {sound, 0, "'" + file + "': sound, 2 entries, no integrity record\n", ""},
      {test::Image(), 1, "",
       "payload-tool: '" + file + "' is damaged: it carries no payload archive"},
      {damaged, 1, "", "payload-tool: payload damaged: "},
      {unsafe, 1, "", "payload-tool: entry '..\\up' of '" + file + "' would be refused: "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.out + row.err);
    WriteFile(file, row.bytes);
    const Outcome outcome = Run({"check", file});
    EXPECT_EQ(outcome.status, row.status);
    EXPECT_EQ(outcome.out, row.out);
    EXPECT_EQ(outcome.err.rfind(row.err, 0), 0u) << outcome.err;
  }
}

// The integrity record against damage of each kind, and against chains it does not describe:
// what check, list, extract and add make of each.
TEST_F(PayloadToolTest, IntegrityRecord) {
  // Written to "carrier" with -o, then a second add in place, so the record at the end covers both
  // entries.
  ASSERT_EQ(Run({"add", path("image"), path("installer.exe"), "-o", path("carrier")}).status, 0);
  ASSERT_EQ(Run({"add", path("carrier"), path("b.dat")}).status, 0);
  const std::string carrier = ReadFile(path("carrier"));
  // installer.exe: data at 4097, header at 4109 (name from 4111); b.dat: data at 4158,
  // header at 4161; the record from 4180 to the last footer.
  const auto flipped = [&](std::size_t offset) {
    std::string bytes = carrier;
    bytes[offset] = static_cast<char>(bytes[offset] ^ 1);
    return bytes;
  };
  // Another entry after the record, with no record of its own, leaves a chain whose last entry
  // carries none.
  std::string appended = carrier;
  AppendEntry(appended, "c.txt", 0, "sea");
  // Another writer's bytes between its last header and footer are no record of ours.
  std::string padded = appended;
  // The five bytes sit where a record would be, so they are read as a record of the wrong size.
  padded.insert(padded.size() - kFooterSize, "xxxxx");
  // Like a stripped carrier given one entry without a record.
  std::string restocked = Aligned(test::Image());
  AppendEntry(restocked, "c.txt", 0, "sea");

  const std::string file = path("checked");
  const std::string damaged = "'" + file + "' is damaged: ";
  const std::string mismatch = ") does not match its checksum in the integrity record";
  // For two entries the record is its fixed part plus two checksums, one per entry.
  const std::string record = "the integrity record (" +
                             std::to_string(kRecordFixedSize + 2 * kChecksumSize) +
                             " bytes at position 4180)";
  struct Row {
    std::string what;
    std::string bytes;
    std::string damage;  // empty when sound
    std::string column;  // list's last column, entry by entry
    std::string check;   // check's verdict when sound
  };
  // Each row names its damage, the error text all four commands must give, list's verdict column,
  // and check's verdict when sound.
  const Row rows[] = {
      {"as written", carrier, "", "verified verified", "2 entries, verified"},
      {"a byte of the first entry's data", flipped(4096),
       "entry 'installer.exe' (1 of 2, data at position 4097" + mismatch, "damaged verified", ""},
      {"a byte of the last entry's data", flipped(4157),
       "entry 'b.dat' (2 of 2, data at position 4158" + mismatch, "verified damaged", ""},
      {"a byte of a name in a header", flipped(4110),
       "entry 'hnstaller.exe' (1 of 2, data at position 4097" + mismatch, "damaged verified", ""},
      {"a byte of the record", flipped(carrier.size() - kFooterSize - 1),
       record + " does not match its own checksum", "damaged damaged", ""},
      // The last header no longer right behind its data: damage, not a chain without a record.
      {"the last entry's size", flipped(4171),
       "the last entry, 'b.dat', has its header at position 4161, not right behind its data "
       "(2 bytes from position 4158)",
       "damaged damaged", ""},
      {"the last entry's data position", flipped(4175),
       "the last entry, 'b.dat', has its header at position 4161, not right behind its data "
       "(3 bytes from position 4159)",
       "damaged", ""},  // the walk ends there: no footer lies right before that data
      {"an entry appended without a record", appended, "",
       "no integrity record no integrity record no integrity record",
       "3 entries, no integrity record"},
      {"bytes between the last header and its footer that are no record", padded,
       "the integrity record (5 bytes at position " + std::to_string(carrier.size() + 1 + 3 + 19) +
           ") does not have the size of a record",
       "damaged damaged damaged", ""},
      {"a stripped image given an entry without a record", restocked, "", "no integrity record",
       "1 entry, no integrity record"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    WriteFile(file, row.bytes);
    // Removed before each row, since the damaged rows require that add never creates "extended".
    fs::remove(path("extended"));
    const Outcome checked = Run({"check", file});
    const Outcome listed = Run({"list", file});
    std::string column;
    std::istringstream lines(listed.out);
    // Gathers the text after the last tab of each list line, joined by single spaces, to compare
    // with the column field.
    for (std::string line; std::getline(lines, line);) {
      column += (column.empty() ? "" : " ") + line.substr(line.rfind('\t') + 1);
    }
    EXPECT_EQ(column, row.column);
    const TempDir out;
    const Outcome extracted = Run({"extract", file, out.str()});
    // Written with -o so the file being checked stays as it is for the next command.
    const Outcome added = Run({"add", file, path("b.dat"), "-o", path("extended")});
    if (row.damage.empty()) {
      EXPECT_EQ(checked.out, "'" + file + "': sound, " + row.check + "\n");
      EXPECT_EQ(checked.status + listed.status + extracted.status + added.status, 0)
          << checked.err << listed.err << extracted.err << added.err;
      // The entries added to a sound file come out with a record that verifies, even when the file
      // had none.
      EXPECT_EQ(Run({"check", path("extended")}).out.find(", verified\n") != std::string::npos,
                true);
      continue;
    }
    const std::string err = "payload-tool: " + damaged + row.damage + "\n";
    // Damage must stop all four commands with the same single line and status 1.
    for (const Outcome* outcome : {&checked, &listed, &extracted, &added}) {
      EXPECT_EQ(outcome->status, 1);
      EXPECT_EQ(outcome->err, err);
    }
    EXPECT_EQ(checked.out, "");
    // Extraction of damaged input writes nothing into its folder.
    EXPECT_EQ(test::Listing(out.path()), std::set<std::string>{});
    EXPECT_FALSE(fs::exists(path("extended")));
  }
}

TEST_F(PayloadToolTest, ExtractWritesTheEntries) {
  std::string file = test::Image();
  AppendEntry(file, "sub\\a.txt", 0, "alpha");
  AppendEntry(file, "setup.exe", 0, "#!/bin/sh\nexit 0\n");
  WriteFile(path("program"), file);
  fs::create_directory(path("out"));
  ASSERT_EQ(Run({"extract", path("program"), path("out")}).status, 0);
  // The backslash in "sub\a.txt" becomes a subfolder when extracted.
  EXPECT_EQ(ReadFile(dir_ / "out" / "sub" / "a.txt"), "alpha");
  EXPECT_EQ(ReadFile(dir_ / "out" / "setup.exe"), "#!/bin/sh\nexit 0\n");

  // The destination folder is not created: a missing one is an error with status 1.
  const Outcome missing = Run({"extract", path("program"), path("nowhere")});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "payload-tool: extract into '" + path("nowhere") + "': No such folder\n");
}

TEST_F(PayloadToolTest, StripLeavesTheBareImageWithItsAlignment) {
  ASSERT_EQ(Run({"add", path("image"), path("installer.exe"), "-o", path("carrier")}).status, 0);
  ASSERT_EQ(Run({"add", path("carrier"), path("b.dat")}).status, 0);
  const std::string carried = ReadFile(path("carrier"));
  // "-o" joined to its value in one word is accepted too.
  ASSERT_EQ(Run({"strip", path("carrier"), "-o" + path("bare")}).status, 0);
  EXPECT_EQ(ReadFile(path("bare")), Aligned(test::Image()));
  // Without -o, strip rewrites the file itself, keeping the zero padding that aligned the first
  // entry.
  ASSERT_EQ(Run({"strip", path("carrier")}).status, 0);
  EXPECT_EQ(ReadFile(path("carrier")), Aligned(test::Image()));

  // A second strip finds nothing left to remove and fails rather than succeeding silently.
  const Outcome again = Run({"strip", path("carrier")});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err,
            "payload-tool: strip '" + path("carrier") + "': no payload archive to remove\n");

  // Adding the same entries again gives the same file.
  ASSERT_EQ(Run({"add", path("carrier"), path("installer.exe")}).status, 0);
  ASSERT_EQ(Run({"add", path("carrier"), path("b.dat")}).status, 0);
  // The stripped file is already page aligned, so the same two adds must give back the very same
  // bytes as before.
  EXPECT_EQ(ReadFile(path("carrier")), carried);
}

// Reading a signed file still works, while both commands that would change it are refused.
TEST_F(PayloadToolTest, SignedFileIsReadButNotChanged) {
  // The entry and record go into the image first, and only then is it signed, the order the add
  // refusal asks for.
  std::string file = test::PeImage(test::PeKind::kPe32Plus);
  test::AddRecord(file, {AppendEntry(file, "ModuleInstall.exe", 0, "MZ installer")});
  test::Sign(file, test::PeKind::kPe32Plus, 6, std::string(24, 's'));
  WriteFile(path("signed.exe"), file);

  const Outcome listed = Run({"list", path("signed.exe")});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out, "1\tModuleInstall.exe\t0\t12\t513\tverified\n");
  const Outcome checked = Run({"check", path("signed.exe")});
  EXPECT_EQ(checked.status, 0) << checked.err;
  EXPECT_EQ(checked.out, "'" + path("signed.exe") +
                             "': sound, 1 entry, verified, followed by a certificate table of 32 "
                             "bytes\n");
  fs::create_directory(path("out"));
  const Outcome extracted = Run({"extract", path("signed.exe"), path("out")});
  EXPECT_EQ(extracted.status, 0) << extracted.err;
  EXPECT_EQ(ReadFile(dir_ / "out" / "ModuleInstall.exe"), "MZ installer");

  struct Row {
    std::vector<std::string> args;
    std::string message;
  };
  // Both refusals must leave the signed file unchanged, and strip must not create its -o target.
  const Row rows[] = {
      {{"add", path("signed.exe"), path("b.dat")},
       "add to '" + path("signed.exe") +
           "': the file is signed; add the payload before signing, then sign the result"},
      {{"strip", path("signed.exe"), "-o", path("bare.exe")},
       "strip '" + path("signed.exe") +
           "': the file is signed, and removing its archive would break the signature; strip "
           "the file before signing it"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args[0]);
    const Outcome outcome = Run(row.args);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.err, "payload-tool: " + row.message + "\n");
    EXPECT_EQ(ReadFile(path("signed.exe")), file);
  }
  EXPECT_FALSE(fs::exists(path("bare.exe")));
}

// Usage errors give status 2 and end with a line pointing to --help; help requests give status 0
// and print to stdout.
TEST_F(PayloadToolTest, UsageErrorsAndHelp) {
  struct Row {
    std::vector<std::string> args;
    std::string message;
  };
  // Among these rows, options are refused by command: list has no --name or --output, and check
  // has no --backup.
  const Row rows[] = {
      {{}, "no command given"},
      {{"pack", "x"}, "unknown command 'pack'"},
      {{"list", "--verbose", "x"}, "The following argument was not expected: --verbose"},
      {{"add", "x"}, "add expects FILE PATH..."},
      {{"add", "x", "y", "z", "--name", "n"}, "--name names a single file"},
      {{"extract", "x", "y", "z"}, "extract expects FILE DIR"},
      {{"list", "x", "--name", "n"}, "list takes no --name"},
      {{"check", "x", "--backup"}, "check takes no --backup"},
      {{"list", "x", "-o", "y"}, "list takes no --output"},
      {{"add", "x", "y", "--name"}, "--name: 1 required TEXT missing"},
      {{"add", "x", "y", "-o"}, "--output: 1 required TEXT missing"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.message);
    const Outcome outcome = Run(row.args);
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.err, "payload-tool: " + row.message +
                               "\nTry 'payload-tool --help' for more information.\n");
  }
  // The overview, or after a command that command's help alone.
  const std::pair<std::vector<std::string>, std::string> helps[] = {
      {{"--help"}, "Usage: payload-tool COMMAND"},
      {{"pack", "-h"}, "Usage: payload-tool COMMAND"},
      {{"add", "-h"}, "Usage: payload-tool add FILE PATH..."},
      {{"list", "x", "--help"}, "Usage: payload-tool list FILE\n"},
      {{"strip", "--help"}, "Usage: payload-tool strip FILE"},
  };
  // Help after an unknown command still shows the overview, while help after a known command shows
  // only that command's usage.
  for (const auto& [args, start] : helps) {
    SCOPED_TRACE(start);
    const Outcome help = Run(args);
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind(start, 0), 0u) << help.out;
    // Only the overview holds the command list, so "  check FILE" appears for it alone.
    EXPECT_EQ(help.out.find("  check FILE") != std::string::npos,
              args[0] == "--help" || args[0] == "pack");
  }
}

// A folder as the distributor has it: files at several levels, a hidden one, a folder whose
// name sorts before its sibling file's.
void MakeFolder(const fs::path& top, bool reversed) {
  // Names use "/" as on disk; the archive names built from them in AddAFolder use "\".
  std::vector<std::pair<std::string, std::string>> files = {
      {"setup.ini", "ini"},     {".hidden", "h"},    {"lib/a.dll", "dll"},
      {"lib/zz/deep.bin", "d"}, {"lib/zz/b/x", "x"}, {"lib-extra/c.dat", "c"},
      {"lib/zz/b/y y", "y"},    {"Upper.txt", "U"},
  };
  // Reversing changes only the order of creation, which the tool's output must not depend on.
  if (reversed) std::reverse(files.begin(), files.end());
  for (const auto& [name, data] : files) {
    fs::create_directories((top / name).parent_path());
    WriteFile(top / name, data);
  }
}

// One call adds a folder: every regular file below it, each subfolder's before the folder's
// own and both in name order (first appended first), so that the extraction, walking from
// the last, meets every folder's own files before anything below it and can make one level
// at a time. The bytes are those of the entries appended one by one, with one record.
TEST_F(PayloadToolTest, AddAFolder) {
  MakeFolder(dir_ / "pack", false);
  ASSERT_EQ(Run({"add", path("image"), path("installer.exe")}).status, 0);
  // --backup applies to the whole call, so every file from the folder and b.dat carry flag 1.
  const Outcome added = Run({"add", "--backup", path("image"), path("pack"), path("b.dat")});
  ASSERT_EQ(added.status, 0) << added.err;

  std::string expected = Aligned(test::Image());
  std::vector<std::string> entries = {AppendEntry(expected, "installer.exe", 0, "MZ installer")};
  // Inside lib, subfolder zz comes before lib's own a.dll, and the top folder's own files follow
  // lib and lib-extra, sorted by byte value so ".hidden" < "Upper.txt" < "setup.ini"; b.dat, the
  // next path given, comes after the whole folder.
  const std::pair<std::string, std::string> order[] = {
      {"lib\\zz\\b\\x", "x"}, {"lib\\zz\\b\\y y", "y"},  {"lib\\zz\\deep.bin", "d"},
      {"lib\\a.dll", "dll"},  {"lib-extra\\c.dat", "c"}, {".hidden", "h"},
      {"Upper.txt", "U"},     {"setup.ini", "ini"},      {"b.dat", "bee"},
  };
  // All nine entries are appended before AddRecord, so a single record covers them along with
  // installer.exe.
  for (const auto& [name, data] : order) entries.push_back(AppendEntry(expected, name, 1, data));
  test::AddRecord(expected, entries);
  EXPECT_EQ(ReadFile(path("image")), expected);
  EXPECT_EQ(Run({"check", path("image")}).out,
            "'" + path("image") + "': sound, 10 entries, verified\n");

  // Into an empty folder, the tree as it was.
  const TempDir out;
  const Outcome extracted = Run({"extract", path("image"), out.str()});
  ASSERT_EQ(extracted.status, 0) << extracted.err;
  // Extraction must reproduce the folder's tree plus the two single files added to the image.
  std::set<std::string> tree = test::Listing(dir_ / "pack");
  tree.insert({"installer.exe", "b.dat"});
  EXPECT_EQ(test::Listing(out.path()), tree);
  EXPECT_EQ(ReadFile(out / "lib/zz/b/y y"), "y");

  // Whatever order the folder was made in, the same bytes.
  MakeFolder(dir_ / "again", true);
  WriteFile(path("image2"), test::Image());
  // Both folders hold the same files made in opposite orders, and each goes onto a fresh copy of
  // the image.
  ASSERT_EQ(Run({"add", path("image2"), path("again"), "-o", path("first")}).status, 0);
  ASSERT_EQ(Run({"add", path("image2"), path("pack"), "-o", path("second")}).status, 0);
  EXPECT_EQ(ReadFile(path("first")), ReadFile(path("second")));
}

// What a folder may not hold: each refusal names the file and the reason, and the archive is
// left as it was.
TEST_F(PayloadToolTest, AddAFolderRefuses) {
  struct Row {
    std::string what;
    std::function<void(const fs::path&)> make;
    std::string message;
    int status = 1;
  };
  // Makes any missing parent folders, then a one-byte file.
  const auto file = [](const fs::path& at) {
    fs::create_directories(at.parent_path());
    WriteFile(at, "f");
  };
  // Each row builds a folder under "top"; the error names the offending path, and the image must
  // stay unchanged.
  const Row rows[] = {
      {"a link",
       [&](const fs::path& top) {
         file(top / "a");
         fs::create_symlink("a", top / "l");
       },
       "add '" + path("top/l") + "': it is a link"},
      {"a link to a folder",
       [&](const fs::path& top) {
         file(top / "s/a");
         fs::create_directory_symlink("s", top / "l");
       },
       "add '" + path("top/l") + "': it is a link"},
      {"a level without a file of its own", [&](const fs::path& top) { file(top / "a/b/c"); },
       "add '" + path("top/a") + "': the folder holds no file of its own"},
      {"an empty folder",
       [&](const fs::path& top) {
         file(top / "x");
         fs::create_directory(top / "e");
       },
       "add '" + path("top/e") + "': the folder holds no file of its own"},
      {"nothing at all", [](const fs::path&) {},
       "add '" + path("top") + "': the folder holds no file"},
      {"a name the archive takes for two levels", [&](const fs::path& top) { file(top / "a\\b"); },
       "add '" + path("top/a\\b") + "': its name holds \"\\\""},
      {"a name the rule refuses",
       [&](const fs::path& top) {
         file(top / "sub/CON");
         file(top / "sub/ok");
       },
       "refuse entry name 'sub\\CON': "},
      {"two names Windows takes for one",
       [&](const fs::path& top) {
         file(top / "A.txt");
         file(top / "a.txt");
       },
       "refuse entry name 'a.txt' in '" + path("image") + "': "},
      {"a pipe",
       [&](const fs::path& top) {
         file(top / "a");
         mkfifo((top / "p").c_str(), 0600);
       },
       "add '" + path("top/p") + "': it is neither a regular file nor a folder"},
      {"--name with a folder", [&](const fs::path& top) { file(top / "a"); },
       "--name names a single file, not a folder", 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Starts each row from an empty "top", so files from earlier rows do not trigger the wrong
    // refusal.
    fs::remove_all(dir_ / "top");
    fs::create_directory(dir_ / "top");
    row.make(dir_ / "top");
    std::vector<std::string> args = {"add", path("image"), path("top")};
    // Only the status-2 row adds --name, which a folder argument does not accept.
    if (row.status == 2) args.insert(args.end(), {"--name", "n"});
    const Outcome outcome = Run(args);
    EXPECT_EQ(outcome.status, row.status);
    EXPECT_EQ(outcome.err.rfind("payload-tool: " + row.message, 0), 0u) << outcome.err;
    EXPECT_EQ(ReadFile(path("image")), test::Image());
  }
}

}  // namespace
}  // namespace ml
