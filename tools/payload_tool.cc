#include "tools/payload_tool.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

#include <CLI/CLI.hpp>

#include "extraction/atomic_file.h"
#include "extraction/entry_name.h"
#include "extraction/extract_files.h"
#include "extraction/integrity.h"
#include "extraction/payload.h"
#include "platform/code_page.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace ml {

namespace {

// The help: an overview, each command's text (also shown alone by "COMMAND --help") and the
// closing notes.
constexpr char kIntroduction[] =
    R"(Builds, inspects and extracts the payload archive carried behind a program image.

Commands:
)";

struct CommandHelp {
  const char* name;
  const char* synopsis;     // what follows "payload-tool "
  const char* description;  // indented as in the overview
};

constexpr CommandHelp kCommands[] = {
    {"add", "add FILE PATH... [--name NAME] [--backup] [-o OUT]",
     R"(                       append each PATH to FILE's archive: a file as one entry, a
                       folder as one entry for every regular file below it (hidden
                       ones too), named by its path inside that folder with "\"
                       between levels. A folder's files go in sorted by name,
                       those of its subfolders before its own, so that the
                       extraction, which starts from the last appended, meets
                       each folder's own files first and makes one missing folder
                       level at a time: a folder with no file of its own, and a
                       link, are refused. The first entry's data starts on a
                       4 KiB boundary, behind zero bytes. The archive FILE
                       already carries is checked once; one that does not match
                       its integrity record is not extended. The record (a
                       checksum of every entry, just before the last footer) is
                       written anew
      --name NAME      the entry's name, for a single file (default: its own name);
                       "\" or "/" separates one folder level
      --backup         flag every entry of this call, so that extraction first
                       moves a non-empty file it replaces to NAME.Form1.backup
                       (flag 1; default flag 0)
      -o, --output OUT write FILE plus the entries to OUT and leave FILE as it is
)"},
    {"list", "list FILE",
     R"(                       one line per entry, first appended first, tab-separated:
                       position in the chain, name, flag, size, data position, and
                       "verified", "damaged" or "no integrity record"
)"},
    {"check", "check FILE",
     R"(                       walk the whole chain, check it against its integrity record,
                       and say whether it is sound and verified, as the launcher
                       judges it (a file that carries no archive is damaged)
)"},
    {"extract", "extract FILE DIR",
     R"(                       write the entries into the folder DIR as the launcher does on
                       its first start, without running anything
)"},
    {"strip", "strip FILE [-o OUT]",
     R"(                       remove the archive with its integrity record and leave the bare
                       image (in OUT if given), with the zero bytes that aligned the
                       first entry's data
)"},
};

constexpr char kClosingNotes[] = R"(
A signed program keeps its archive just before its certificate table: list, check and
extract read it there. add and strip refuse a signed file, since changing it would break
the signature: add the payload first, then sign.

Options:
  -h, --help           show this help and exit; after a command, that command's help

An archive without a record (written by another tool, or extended by one after
payload-tool) is read by the walk alone, and said to have no integrity record.

Exit status: 0 on success; 1 when a file is damaged (its chain, or an entry that does
not match the integrity record), missing or cannot be written; 2 on a usage error.
)";

std::string Help(const std::string& command) {
  for (const CommandHelp& help : kCommands) {
    if (command == help.name) {
      return Concat({"Usage: payload-tool ", help.synopsis, "\n", help.description, kClosingNotes});
    }
  }
  std::string text = "Usage: payload-tool COMMAND [OPTION]... ARGUMENT...\n";
  text += kIntroduction;
  for (const CommandHelp& help : kCommands) {
    text += Concat({"  ", help.synopsis, "\n", help.description});
  }
  return text + kClosingNotes;
}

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
  parser.add_option("-o,--output", output)->take_last()->check([](const std::string& value) {
    return value.empty() ? "needs a file name" : "";
  });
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
  if (!words.empty()) {
    invocation.command = words.front();
    invocation.operands.assign(words.begin() + 1, words.end());
  }
  if (words.empty() && !invocation.help) throw UsageError("no command given");
  return invocation;
}

