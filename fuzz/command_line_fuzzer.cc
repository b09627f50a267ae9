// Fuzz target: a program path and arguments, taken from the input split at its NUL bytes,
// quoted into one command line and split again must come back exactly, also when the
// arguments part is taken off and put behind another program. A program path with a double
// quote is refused rather than quoted wrongly.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/command_line.h"
#include "platform/error.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> argv(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      argv.emplace_back();
    } else {
      argv.back() += static_cast<char>(data[i]);
    }
  }
  std::string commandLine;
  try {
    commandLine = ml::QuoteProgram(argv[0]);
  } catch (const ml::Failure&) {
    if (argv[0].find('"') == std::string::npos) {
      std::fprintf(stderr, "broken promise: a program path without '\"' is quoted\n");
      std::abort();
    }
    argv[0] = "ModuleInstall.exe";
    commandLine = ml::QuoteProgram(argv[0]);
  }
  for (std::size_t i = 1; i < argv.size(); ++i) commandLine += " " + ml::QuoteArgument(argv[i]);
  if (ml::SplitCommandLine(commandLine) != argv) {
    std::fprintf(stderr, "broken promise: the command line splits back into its arguments\n");
    std::abort();
  }
  std::vector<std::string> moved = argv;
  moved[0] = "C:\\Other Program.exe";
  if (ml::SplitCommandLine(ml::QuoteProgram(moved[0]) + " " + ml::ArgumentsPart(commandLine)) !=
      moved) {
    std::fprintf(stderr, "broken promise: the arguments part holds the same arguments\n");
    std::abort();
  }
  return 0;
}
