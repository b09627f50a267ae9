// Log lines are matched as regular expressions where they hold times; the rest of a line is
// quoted so that it matches only itself.
#pragma once

#include <regex>
#include <string>

namespace ml::test {

// text as a regular expression that matches it alone.
inline std::string RegexQuoted(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

}  // namespace ml::test
