#include "tools/payload_tool.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <stdexcept>

#include <CLI/CLI.hpp>

#include "extraction/atomic_file.h"
#include "extraction/entry_name.h"
#include "extraction/extract_files.h"
#include "extraction/integrity.h"
#include "extraction/payload.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/paths.h"

namespace ml {

namespace {

constexpr char kUsage[] = R"(Usage: payload-tool COMMAND [OPTION]... ARGUMENT...
Builds, inspects and extracts the payload archive carried behind a program image.

Commands:
  add FILE ENTRY-FILE [--name NAME] [--backup] [-o OUT]
                       append ENTRY-FILE to FILE as one entry (data, header, footer),
                       extending the archive FILE already carries; the first entry's
                       data starts on a 4 KiB boundary, behind zero bytes. The
                       archive's integrity record (a checksum of every entry, just
                       before the last footer) is written anew; an archive that does
                       not match its record is not extended
      --name NAME      the entry's name (default: ENTRY-FILE's own name); a "\"
                       separates one folder level
      --backup         flag the entry so that extraction first moves a non-empty file
                       it replaces to NAME.Form1.backup (flag 1; default flag 0)
      -o, --output OUT write FILE plus the entry to OUT and leave FILE as it is
  list FILE            one line per entry, first appended first, tab-separated:
                       position in the chain, name, flag, size, data position, and
                       "verified", "damaged" or "no integrity record"
  check FILE           walk the whole chain, check it against its integrity record,
                       and say whether it is sound and verified, as the launcher
                       judges it (a file that carries no archive is damaged)
  extract FILE DIR     write the entries into the folder DIR as the launcher does on
                       its first start, without running anything
  strip FILE [-o OUT]  remove the archive with its integrity record and leave the bare
                       image (in OUT if given), with the zero bytes that aligned the
                       first entry's data

A signed program keeps its archive just before its certificate table: list, check and
extract read it there. add and strip refuse a signed file, since changing it would break
the signature: add the payload first, then sign.

Options:
  -h, --help           show this help and exit

An archive without a record (written by another tool, or extended by one after
payload-tool) is read as before, and said to have no integrity record.

Exit status: 0 on success; 1 when a file is damaged (its chain, or an entry that does
not match the integrity record), missing or cannot be written; 2 on a usage error.
)";

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Invocation {
  std::string command;
  std::vector<std::string> operands;
  std::optional<std::string> name;
  std::optional<std::string> output;
  bool backup = false;
  bool help = false;
};

Invocation Parse(const std::vector<std::string>& args) {
  Invocation invocation;
  std::string name;
  std::string output;
  std::vector<std::string> words;
  CLI::App parser;
  parser.set_help_flag();  // the usage text is this tool's own
  parser.add_flag("-h,--help", invocation.help);
  parser.add_flag("--backup", invocation.backup);
  parser.add_option("--name", name)->take_last();
  parser.add_option("-o,--output", output)
      ->take_last()
      ->check([](const std::string& value) { return value.empty() ? "needs a file name" : ""; });
  parser.add_option("words", words);
  // CLI11 takes the word after "--name=" as the option's value, as if no "=" had been written:
  // handed over as a separate empty word, an empty value stays empty. Only what comes
  // before "--" is an option. CLI11 reads the arguments from the back.
  std::vector<std::string> reversed;
  bool optionsEnded = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    optionsEnded = optionsEnded || arg == "--";
    if (!optionsEnded && arg.size() > 3 && arg.rfind("--", 0) == 0 && arg.back() == '=') {
      reversed.push_back(arg.substr(0, arg.size() - 1));
      reversed.emplace_back();
    } else {
      reversed.push_back(arg);
    }
  }
  std::reverse(reversed.begin(), reversed.end());
  try {
    parser.parse(reversed);
  } catch (const CLI::ParseError& error) {
    throw UsageError(error.what());
  }
  if (parser.count("--name") > 0) invocation.name = name;
  if (parser.count("--output") > 0) invocation.output = output;
  if (invocation.help) return invocation;
  if (words.empty()) throw UsageError("no command given");
  invocation.command = words.front();
  invocation.operands.assign(words.begin() + 1, words.end());
  return invocation;
}

// Refuses options the command does not take and a wrong number of arguments.
void Expect(const Invocation& invocation, const std::vector<std::string>& operandNames,
            bool takesEntryOptions, bool takesOutput) {
  const std::string& command = invocation.command;
  if (!takesEntryOptions && invocation.name) throw UsageError(command + " takes no --name");
  if (!takesEntryOptions && invocation.backup) throw UsageError(command + " takes no --backup");
  if (!takesOutput && invocation.output) throw UsageError(command + " takes no --output");
  if (invocation.operands.size() != operandNames.size()) {
    std::string expected;
    for (const std::string& name : operandNames) expected += " " + name;
    throw UsageError(command + " expects" + expected);
  }
}

