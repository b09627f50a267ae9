// What the fuzz targets that write files share: their scratch folder, removed when the program
// ends, and the stop on a broken promise.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace ml::fuzz {

[[noreturn]] inline void Broken(const std::string& promise) {
  std::fprintf(stderr, "broken promise: %s\n", promise.c_str());
  std::abort();
}

// Made once, in the temporary folder. Its path is never destroyed, so the removal at exit can
// still read it.
inline const std::filesystem::path& ScratchFolder() {
  static const std::filesystem::path* const scratch = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "ml-fuzz-XXXXXX").string();
    if (!mkdtemp(pattern.data())) Broken("a scratch folder can be made");
    const auto* made = new std::filesystem::path(pattern);
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(ScratchFolder(), ignored);
    });
    return made;
  }();
  return *scratch;
}

}  // namespace ml::fuzz
