#include "platform/command_line.h"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "platform/error.h"
#include "platform/text.h"

namespace ml {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Reads the program name, the first word: quotes group, backslashes are plain characters.
// Leaves i on the blank or the end that follows it.
std::string ReadProgramWord(const std::string& commandLine, std::size_t& i) {
  std::string program;
  program.reserve(commandLine.size() - i);  // one allocation, never more than the rest
  bool inQuotes = false;
  while (i < commandLine.size()) {
    // Up to the next quote, or outside quotes the next blank, every character is taken as is.
    const std::size_t stop =
        std::min(commandLine.find_first_of(inQuotes ? "\"" : "\" \t", i), commandLine.size());
    program.append(commandLine, i, stop - i);
    i = stop;
    if (i == commandLine.size() || commandLine[i] != '"') break;
    inQuotes = !inQuotes;
    ++i;
  }
  return program;
}

}  // namespace

std::string QuoteArgument(const std::string& arg) {
  std::string quoted;
  quoted.reserve(arg.size() + 2);  // enough unless something is escaped
  quoted += '"';
  std::size_t at = 0;
  while (true) {
    const std::size_t stop = std::min(arg.find_first_of("\\\"", at), arg.size());
    quoted.append(arg, at, stop - at);
    if (stop == arg.size()) break;
    // Backslashes count as escapes only before a quote: double them there, and before the
    // closing quote that follows the last of them.
    const std::size_t end = std::min(arg.find_first_not_of('\\', stop), arg.size());
    const std::size_t backslashes = end - stop;
    if (end == arg.size()) {
      quoted.append(backslashes * 2, '\\');
      break;
    }
    if (arg[end] == '"') {
      quoted.append(backslashes * 2 + 1, '\\');
      quoted += '"';
      at = end + 1;
    } else {
      quoted.append(backslashes, '\\');
      at = end;
    }
  }
  quoted += '"';
  return quoted;
}

std::string QuoteProgram(const std::string& path) {
  if (path.find('"') != std::string::npos) {
    throw Failure(Describe("start", path, "a program path cannot hold a double quote"));
  }
  return Concat({"\"", path, "\""});
}

std::vector<std::string> SplitCommandLine(const std::string& commandLine) {
  std::vector<std::string> argv;
  std::size_t i = 0;
  const std::size_t n = commandLine.size();

  argv.push_back(ReadProgramWord(commandLine, i));

  while (true) {
    while (i < n && IsBlank(commandLine[i])) ++i;
    if (i >= n) break;
    std::string arg;
    bool inQuotes = false;
    for (; i < n; ++i) {
      // Up to the next backslash, quote or (outside quotes) blank, characters are as they are.
      const std::size_t stop =
          std::min(commandLine.find_first_of(inQuotes ? "\\\"" : "\\\" \t", i), n);
      arg.append(commandLine, i, stop - i);
      i = stop;
      if (i == n) break;
      const char c = commandLine[i];
      if (c == '\\') {
        std::size_t backslashes = 0;
        while (i < n && commandLine[i] == '\\') {
          ++backslashes;
          ++i;
        }
        if (i < n && commandLine[i] == '"') {
          arg.append(backslashes / 2, '\\');
          if (backslashes % 2 == 1) {
            arg += '"';
            continue;
          }
        } else {
          arg.append(backslashes, '\\');
        }
        --i;  // the loop steps onto the character after the backslashes
        continue;
      }
      if (c == '"') {
        if (inQuotes && i + 1 < n && commandLine[i + 1] == '"') {
          arg += '"';  // "" inside quotes is a literal quote
          ++i;
        } else {
          inQuotes = !inQuotes;
        }
        continue;
      }
      break;  // a blank outside quotes
    }
    argv.push_back(std::move(arg));
  }
  return argv;
}

std::string ArgumentsPart(const std::string& commandLine) {
  std::size_t i = 0;
  ReadProgramWord(commandLine, i);
  while (i < commandLine.size() && IsBlank(commandLine[i])) ++i;
  return commandLine.substr(i);
}

}  // namespace ml
