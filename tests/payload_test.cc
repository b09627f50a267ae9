#include "extraction/payload.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "platform/error.h"
#include "tests/archive_builder.h"
#include "tests/archive_damage.h"
#include "tests/pe_image.h"
#include "tests/test_util.h"

namespace ml {
namespace {

using test::AppendEntry;
using test::Image;
using test::PeImage;
using test::PeKind;
using test::TempDir;

struct Visited {
  std::string name;
  std::int32_t flag;
  std::string data;
  std::int32_t dataPosition;
  std::int32_t headerPosition;
};

class PayloadWalk : public ::testing::Test {
 protected:
  // Writes bytes to a file and walks it, reading each entry's data as it is visited.
  std::vector<Visited> Walk(const std::string& bytes) {
    test::WriteFile(path(), bytes);
    InputFile file(path());
    std::vector<Visited> visited;
    WalkPayload(file, [&](const PayloadEntry& entry) {
      std::string data(static_cast<std::size_t>(entry.size), '\0');
      file.ReadAt(entry.dataPosition - 1, data.data(), data.size());
      visited.push_back({entry.name, entry.flag, data, entry.dataPosition, entry.headerPosition});
    });
    return visited;
  }
  // Walks bytes that may be damaged: any entries, or the walk's own clean failure, are fine;
  // a read outside the file, a crash or a loop is not.
  void ExpectWalksCleanly(const std::string& bytes) {
    try {
      Walk(bytes);
    } catch (const Failure& failure) {
      EXPECT_EQ(std::string(failure.what()).rfind("payload damaged: ", 0), 0u) << failure.what();
    }
  }
  // Expects the walk over bytes to fail with a message that starts with "payload damaged: "
  // and message.
  void ExpectDamaged(const std::string& bytes, const std::string& message) {
    try {
      Walk(bytes);
      ADD_FAILURE() << "no failure";
    } catch (const Failure& failure) {
      const std::string what = failure.what();
      EXPECT_EQ(what.rfind("payload damaged: " + message, 0), 0u) << what;
    }
  }
  std::string path() const { return (dir_ / "program.exe").string(); }

