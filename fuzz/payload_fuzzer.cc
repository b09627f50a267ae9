// Fuzz target: a program file carrying any bytes as its payload archive, extracted into a
// scratch folder. Besides crashes it stops on the promises the extraction makes: nothing is
// written beside the destination, nothing in it but the entries' files, folders and
// backups (so no temporary file is left), and a refused or damaged archive writes nothing.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>

#include "extraction/entry_name.h"
#include "extraction/extract_files.h"
#include "extraction/payload.h"
#include "extraction/staged_files.h"
#include "fuzz/scratch_folder.h"
#include "platform/error.h"
#include "platform/paths.h"

namespace {

namespace fs = std::filesystem;

using ml::fuzz::Broken;

// The paths below the destination that the entries may write: each name, its backup and
// the folders along it.
std::set<fs::path> WritablePaths(const fs::path& program) {
  std::set<fs::path> paths;
  try {
    ml::InputFile file(program.string());
    ml::WalkPayload(file, [&](const ml::PayloadEntry& entry) {
      if (ml::UnsafeEntryNameReason(entry.name)) return;  // refused, never written
      std::string name = entry.name;
      std::replace(name.begin(), name.end(), '\\', '/');
      for (fs::path path = fs::path(name).lexically_normal(); !path.empty();
           path = path.parent_path()) {
        paths.insert(path);
      }
      paths.insert(fs::path(name + "." + ml::kBackupTag + ".backup").lexically_normal());
    });
  } catch (const ml::Failure&) {
  }
  return paths;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path& scratch = ml::fuzz::ScratchFolder();
  const fs::path program = scratch / "program";
  const fs::path dest = scratch / "dest";
  fs::remove_all(dest);
  fs::create_directory(dest);
  {
    std::FILE* out = std::fopen(program.c_str(), "wb");
    if (!out || std::fwrite(data, 1, size, out) != size || std::fclose(out) != 0) {
      Broken("the program file can be written");
    }
  }

  std::string failure;
  try {
    ml::ExtractFiles(program.string(), dest.string());
  } catch (const ml::Failure& e) {
    failure = e.what();
  }

  for (const fs::directory_entry& entry : fs::directory_iterator(scratch)) {
    if (entry.path() != program && entry.path() != dest) {
      Broken("nothing is written beside the destination, yet there is " + entry.path().string());
    }
  }
  const std::set<fs::path> writable = WritablePaths(program);
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(dest)) {
    if (!writable.count(entry.path().lexically_relative(dest))) {
      Broken("only the entries' files are written, yet there is " + entry.path().string() + " (" +
             failure + ")");
    }
  }
  const bool checkedBeforeWriting =
      failure.rfind("payload damaged: ", 0) == 0 || failure.rfind("refuse entry ", 0) == 0;
  if (checkedBeforeWriting && !fs::is_empty(dest)) {
    Broken("a damaged or refused archive writes nothing (" + failure + ")");
  }
  return 0;
}
