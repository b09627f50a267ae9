#include "launcher/options.h"

#include <gtest/gtest.h>

namespace ml {
namespace {

Options Make(bool silent, bool log, std::string logPath, bool help, bool elevated,
             std::vector<std::string> ignored) {
  Options options;
  options.silent = silent;
  options.log = log;
  options.logPath = std::move(logPath);
  options.help = help;
  options.elevated = elevated;
  options.ignored = std::move(ignored);
  return options;
}

TEST(ParseOptions, ArgumentLists) {
  struct Row {
    std::vector<std::string> args;
    Options expected;
  };
  const Row rows[] = {
      {{}, Make(false, false, "", false, false, {})},
      // Windows forms, in any letter case; FILE as written.
      {{"/S"}, Make(true, false, "", false, false, {})},
      {{"/s"}, Make(true, false, "", false, false, {})},
      {{"/LOG"}, Make(false, true, "", false, false, {})},
      {{"/log"}, Make(false, true, "", false, false, {})},
      {{"/LOG=C:\\Logs\\Run One.log"}, Make(false, true, "C:\\Logs\\Run One.log", false, false, {})},
      {{"/Log=Mixed.LOG"}, Make(false, true, "Mixed.LOG", false, false, {})},
      {{"/LOG="}, Make(false, true, "", false, false, {})},
      {{"/LOG=a=b"}, Make(false, true, "a=b", false, false, {})},
      {{"/?"}, Make(false, false, "", true, false, {})},
      {{"/ML-ELEVATED"}, Make(false, false, "", false, true, {})},
      {{"/ml-elevated"}, Make(false, false, "", false, true, {})},
      // GNU forms, as written only.
      {{"--silent"}, Make(true, false, "", false, false, {})},
      {{"--log=/var/log/run.log"}, Make(false, true, "/var/log/run.log", false, false, {})},
      {{"--log"}, Make(false, true, "", false, false, {})},
      {{"-h"}, Make(false, false, "", true, false, {})},
      {{"--help"}, Make(false, false, "", true, false, {})},
      {{"--SILENT", "--Help", "-H", "--LOG=x"},
       Make(false, false, "", false, false, {"--SILENT", "--Help", "-H", "--LOG=x"})},
      // Combined, in either spelling; a later log switch wins.
      {{"/S", "/LOG=a.log"}, Make(true, true, "a.log", false, false, {})},
      {{"--log=a.log", "/s", "/LOG"}, Make(true, true, "", false, false, {})},
      {{"/LOG", "--log=b.log"}, Make(false, true, "b.log", false, false, {})},
      {{"/S", "/S", "--silent"}, Make(true, false, "", false, false, {})},
      {{"/S", "/ML-ELEVATED", "/LOG=x"}, Make(true, true, "x", false, true, {})},
      // Anything else is kept aside in order, also what merely looks like a switch.
      {{"module.bbl", "/S", "", "/SILENT", "/S=1", "/LOGFILE=x", "-s", "/", "/??"},
       Make(true, false, "", false, false,
            {"module.bbl", "", "/SILENT", "/S=1", "/LOGFILE=x", "-s", "/", "/??"})},
  };
  for (const Row& row : rows) {
    std::string trace;
    for (const std::string& arg : row.args) trace += "[" + arg + "]";
    SCOPED_TRACE(trace);
    const Options options = ParseOptions(row.args);
    EXPECT_EQ(options.silent, row.expected.silent);
    EXPECT_EQ(options.log, row.expected.log);
    EXPECT_EQ(options.logPath, row.expected.logPath);
    EXPECT_EQ(options.help, row.expected.help);
    EXPECT_EQ(options.elevated, row.expected.elevated);
    EXPECT_EQ(options.ignored, row.expected.ignored);
  }
}

}  // namespace
}  // namespace ml