// Refuses options the command does not take and a wrong number of arguments; a last operand
// name ending in "..." stands for one or more.
void Expect(const Invocation& invocation, const std::vector<std::string>& operandNames,
            bool takesEntryOptions, bool takesOutput) {
  const std::string& command = invocation.command;
  if (!takesEntryOptions && invocation.name) throw UsageError(command + " takes no --name");
  if (!takesEntryOptions && invocation.backup) throw UsageError(command + " takes no --backup");
  if (!takesOutput && invocation.output) throw UsageError(command + " takes no --output");
  const bool more = operandNames.back().ends_with("...");
  const std::size_t given = invocation.operands.size();
  if (more ? given < operandNames.size() : given != operandNames.size()) {
    std::string expected;
    for (const std::string& name : operandNames) expected += " " + name;
    throw UsageError(Concat({command, " expects", expected}));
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
// result keeps file's execute permission. file is closed before the result takes a name:
// Windows refuses to rename over a file that is open.
void WriteImage(std::unique_ptr<InputFile>& file, std::int64_t length, const std::string& outPath,
                const std::function<void(OutputFile&)>& rest) {
  DestinationFolder folder(FolderOf(outPath));
  AtomicFile out(folder, FileName(outPath), StatusOf(file->path()).executable);
  out.out().CopyFrom(*file, 0, length);
  rest(out.out());
  file.reset();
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

// One entry to add: the file its data comes from and its name in the archive.
struct NewEntry {
  std::string path;
  std::string name;
  bool inFolder;  // found below a folder PATH: opened only as the regular file it was seen as
};

// The name as the archive stores it, refused by the one rule every reader applies.
std::string StoredEntryName(const std::string& name) {
  std::string stored = Utf8ToAnsi(name);
  if (const auto reason = UnsafeEntryNameReason(stored)) {
    throw Failure(Concat({"refuse entry name '", name, "': ", *reason}));
  }
  if (static_cast<std::int64_t>(stored.size()) > kLargestNameLength) {
    throw Failure(Concat({"refuse entry name '", name, "': longer than ",
                          std::to_string(kLargestNameLength), " bytes"}));
  }
  return stored;
}

// The names in folder, "." and ".." left out. The standard library lists them: payload-tool
// is no shipped program, and the kinds are asked of the platform, which knows every kind of
// link.
std::vector<std::string> NamesIn(const std::string& folder) {
  namespace fs = std::filesystem;
  std::vector<std::string> names;
  std::error_code error;
  fs::directory_iterator it(fs::path(std::u8string(folder.begin(), folder.end())), error);
  for (; !error && it != fs::directory_iterator(); it.increment(error)) {
    const std::u8string name = it->path().filename().u8string();
    names.emplace_back(name.begin(), name.end());
  }
  if (error) throw Failure(Describe("list", folder, error.message()));
  return names;
}

// Appends the regular files below folder to added, first appended first: each subfolder's
// (in name order, each in this order itself) before the folder's own (in name order). The
// extraction walks from the last appended, so it meets a folder's own files before anything
// below it, and it makes a missing folder only one level below a folder an earlier entry
// made: a folder below the top without a file of its own is refused, as is anything that is
// neither a regular file nor a folder.
void AddFolder(const std::string& folder, const std::string& prefix, std::vector<NewEntry>& added) {
  std::vector<std::string> files;
  std::vector<std::string> folders;
  for (const std::string& name : NamesIn(folder)) {
    const std::string path = JoinPath(folder, name);
    if (name.find('\\') != std::string::npos) {
      throw Failure(Describe("add", path,
                             "its name holds \"\\\", which separates folder levels "
                             "in an archive"));
    }
    switch (NameKindOf(path)) {
      case FileKind::kRegular:
        files.push_back(name);
        break;
      case FileKind::kFolder:
        folders.push_back(name);
        break;
      case FileKind::kLink:
        throw Failure(Describe("add", path,
                               "it is a link, and links are not followed: add "
                               "what it leads to by its own name"));
      default:
        throw Failure(Describe("add", path, "it is neither a regular file nor a folder"));
    }
  }
  if (files.empty() && !prefix.empty()) {
    throw Failure(Describe("add", folder,
                           "the folder holds no file of its own, and the extraction makes a "
                           "missing folder only below one an entry made: put a file in it or "
                           "leave it out"));
  }
  std::sort(files.begin(), files.end());
  std::sort(folders.begin(), folders.end());
  for (const std::string& name : folders) {
    AddFolder(JoinPath(folder, name), Concat({prefix, name, "\\"}), added);
  }
  for (const std::string& name : files) {
    added.push_back({JoinPath(folder, name), prefix + name, true});
  }
}

// What one add call appends, first appended first, every name checked before anything is
// written.
std::vector<NewEntry> EntriesToAdd(const Invocation& invocation) {
  const std::vector<std::string> paths(invocation.operands.begin() + 1, invocation.operands.end());
  if (invocation.name && paths.size() > 1) throw UsageError("--name names a single file");
  std::vector<NewEntry> added;
  for (const std::string& path : paths) {
    if (StatusOf(path).kind == FileKind::kFolder) {
      if (invocation.name) throw UsageError("--name names a single file, not a folder");
      const std::size_t before = added.size();
      AddFolder(path, "", added);
      if (added.size() == before) throw Failure(Describe("add", path, "the folder holds no file"));
    } else {
      added.push_back({path, invocation.name.value_or(FileName(path)), false});
    }
  }
  return added;
}

void Add(const Invocation& invocation) {
  const std::string& filePath = invocation.operands[0];
  const std::vector<NewEntry> added = EntriesToAdd(invocation);
  std::vector<std::string> storedNames;
  for (const NewEntry& entry : added) storedNames.push_back(StoredEntryName(entry.name));

  std::unique_ptr<InputFile> image = std::make_unique<InputFile>(filePath);
  const InputFile& file = *image;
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
  for (std::size_t i = 0; i < added.size(); ++i) {
    if (const auto reason = names.Add(storedNames[i])) {
      throw Failure(
          Concat({"refuse entry name '", added[i].name, "' in '", filePath, "': ", *reason}));
    }
  }
  const bool first = entries.empty();
  if (file.Size() < kFooterSize) {
    throw Failure(Describe("add to", filePath,
                           Concat({"an archive needs at least ", std::to_string(kFooterSize),
                                   " bytes of image before it"})));
  }
  // The chain's record gives way to the new one, which covers every entry.
  std::vector<Checksum> checksums;
  for (const PayloadEntry& earlier : entries) checksums.push_back(EntryChecksum(file, earlier));
  const RecordPlace old = first ? RecordPlace{} : RecordPlaceBehind(entries.back());
  const std::int64_t kept = file.Size() - old.size;
  const std::int64_t padding = first ? FirstEntryPadding(file) : 0;
  const std::int64_t recordEnd = old.position - 1 + old.size;
  WriteImage(
      image, old.size > 0 ? old.position - 1 : file.Size(), invocation.output.value_or(filePath),
      [&](OutputFile& out) {
        if (old.size > 0) out.CopyFrom(file, recordEnd, file.Size() - recordEnd);
        const std::string zeros(static_cast<std::size_t>(padding), '\0');
        out.Write(zeros.data(), zeros.size());
        std::int64_t dataPosition = kept + padding + 1;
        for (std::size_t i = 0; i < added.size(); ++i) {
          const bool last = i + 1 == added.size();
          // A file found in a folder is used only as the regular file it was listed as.
          std::unique_ptr<InputFile> opened;
          if (added[i].inFolder) {
            DestinationFolder folder(FolderOf(added[i].path));
            opened = folder.OpenOwn(FileName(added[i].path));
          }
          if (added[i].inFolder && !opened) {
            throw Failure(Describe("open", added[i].path, "the file is gone"));
          }
          const std::unique_ptr<InputFile> named =
              added[i].inFolder ? nullptr : std::make_unique<InputFile>(added[i].path);
          const InputFile& entry = opened ? *opened : *named;
          const std::int64_t headerPosition = dataPosition + entry.Size();
          const std::int64_t footerPosition =
              headerPosition + static_cast<std::int64_t>(kHeaderFixedSize + storedNames[i].size()) +
              (last ? kRecordFixedSize +
                          kChecksumSize * static_cast<std::int64_t>(entries.size() + added.size())
                    : 0);
          const std::int64_t end = footerPosition - 1 + kFooterSize;
          if (end > kLargestPosition) {
            throw Failure(Describe("add to", filePath,
                                   Concat({"with '", added[i].path, "' the result would be ",
                                           std::to_string(end), " bytes or more; positions in an ",
                                           "archive end at ", std::to_string(kLargestPosition)})));
          }
          const std::string header = EncodeHeader(
              storedNames[i], invocation.backup ? kBackupFlag : 0,
              static_cast<std::int32_t>(entry.Size()), static_cast<std::int32_t>(dataPosition));
          const std::string footer = EncodeFooter(static_cast<std::int32_t>(headerPosition));
          ChecksumBuilder checksum;
          checksum.Add(entry, 0, entry.Size());
          checksum.Add(header);
          checksum.Add(footer);
          checksums.push_back(checksum.Finish());
          out.CopyFrom(entry, 0, entry.Size());
          const std::string trailer =
              header + (last ? EncodeIntegrityRecord(footerPosition, checksums) : "") + footer;
          out.Write(trailer.data(), trailer.size());
          dataPosition = end + 1;
        }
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
      throw Failure(
          Concat({"entry '", name, "' of '", file.path(), "' would be refused: ", *reason}));
    }
  }
  // The launcher's verdict: a file that carries no archive is damaged.
  const IntegrityCheck integrity = CheckCarriedArchive(file);
  if (integrity.state == Integrity::kDamaged) throw Failure(integrity.damage);
  out << "'" << file.path() << "': sound, " << entries.size()
      << (entries.size() == 1 ? " entry" : " entries") << ", " << IntegrityText(integrity, 0);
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
  std::unique_ptr<InputFile> image = std::make_unique<InputFile>(invocation.operands[0]);
  const InputFile& file = *image;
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
  WriteImage(image, entries.front().dataPosition - 1, invocation.output.value_or(file.path()),
             [](OutputFile&) {});
}

}  // namespace

int RunPayloadTool(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  try {
    const Invocation invocation = Parse(args);
    if (invocation.help) {
      out << Help(invocation.command);
      return 0;
    }
    const std::string& command = invocation.command;
    if (command == "add") {
      Expect(invocation, {"FILE", "PATH..."}, true, true);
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
      throw UsageError(Concat({"unknown command '", command, "'"}));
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
