// Every inconsistency of an archive is damage, as a property over changed bytes: an archive as
// payload-tool writes it, with bytes changed, is refused by the launcher's extraction and by
// payload-tool check alike, writing nothing, or accepted by both and extracted to exactly the
// files of the original. Shared by the tests and the payload fuzzer.
#pragma once

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "extraction/extract_files.h"
#include "extraction/payload.h"
#include "platform/error.h"
#include "platform/file.h"
#include "tools/payload_tool.h"

namespace ml::test {

// The regular files below folder by their path inside it, with their bytes.
using FileContents = std::map<std::string, std::string>;

inline std::string BytesOf(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void WriteBytes(const std::filesystem::path& file, const std::string& bytes) {
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

inline FileContents ContentsBelow(const std::filesystem::path& folder) {
  FileContents contents;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) {
      contents[entry.path().lexically_relative(folder).generic_string()] = BytesOf(entry.path());
    }
  }
  return contents;
}

struct ReferenceArchive {
  std::filesystem::path program;  // the image with the archive, as payload-tool wrote it
  std::string bytes;              // its bytes
  std::size_t imageSize = 0;      // the archive (and the padding before it) starts here
  FileContents files;             // what its extraction writes
  // Zero-based, one past the end: each entry's header, its footer, and the record between
  // the last header and footer.
  std::vector<std::pair<std::size_t, std::size_t>> trailers;
  // Zero-based: where each entry's data starts and ends.
  std::vector<std::pair<std::size_t, std::size_t>> data;
};

// Writes a program image of imageSize bytes and three entries into folder, the last two
// flagged for backup and the middle one empty, and adds them with payload-tool (which pads the
// image to the next 4 KiB); dataSize is the first entry's size. Extracts the result into
// extracted, a new folder, for the files to compare with.
inline ReferenceArchive WriteReferenceArchive(const std::filesystem::path& folder,
                                              std::size_t imageSize, std::size_t dataSize,
                                              const std::filesystem::path& extracted) {
  ReferenceArchive reference;
  reference.imageSize = imageSize;
  std::string image(reference.imageSize, '\0');
  for (std::size_t i = 0; i < image.size() - 64; ++i) image[i] = static_cast<char>('a' + i % 26);
  std::string installer(dataSize, '\0');
  for (std::size_t i = 0; i < installer.size(); ++i) {
    installer[i] = static_cast<char>((i * 2654435761u) >> 13);
  }
  reference.program = folder / "program";
  WriteBytes(reference.program, image);
  WriteBytes(folder / "installer", installer);
  WriteBytes(folder / "empty", "");
  WriteBytes(folder / "settings", "[settings]\nlanguage=en\n");
  const std::vector<std::vector<std::string>> adds = {
      {"installer", "--name", "ModuleInstall.exe"},
      {"empty", "--name", "sub\\empty.dat", "--backup"},
      {"settings", "--name", "settings.ini", "--backup"},
  };
  for (const std::vector<std::string>& add : adds) {
    std::vector<std::string> args = {"payload-tool", "add", reference.program.string(),
                                     (folder / add[0]).string()};
    args.insert(args.end(), add.begin() + 1, add.end());
    std::ostringstream out;
    std::ostringstream err;
    if (RunPayloadTool(args, out, err) != 0) throw Failure("payload-tool add: " + err.str());
  }
  reference.bytes = BytesOf(reference.program);
  InputFile file(reference.program.string());
  WalkPayload(file, [&](const PayloadEntry& entry) {
    const auto footerEnd = static_cast<std::size_t>(entry.footerPosition - 1 + kFooterSize);
    reference.trailers.emplace_back(entry.headerPosition - 1, footerEnd);
    reference.data.emplace_back(entry.dataPosition - 1, entry.dataPosition - 1 + entry.size);
  });
  std::filesystem::create_directory(extracted);
  ExtractFiles(reference.program.string(), extracted.string());
  reference.files = ContentsBelow(extracted);
  return reference;
}

struct Judgement {
  bool accepted = false;
  std::string broken;  // what broke the promise; empty when it holds
};

// Judges program (the reference with bytes changed) as the launcher's extraction into dest
// (made empty first) and payload-tool check do.
inline Judgement Judge(const ReferenceArchive& reference, const std::filesystem::path& program,
                       const std::filesystem::path& dest) {
  std::filesystem::remove_all(dest);
  std::filesystem::create_directory(dest);
  std::string refusal;
  try {
    ExtractFiles(program.string(), dest.string());
  } catch (const DamagedPayload& damaged) {
    refusal = damaged.what();
  } catch (const Failure& failure) {
    return {false, std::string("the extraction failed, not as damage: ") + failure.what()};
  }
  std::ostringstream out;
  std::ostringstream err;
  const int checked = RunPayloadTool({"payload-tool", "check", program.string()}, out, err);
  if (refusal.empty()) {
    if (checked != 0) return {true, "the launcher accepts it, check does not: " + err.str()};
    if (ContentsBelow(dest) != reference.files) return {true, "accepted, other files written"};
    return {true, ""};
  }
  if (checked != 1)
    return {false, "the launcher refuses it (" + refusal + "), check: " + out.str()};
  if (!std::filesystem::is_empty(dest)) return {false, "refused (" + refusal + "), files written"};
  return {false, ""};
}

}  // namespace ml::test
