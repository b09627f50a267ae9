// Scratch folders and small file helpers shared by the tests, the Windows ones under Wine too:
// keep this header portable.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/text.h"
#include "tests/path_conversion.h"

namespace ml::test {

// A fresh folder, removed with everything in it, that only its owner may change whatever the
// umask (others may look in: some tests run programs as another user there). It lies under
// ML_SCENE_ROOT when that is set (under Wine a drive of the tests' own, see cmake/wine-run),
// else under the system's temporary folder: never in the checkout, whose folders may be
// anyone's.
class TempDir {
 public:
  TempDir() {
    const char* sceneRoot = std::getenv("ML_SCENE_ROOT");
    const std::filesystem::path root = sceneRoot && *sceneRoot
                                           ? std::filesystem::path(sceneRoot)
                                           : std::filesystem::temp_directory_path();
    std::random_device seed;
    std::mt19937_64 random(seed());
    for (int attempt = 0; attempt < 100; ++attempt) {
      char name[32];
      std::snprintf(name, sizeof name, "ml-test-%012llx",
                    static_cast<unsigned long long>(random() >> 16));
      path_ = root / name;
      if (std::filesystem::create_directory(path_)) {
        using std::filesystem::perms;
        std::filesystem::permissions(path_, perms::owner_all | perms::group_read |
                                                perms::group_exec | perms::others_read |
                                                perms::others_exec);
        return;
      }
    }
    throw std::runtime_error("no free name for a scratch folder");
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Every file and folder below dir, as relative paths; folders end in "/".
inline std::set<std::string> Listing(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    names.insert(std::filesystem::relative(entry.path(), dir).generic_string() +
                 (entry.is_directory() ? "/" : ""));
  }
  return names;
}

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

using Runs = std::vector<std::vector<std::string>>;

// The arguments of each run of the recording installer (tests/recording_installer.cc),
// from its log.
inline Runs ReadRuns(const std::filesystem::path& log) {
  Runs runs;
  if (!std::filesystem::exists(log)) return runs;
  std::istringstream in(ReadFile(log));
  std::size_t count = 0;
  while (in >> count) {
    in.ignore(1);
    std::vector<std::string> args;
    for (std::size_t i = 0; i < count; ++i) {
      std::size_t length = 0;
      in >> length;
      in.ignore(1);
      std::string arg(length, '\0');
      in.read(arg.data(), static_cast<std::streamsize>(length));
      in.ignore(1);
      args.push_back(arg);
    }
    runs.push_back(args);
  }
  return runs;
}

// Module names that try to act on whoever reads them: set the terminal's title, clear the
// screen and colour the text, start a line of their own, send a C1 control (as a character and
// as a byte), reverse the text around them. Each holds "fail", which the recording installer
// answers with a failure.
inline const std::vector<std::string> kHostileNames = {
    "\x1b]2;TITLE\a\x1b[2J\x1b[31mred fail.bbl",
    "new\nline fail.bbl",
    "c1 \xc2\x9b"
    "31m fail.bbl",
    "raw c1 \x9b"
    "31m fail.dct",
    "bidi \xe2\x80\xae"
    "lbb.exe fail \xe2\x81\xa6x.bbl",
};

// Whether text holds nothing that Escaped would change: no character that acts on a terminal
// or on the order of the text, and line breaks only where lineBreaks keeps them.
inline bool ShowsNothingRaw(const std::string& text, LineBreaks lineBreaks = LineBreaks::kEscaped) {
  return Escaped(text, lineBreaks) == text;
}

}  // namespace ml::test