  TempDir dir_;
};

std::vector<std::string> Names(const std::vector<Visited>& visited) {
  std::vector<std::string> names;
  for (const Visited& entry : visited) names.push_back(entry.name);
  return names;
}

TEST_F(PayloadWalk, ShippedLayoutByteForByte) {
  std::string installer(94278, '\x90');
  installer[0] = 'M';
  installer[1] = 'Z';
  std::string file = Image(49152);
  AppendEntry(file, "ModuleInstall.exe", 0, installer);

  ASSERT_EQ(file.size(), 143483u);
  EXPECT_EQ(file.substr(49152, 94278), installer);
  const std::string header = file.substr(143430, 31);
  EXPECT_EQ(header, std::string("\x11\x00"
                                "ModuleInstall.exe"
                                "\x00\x00\x00\x00"
                                "\x46\x70\x01\x00"
                                "\x01\xC0\x00\x00",
                                31));
  EXPECT_EQ(file.substr(143461), std::string("VARNO-FOOTER-IDENT"
                                             "\x47\x30\x02\x00",
                                             22));

  const std::vector<Visited> visited = Walk(file);
  ASSERT_EQ(visited.size(), 1u);
  EXPECT_EQ(visited[0].name, "ModuleInstall.exe");
  EXPECT_EQ(visited[0].flag, 0);
  EXPECT_EQ(visited[0].data, installer);
  EXPECT_EQ(visited[0].dataPosition, 49153);
  EXPECT_EQ(visited[0].headerPosition, 143431);
}

TEST_F(PayloadWalk, LastAppendedFirstWithEmptyAndNestedEntries) {
  std::string nested = Image(30);
  AppendEntry(nested, "inner", 0, "inner data");
  std::string file = Image();
  AppendEntry(file, "one", 7, "first");
  AppendEntry(file, "sub\\empty", 1, "");
  AppendEntry(file, "nested", -1, nested);

  const std::vector<Visited> visited = Walk(file);
  ASSERT_EQ(Names(visited), (std::vector<std::string>{"nested", "sub\\empty", "one"}));
  EXPECT_EQ(visited[0].data, nested);  // delivered as plain data, its inner entry not visited
  EXPECT_EQ(visited[0].flag, -1);
  EXPECT_EQ(visited[1].data, "");
  EXPECT_EQ(visited[1].flag, 1);
  // An empty entry's data position is directly behind the previous footer, where its header
  // starts too.
  EXPECT_EQ(visited[1].dataPosition, visited[1].headerPosition);
  EXPECT_EQ(visited[1].dataPosition,
            static_cast<std::int32_t>(Image().size() + 5 + EncodeHeader("one", 7, 5, 1).size() +
                                      kFooterSize + 1));
  EXPECT_EQ(visited[2].data, "first");
  EXPECT_EQ(visited[2].flag, 7);
}

// The walk reads the file in blocks; entries and headers of every size, on both sides of a
// block's edge, must come out whole.
TEST_F(PayloadWalk, ArchiveMuchLargerThanOneRead) {
  std::string file = Image();
  std::vector<std::string> names;
  std::vector<std::string> datas;
  const std::size_t sizes[] = {70000, 10, 65536 - 30, 0, 3, 200000, 65536, 1};
  // Then tiny entries, so that the edges of many blocks cut through headers and footers.
  for (std::size_t i = 0; i < 30000; ++i) {
    const std::size_t size = i < std::size(sizes) ? sizes[i] : i % 5;
    std::string name = "e" + std::to_string(i);
    if (i == 5) name += std::string(32000, 'n');  // a header close to the largest
    std::string data(size, static_cast<char>('a' + i % 26));
    AppendEntry(file, name, 0, data);
    names.push_back(name);
    datas.push_back(data);
  }
  std::reverse(names.begin(), names.end());
  std::reverse(datas.begin(), datas.end());

  const std::vector<Visited> visited = Walk(file);
  ASSERT_EQ(Names(visited), names);
  for (std::size_t i = 0; i < visited.size(); ++i) {
    ASSERT_EQ(visited[i].data, datas[i]) << "entry " << visited[i].name.substr(0, 8);
  }
}

TEST_F(PayloadWalk, IdentifierNotMatchedEndsTheWalkThere) {
  std::string file = Image();
  AppendEntry(file, "one", 0, "1");
  const std::size_t firstFooter = file.size() - kFooterSize;
  AppendEntry(file, "two", 0, "2");
  const std::size_t lastFooter = file.size() - kFooterSize;

  struct Row {
    const char* what;
    std::size_t offset;
    char replacement;
    std::vector<std::string> names;
  };
  const Row rows[] = {
      {"last footer, first byte", lastFooter, 'W', {}},
      {"last footer, last identifier byte", lastFooter + 17, 'S', {}},
      {"last footer, letter case only", lastFooter + 1, 'a', {}},
      {"first footer, one byte", firstFooter + 9, '_', {"two"}},
      {"first footer, letter case only", firstFooter + 12, 'r', {"two"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::string damaged = file;
    damaged[row.offset] = row.replacement;
    EXPECT_EQ(Names(Walk(damaged)), row.names);
  }
}

TEST_F(PayloadWalk, NoArchiveVisitsNothing) {
  for (const std::size_t size : {0, 1, 21, 22, 23, 4096}) {
    SCOPED_TRACE(size);
    EXPECT_TRUE(Walk(Image(size)).empty());
  }
}

TEST_F(PayloadWalk, CutAtEveryLength) {
  std::string file = Image(40);
  AppendEntry(file, "a", 0, "alpha");
  const std::size_t firstEnd = file.size();
  AppendEntry(file, "b\\c", 1, "beta");
  for (std::size_t length = 0; length < file.size(); ++length) {
    SCOPED_TRACE(length);
    // Only a cut right behind a footer leaves an archive: the chain up to that footer.
    const std::vector<std::string> expected =
        length == firstEnd ? std::vector<std::string>{"a"} : std::vector<std::string>{};
    EXPECT_EQ(Names(Walk(file.substr(0, length))), expected);
  }
}

TEST_F(PayloadWalk, DamagedFilesFailCleanly) {
  std::string file = Image(40);
  AppendEntry(file, "a", 0, "alpha");
  AppendEntry(file, "b", 0, "beta");
  // Dropping leading bytes moves the footers but not the positions they hold, so every
  // position the walk reads is wrong and has to be caught before it is used.
  for (std::size_t cut = 1; cut < file.size(); ++cut) {
    SCOPED_TRACE("front cut " + std::to_string(cut));
    ExpectWalksCleanly(file.substr(cut));
  }
  for (std::size_t offset = 40; offset < file.size(); ++offset) {
    for (const char value : {'\x00', '\x01', '\x7f', '\x80', '\xff'}) {
      SCOPED_TRACE("byte " + std::to_string(offset) + " set to " + std::to_string(value));
      std::string damaged = file;
      damaged[offset] = value;
      ExpectWalksCleanly(damaged);
    }
  }
}

TEST_F(PayloadWalk, MalformedChainsFailWithWhatAndWhere) {
  const std::string image = Image(40);
  // The header "x" with its name length bytes replaced.
  const auto withNameLength = [](const char* lengthBytes) {
    std::string header = EncodeHeader("x", 0, 0, 41);
    header.replace(0, 2, lengthBytes, 2);
    return header;
  };
  // One header at position 41 directly behind the image, then its footer.
  const auto single = [&](const std::string& header) { return image + header + EncodeFooter(41); };
  const std::int32_t singleEnd = 40 + static_cast<std::int32_t>(kHeaderFixedSize + 1 + kFooterSize);

  // Two footers whose second one (first read) is sound and whose first leads forward
  // to the last footer again, which would loop for ever.
  std::string loop = image;
  const std::int32_t innerHeader = 41;
  const std::int32_t outerHeader = innerHeader + 15 + 22;
  const std::int32_t length = outerHeader + 15 + 22 - 1;
  loop += EncodeHeader("x", 0, 0, length + 1);
  loop += EncodeFooter(innerHeader);
  loop += EncodeHeader("y", 0, 0, outerHeader);
  loop += EncodeFooter(outerHeader);
  ASSERT_EQ(loop.size(), static_cast<std::size_t>(length));

  struct Row {
    const char* what;
    std::string bytes;
    std::string message;
  };
  const std::string where = "'" + path() + "'";
  const Row rows[] = {
      {"header past the end", image + EncodeFooter(143431),
       "header position 143431 lies past the end of " + where + " (62 bytes)"},
      {"header position zero", image + EncodeFooter(0),
       "header position 0 lies before the start of " + where},
      {"header position negative", image + EncodeFooter(-5),
       "header position -5 lies before the start of " + where},
      {"header too close to the end", image + EncodeFooter(58),
       "the header at position 58 runs past the end of " + where},
      {"negative name length", single(withNameLength("\xff\xff")),
       "name length -1 in the header at position 41 of " + where + " is negative"},
      {"name runs past the end", single(withNameLength("\xff\x7f")),
       "the header at position 41 runs past the end of " + where},
      {"negative size", single(EncodeHeader("x", 0, -1, 41)),
       "size -1 of entry 'x' in " + where + " is negative"},
      {"data position below 23", single(EncodeHeader("x", 0, 0, 22)),
       "data position 22 of entry 'x' in " + where + " lies before position 23"},
      {"data past the end", single(EncodeHeader("x", 0, 1000, 41)),
       "the data of entry 'x' (1000 bytes from position 41) runs past the end of " + where},
      {"sum overflows 32 bits", single(EncodeHeader("x", 0, INT32_MAX, INT32_MAX)),
       "the data of entry 'x' (2147483647 bytes from position 2147483647) runs past the end"},
      {"footer points to itself", single(EncodeHeader("x", 0, 0, singleEnd + 1)),
       "entry 'x' in " + where + " leads to a footer at position " +
           std::to_string(singleEnd - 21) + ", not before the footer at position " +
           std::to_string(singleEnd - 21)},
      {"footer points forward", loop,
       "entry 'x' in " + where + " leads to a footer at position " + std::to_string(length - 21)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ExpectDamaged(row.bytes, row.message);
  }
}

// A PE image carrying two entries.
std::string PeCarrier(PeKind kind) {
  std::string file = PeImage(kind);
  AppendEntry(file, "ModuleInstall.exe", 0, "MZ installer");
  AppendEntry(file, "b", 1, "bee");
  return file;
}

const PeKind kPeKinds[] = {PeKind::kPe32, PeKind::kPe32Plus};

TEST_F(PayloadWalk, SignedFileArchiveEndsBeforeThePaddingAndCertificateTable) {
  for (const PeKind kind : kPeKinds) {
    for (std::size_t padding = 0; padding <= kLargestSignaturePadding; ++padding) {
      SCOPED_TRACE((kind == PeKind::kPe32 ? "PE32, padding " : "PE32+, padding ") +
                   std::to_string(padding));
      std::string file = PeCarrier(kind);
      const std::size_t archiveEnd = file.size();
      // The table holds a whole entry of its own, the last bytes of the file its footer; a
      // walk from the end of the file would find it. Only the chain before the table counts.
      const auto decoyHeader = static_cast<std::int32_t>(archiveEnd + padding + 8 + 1);
      test::Sign(file, kind, padding,
                 EncodeHeader("decoy", 0, 0, decoyHeader) + EncodeFooter(decoyHeader));

      const std::vector<Visited> visited = Walk(file);
      ASSERT_EQ(Names(visited), (std::vector<std::string>{"b", "ModuleInstall.exe"}));
      EXPECT_EQ(visited[0].data, "bee");
      EXPECT_EQ(visited[1].data, "MZ installer");
      const std::optional<CertificateTable> table = FindCertificateTable(InputFile(path()));
      ASSERT_TRUE(table);
      EXPECT_EQ(table->offset, static_cast<std::int64_t>(archiveEnd + padding));
    }
  }
}

TEST_F(PayloadWalk, SignedFileWithADamagedTableOrPaddingFailsWithWhatAndWhere) {
  for (const PeKind kind : kPeKinds) {
    SCOPED_TRACE(kind == PeKind::kPe32 ? "PE32" : "PE32+");
    const std::string carrier = PeCarrier(kind);
    const std::string end = std::to_string(carrier.size());
    const std::string where = "'" + path() + "'";
    std::string signedFile = carrier;
    test::Sign(signedFile, kind, 3);
    const std::string table = std::to_string(carrier.size() + 3);
    const std::string tableSize = std::to_string(signedFile.size() - carrier.size() - 3);
    const std::string length = std::to_string(signedFile.size());
    const auto with = [&](const std::function<void(std::string&)>& change) {
      std::string file = signedFile;
      change(file);
      return file;
    };
    const auto entry = [&](std::uint32_t offset, std::uint32_t size) {
      return with([&](std::string& file) { test::SetSecurityEntry(file, kind, offset, size); });
    };
    const auto size = static_cast<std::uint32_t>(signedFile.size());
    // A footer whose header lies inside the certificate table.
    std::string intoTable = PeImage(kind) + EncodeFooter(static_cast<std::int32_t>(512 + 22 + 9));
    test::Sign(intoTable, kind, 2, EncodeHeader("x", 0, 0, 100));

    struct Row {
      const char* what;
      std::string bytes;
      std::string message;
    };
    const std::string described = "the certificate table of " + where + " (";
    const Row rows[] = {
        {"padding not zero", with([&](std::string& file) { file[carrier.size() + 1] = 'x'; }),
         "the padding between the last footer and the certificate table of " + where +
             " (offsets " + end + " to " + table + ") is not all zero bytes"},
        {"table runs past the end", entry(size - 8, 9),
         described + "9 bytes at offset " + std::to_string(size - 8) +
             ") runs past the end of the file (" + length + " bytes)"},
        {"table starts past the end", entry(size + 8, 8),
         described + "8 bytes at offset " + std::to_string(size + 8) + ") runs past the end"},
        {"offset and size wrap around 32 bits", entry(0xfffffff8, 16 + size),
         described + std::to_string(16 + size) + " bytes at offset 4294967288) runs past the end"},
        {"table overlaps the headers", entry(0x40, size - 0x40),
         described + std::to_string(size - 0x40) +
             " bytes at offset 64) overlaps the headers, which end at offset " +
             std::to_string(test::HeadersEnd(kind))},
        {"bytes follow the table", with([](std::string& file) { file += '\0'; }),
         described + tableSize + " bytes at offset " + table + ") ends at offset " + length +
             ", before the end of the file (" + std::to_string(size + 1) + " bytes)"},
        {"header inside the table", intoTable,
         "header position 543 lies past the end of the archive in " + where +
             " (534 bytes, before its certificate table)"},
    };
    for (const Row& row : rows) {
      SCOPED_TRACE(row.what);
      ExpectDamaged(row.bytes, row.message);
    }

    // A signer pads with at most 7 bytes: behind 8 the footer is not where the archive ends.
    std::string farPadded = carrier;
    test::Sign(farPadded, kind, 8);
    EXPECT_TRUE(Walk(farPadded).empty());
    std::string bare = PeImage(kind);
    test::Sign(bare, kind, 0);
    EXPECT_TRUE(Walk(bare).empty());
  }
}

TEST_F(PayloadWalk, HeadersThatNameNoTableLeaveTheFileUnsigned) {
  for (const PeKind kind : kPeKinds) {
    SCOPED_TRACE(kind == PeKind::kPe32 ? "PE32" : "PE32+");
    // The entry names a table inside the image, well behind the headers; the archive ends
    // the file. Read as a signed file this fails; read as an unsigned one it walks.
    std::string carrier = PeCarrier(kind);
    test::SetSecurityEntry(carrier, kind, 496, 8);
    ExpectDamaged(carrier, "the certificate table of '" + path() + "' (8 bytes at offset 496)");

    const auto put = [](std::size_t offset, std::uint32_t value, int width) {
      return [=](std::string& file) { test::PutLittleEndian(file, offset, value, width); };
    };
    const std::size_t directories = test::DirectoriesOffset(kind);
    const std::size_t security = test::SecurityEntryOffset(kind);
    struct Row {
      const char* what;
      std::function<void(std::string&)> change;
    };
    const Row rows[] = {
        {"no MZ", put(1, 'X', 1)},
        {"PE header past the end", put(0x3c, 0x7fffffff, 4)},
        {"PE header cut by the end", put(0x3c, static_cast<std::uint32_t>(carrier.size() - 2), 4)},
        {"no PE signature", put(test::kPeHeader + 3, 1, 1)},
        {"unknown optional header", put(test::kOptionalHeader, 0x107, 2)},
        {"four directories", put(directories - 4, 4, 4)},
        {"optional header ends inside the entry",
         put(test::kPeHeader + 20, static_cast<std::uint32_t>(security + 4 - test::kOptionalHeader),
             2)},
        {"sections run past the end", put(test::kPeHeader + 6, 0xffff, 2)},
        {"table offset zero", put(security, 0, 4)},
        {"table size zero", put(security + 4, 0, 4)},
    };
    for (const Row& row : rows) {
      SCOPED_TRACE(row.what);
      std::string file = carrier;
      row.change(file);
      EXPECT_EQ(Names(Walk(file)), (std::vector<std::string>{"b", "ModuleInstall.exe"}));
    }
  }
}

TEST_F(PayloadWalk, SignedFileDamagedAnywhereFailsCleanly) {
  for (const PeKind kind : kPeKinds) {
    std::string file = PeCarrier(kind);
    const std::size_t archiveEnd = file.size();
    test::Sign(file, kind, 5);
    // Every header field the table lookup reads, the last footer, the padding and the table.
    const std::size_t directories = test::DirectoriesOffset(kind);
    const std::size_t security = test::SecurityEntryOffset(kind);
    const std::pair<std::size_t, std::size_t> ranges[] = {
        {0, 2},
        {0x3c, 0x40},
        {test::kPeHeader, test::kOptionalHeader + 2},
        {directories - 4, directories},
        {security, security + 8},
        {archiveEnd - kFooterSize, file.size()},
    };
    std::vector<std::size_t> offsets;
    for (const auto& [begin, end] : ranges) {
      for (std::size_t offset = begin; offset < end; ++offset) offsets.push_back(offset);
    }
    for (const std::size_t offset : offsets) {
      for (const char value : {'\x00', '\x01', '\x7f', '\x80', '\xff'}) {
        SCOPED_TRACE("byte " + std::to_string(offset) + " set to " + std::to_string(value));
        std::string damaged = file;
        damaged[offset] = value;
        ExpectWalksCleanly(damaged);
      }
    }
  }
}

// Every byte of the headers, footers and record of an archive payload-tool wrote, and some of
// its data and of the padding before it, changed with three masks one at a time: the launcher
// and payload-tool check refuse each change alike and write nothing, or extract exactly the
// files of the original. The record covers every byte the chain holds, so only the padding,
// which no reader takes anything from, may change unseen.
TEST(ArchiveDamage, EveryChangedByteIsRefusedOrChangesNothing) {
  const TempDir dir;
  const test::ReferenceArchive reference =
      test::WriteReferenceArchive(dir.path(), 5000, 3000, dir / "extracted");
  ASSERT_EQ(reference.files.size(), 3u);
  std::vector<std::size_t> covered;  // by the record
  for (const auto& [begin, end] : reference.trailers) {
    for (std::size_t offset = begin; offset < end; ++offset) covered.push_back(offset);
  }
  for (const auto& [begin, end] : reference.data) {
    for (std::size_t offset = begin; offset < end; offset += 97) covered.push_back(offset);
    if (begin < end) covered.push_back(end - 1);
  }
  const std::size_t firstData = reference.data.back().first;
  const std::size_t padding[] = {reference.imageSize, (reference.imageSize + firstData) / 2,
                                 firstData - 1};
  const auto judged = [&](std::size_t offset, bool mayBeAccepted) {
    for (const unsigned char mask : {0x01, 0x80, 0xff}) {
      SCOPED_TRACE("byte " + std::to_string(offset) + " changed with " + std::to_string(mask));
      std::string bytes = reference.bytes;
      bytes[offset] = static_cast<char>(bytes[offset] ^ mask);
      test::WriteBytes(dir / "changed", bytes);
      const test::Judgement judgement = test::Judge(reference, dir / "changed", dir / "dest");
      EXPECT_EQ(judgement.broken, "");
      EXPECT_TRUE(mayBeAccepted || !judgement.accepted);
    }
  };
  for (const std::size_t offset : covered) judged(offset, false);
  for (const std::size_t offset : padding) judged(offset, true);
}

}  // namespace
}  // namespace ml
