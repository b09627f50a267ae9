// Fuzz target: a program file carrying any bytes as its payload archive, extracted into a
// scratch folder. Besides crashes it stops on the promises the extraction makes: nothing is
// written beside the destination, no temporary file is left, and a refused or damaged
// archive writes nothing at all.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <string>

#include "extraction/extract_files.h"
#include "platform/error.h"
#include "platform/paths.h"

namespace {

namespace fs = std::filesystem;

fs::path scratch;

void RemoveScratch() {
  std::error_code ignored;
  fs::remove_all(scratch, ignored);
}

[[noreturn]] void Broken(const std::string& promise) {
  std::fprintf(stderr, "broken promise: %s\n", promise.c_str());
  std::abort();
}

bool HoldsTemporaryFile(const fs::path& folder) {
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.path().extension() == ".tmp") return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string pattern = (fs::temp_directory_path() / "ml-fuzz-XXXXXX").string();
  if (!mkdtemp(pattern.data())) Broken("a scratch folder can be made");
  scratch = pattern;
  std::atexit(RemoveScratch);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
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
  if (HoldsTemporaryFile(dest)) Broken("no temporary file is left (" + failure + ")");
  const bool checkedBeforeWriting =
      failure.rfind("payload damaged: ", 0) == 0 || failure.rfind("refuse entry ", 0) == 0;
  if (checkedBeforeWriting && !fs::is_empty(dest)) {
    Broken("a damaged or refused archive writes nothing (" + failure + ")");
  }
  return 0;
}
