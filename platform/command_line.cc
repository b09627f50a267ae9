#include "platform/command_line.h"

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
  for (; i < commandLine.size(); ++i) {
    char c = commandLine[i];
    if (c == '"') {
      inQuotes = !inQuotes;
    } else if (!inQuotes && IsBlank(c)) {
      break;
    } else {
      program += c;
    }
  }
  return program;
}

}  // namespace

std::string QuoteArgument(const std::string& arg) {
  std::string quoted;
  quoted.reserve(arg.size() + 2);  // enough unless something is escaped
  quoted += '"';
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes count as escapes only before a quote: double them there.
    quoted.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    quoted += c;
  }
  // The closing quote follows, so trailing backslashes must be doubled too.
  quoted.append(backslashes * 2, '\\');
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
      char c = commandLine[i];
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
      if (!inQuotes && IsBlank(c)) break;
      arg += c;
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
