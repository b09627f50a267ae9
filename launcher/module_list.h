// The module files beside the launcher, chosen by the last three characters of their names.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ml {

// A module suffix: the three characters a module's name ends in (letter case counts; a dot
// before them or not). The rule is a name's last three characters, so a suffix of any other
// length does not compile.
class ModuleSuffix {
 public:
  template <std::size_t N>
  requires(N == 4)  // three characters and the terminating NUL
      consteval ModuleSuffix(const char (&text)[N])
      : characters_{text[0], text[1], text[2]} {}

  std::string_view text() const { return {characters_.data(), characters_.size()}; }
  bool Matches(std::string_view name) const { return name.ends_with(text()); }

 private:
  std::array<char, 3> characters_;
};

inline constexpr ModuleSuffix kModuleSuffixes[] = {"bbl", "dct", "cmt", "dev", "brp"};

// The plain names of the files (not folders) in dirPath that end in one of the suffixes, in
// the order the file system gives them. A folder that is not there lists nothing.
std::vector<std::string> ListFilesBySuffix(const std::string& dirPath,
                                           std::span<const ModuleSuffix> suffixes);

}  // namespace ml