// Collects the entries of file's archive, first appended first; throws when it is damaged.
std::vector<PayloadEntry> Entries(const InputFile& file) {
  std::vector<PayloadEntry> entries;
  WalkPayload(file, [&](const PayloadEntry& entry) { entries.push_back(entry); });
  std::reverse(entries.begin(), entries.end());  // the walk visits the last appended first
  return entries;
}

// Writes length bytes of file from its start, and then the rest, to out in one step; the
// result keeps file's execute permission.
void WriteImage(const InputFile& file, std::int64_t length, const std::string& outPath,
                const std::function<void(OutputFile&)>& rest) {
  AtomicFile out(outPath);
  out.out().CopyFrom(file, 0, length);
  rest(out.out());
  if (StatusOf(file.path()).executable) out.out().MakeExecutable();
  out.Commit();
}

// The zero bytes that put the first entry's data on a page boundary behind the image: a
// large entry then copies as fast as a file does, page for page. A reader finds the first
// entry from its footer, and the padding before its data is no part of the chain; the walk
// ends there because the footer-sized look before the data finds no identifier. Where the
// image's last bytes and a few zeros would make one, a page more of zeros is added.
std::int64_t FirstEntryPadding(const InputFile& image) {
  constexpr std::int64_t kPage = 4096;
  std::int64_t padding = (kPage - image.Size() % kPage) % kPage;
  const std::int64_t fromImage = std::max<std::int64_t>(0, kFooterSize - padding);
  std::string look(kFooterSize, '\0');
  image.ReadAt(image.Size() - fromImage, look.data(), static_cast<std::size_t>(fromImage));
  if (look.compare(0, kIdentifierSize, kFooterIdentifier) == 0) padding += kPage;
  return padding;
}

void Add(const Invocation& invocation) {
  const std::string& filePath = invocation.operands[0];
  const std::string& entryPath = invocation.operands[1];
  const std::string name = invocation.name.value_or(FileName(entryPath));
  const std::string stored = Utf8ToAnsi(name);
  if (const auto reason = UnsafeEntryNameReason(stored)) {
    throw Failure("refuse entry name '" + name + "': " + *reason);
  }
  if (static_cast<std::int64_t>(stored.size()) > kLargestNameLength) {
    throw Failure("refuse entry name '" + name + "': longer than " +
                  std::to_string(kLargestNameLength) + " bytes");
  }

  InputFile file(filePath);
  InputFile entry(entryPath);
  // Whatever is added to a signed file breaks its signature.
  if (FindCertificateTable(file)) {
    throw Failure(Describe("add to", filePath,
                           "the file is signed; add the payload before signing, then sign the "
                           "result"));
  }
  const std::vector<PayloadEntry> entries = Entries(file);  // a damaged chain is not extended
  const IntegrityCheck integrity = CheckIntegrity(file);
  if (integrity.state == Integrity::kDamaged) throw Failure(integrity.damage);
  EntryNames names;
  for (const PayloadEntry& earlier : entries) names.Add(earlier.name);
  if (const auto reason = names.Add(stored)) {
    throw Failure("refuse entry name '" + name + "' in '" + filePath + "': " + *reason);
  }
  const bool first = entries.empty();
  if (file.Size() < kFooterSize) {
    throw Failure(Describe(
        "add to", filePath,
        "an archive needs at least " + std::to_string(kFooterSize) + " bytes of image before it"));
  }
  // The chain's record gives way to the new one, which covers every entry.
  std::vector<Checksum> checksums;
  for (const PayloadEntry& earlier : entries) checksums.push_back(EntryChecksum(file, earlier));
  const RecordPlace old = first ? RecordPlace{} : RecordPlaceBehind(entries.back());
  const std::int64_t kept = file.Size() - old.size;
  const std::int64_t padding = first ? FirstEntryPadding(file) : 0;
  const std::int64_t dataPosition = kept + padding + 1;
  const std::int64_t headerPosition = dataPosition + entry.Size();
  const std::string header = EncodeHeader(stored, invocation.backup ? kBackupFlag : 0,
                                          static_cast<std::int32_t>(entry.Size()),
                                          static_cast<std::int32_t>(dataPosition));
  const std::int64_t footerPosition = headerPosition + static_cast<std::int64_t>(header.size()) +
                                      kRecordFixedSize +
                                      kChecksumSize * static_cast<std::int64_t>(entries.size() + 1);
  const std::int64_t end = footerPosition - 1 + kFooterSize;
  if (end > kLargestPosition) {
    throw Failure(Describe("add to", filePath,
                           "the result would be " + std::to_string(end) +
                               " bytes; positions in an archive end at " +
                               std::to_string(kLargestPosition)));
  }
  const std::string footer = EncodeFooter(static_cast<std::int32_t>(headerPosition));
  ChecksumBuilder added;
  added.Add(entry, 0, entry.Size());
  added.Add(header);
  added.Add(footer);
  checksums.push_back(added.Finish());
  const std::string trailer = header + EncodeIntegrityRecord(footerPosition, checksums) + footer;
  const std::string zeros(static_cast<std::size_t>(padding), '\0');
  const std::int64_t recordEnd = old.position - 1 + old.size;
  WriteImage(file, old.size > 0 ? old.position - 1 : file.Size(),
             invocation.output.value_or(filePath), [&](OutputFile& out) {
    if (old.size > 0) out.CopyFrom(file, recordEnd, file.Size() - recordEnd);
    out.Write(zeros.data(), zeros.size());
    out.CopyFrom(entry, 0, entry.Size());
    out.Write(trailer.data(), trailer.size());
  });
}

// What the integrity record says of the entry at index (first appended first).
const char* IntegrityText(const IntegrityCheck& integrity, std::size_t index) {
  switch (integrity.state) {
    case Integrity::kNoRecord:
      return "no integrity record";
    case Integrity::kVerified:
      return "verified";
    case Integrity::kDamaged:
      break;
  }
  const std::vector<std::size_t>& damaged = integrity.damagedEntries;
  const bool recordDamaged = damaged.empty();  // no entry can be verified
  return recordDamaged || std::find(damaged.begin(), damaged.end(), index) != damaged.end()
             ? "damaged"
             : "verified";
}

// The rows are written whatever the record says; a mismatch then fails, naming the entries.
void List(const Invocation& invocation, std::ostream& out) {
  InputFile file(invocation.operands[0]);
  const std::vector<PayloadEntry> entries = Entries(file);
  const IntegrityCheck integrity = CheckIntegrity(file);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const PayloadEntry& entry = entries[i];
    out << i + 1 << '\t' << AnsiToUtf8(entry.name) << '\t' << entry.flag << '\t' << entry.size
        << '\t' << entry.dataPosition << '\t' << IntegrityText(integrity, i) << '\n';
  }
  if (integrity.state == Integrity::kDamaged) throw Failure(integrity.damage);
}

void Check(const Invocation& invocation, std::ostream& out) {
  InputFile file(invocation.operands[0]);
  const std::vector<PayloadEntry> entries = Entries(file);
  EntryNames names;
  for (const PayloadEntry& entry : entries) {
    const std::string name = AnsiToUtf8(entry.name);
    if (const auto reason = names.Add(entry.name)) {
      throw Failure("entry '" + name + "' of '" + file.path() + "' would be refused: " + *reason);
    }
  }
  // The launcher's verdict: a file that carries no archive is damaged.
  const IntegrityCheck integrity = CheckCarriedArchive(file);
  if (integrity.state == Integrity::kDamaged) throw Failure(integrity.damage);
  out << "'" << file.path() << "': sound, " << entries.size()
      << (entries.size() == 1 ? " entry" : " entries") << ", "
      << IntegrityText(integrity, 0);
  if (const std::optional<CertificateTable> table = FindCertificateTable(file)) {
    out << ", followed by a certificate table of " << table->size << " bytes";
  }
  out << "\n";
}

void Extract(const Invocation& invocation) {
  const std::string& folder = invocation.operands[1];
  if (StatusOf(folder).kind != FileKind::kFolder) {
    throw Failure(Describe("extract into", folder, "No such folder"));
  }
  ExtractFiles(invocation.operands[0], folder);
}

void Strip(const Invocation& invocation) {
  InputFile file(invocation.operands[0]);
  const std::vector<PayloadEntry> entries = Entries(file);
  if (entries.empty()) {
    throw Failure(Describe("strip", file.path(), "no payload archive to remove"));
  }
  if (FindCertificateTable(file)) {
    throw Failure(Describe("strip", file.path(),
                           "the file is signed, and removing its archive would break the "
                           "signature; strip the file before signing it"));
  }
  // The first appended entry's data starts behind the image and the zero bytes that aligned
  // it. Those stay: an image may end in zero bytes of its own, and the two look alike.
  WriteImage(file, entries.front().dataPosition - 1, invocation.output.value_or(file.path()),
             [](OutputFile&) {});
}

}  // namespace

int RunPayloadTool(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  try {
    const Invocation invocation = Parse(args);
    if (invocation.help) {
      out << kUsage;
      return 0;
    }
    const std::string& command = invocation.command;
    if (command == "add") {
      Expect(invocation, {"FILE", "ENTRY-FILE"}, true, true);
      Add(invocation);
    } else if (command == "list") {
      Expect(invocation, {"FILE"}, false, false);
      List(invocation, out);
    } else if (command == "check") {
      Expect(invocation, {"FILE"}, false, false);
      Check(invocation, out);
    } else if (command == "extract") {
      Expect(invocation, {"FILE", "DIR"}, false, false);
      Extract(invocation);
    } else if (command == "strip") {
      Expect(invocation, {"FILE"}, false, true);
      Strip(invocation);
    } else {
      throw UsageError("unknown command '" + command + "'");
    }
    return 0;
  } catch (const UsageError& e) {
    err << "payload-tool: " << e.what() << "\nTry 'payload-tool --help' for more information.\n";
    return 2;
  } catch (const std::exception& e) {
    err << "payload-tool: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace ml
