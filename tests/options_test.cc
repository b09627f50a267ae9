/*
 * Checks that ParseOptions turns an argument list into the expected Options, one table row per
 * case. Windows-style switches match in any letter case and GNU forms only as written. A later log
 * switch replaces an earlier path, and a bare one clears it, as in "--log=a.log", "/s", "/LOG".
 * Every unmatched argument lands in ignored, in its original order.
 */
#include "launcher/options.h"

#include <gtest/gtest.h>

namespace ml {
namespace {

TEST(ParseOptions, ArgumentLists) {
  struct Row {
    std::vector<std::string> args;
    // Designated initializers leave every field that is not named at its default, so a row states
    // only what should differ from an empty argument list.
    Options expected;
  };
  const Row rows[] = {
      {{}, Options{}},
      // Windows forms, in any letter case; FILE as written.
      {{"/S"}, Options{.silent = true}},
      {{"/s"}, Options{.silent = true}},
      {{"/LOG"}, Options{.log = true}},
      {{"/log"}, Options{.log = true}},
      {{"/LOG=C:\\Logs\\Run One.log"}, Options{.log = true, .logPath = "C:\\Logs\\Run One.log"}},
      {{"/Log=Mixed.LOG"}, Options{.log = true, .logPath = "Mixed.LOG"}},
      {{"/LOG="}, Options{.log = true}},
      {{"/LOG=a=b"}, Options{.log = true, .logPath = "a=b"}},
      {{"/?"}, Options{.help = true}},
      {{"/ML-ELEVATED"}, Options{.elevated = true}},
      {{"/ml-elevated"}, Options{.elevated = true}},
      // GNU forms, as written only.
      {{"--silent"}, Options{.silent = true}},
      {{"--log=/var/log/run.log"}, Options{.log = true, .logPath = "/var/log/run.log"}},
      {{"--log"}, Options{.log = true}},
      {{"-h"}, Options{.help = true}},
      {{"--help"}, Options{.help = true}},
      {{"--SILENT", "--Help", "-H", "--LOG=x"},
       Options{.ignored = {"--SILENT", "--Help", "-H", "--LOG=x"}}},
      // Combined, in either spelling; a later log switch wins.
      {{"/S", "/LOG=a.log"}, Options{.silent = true, .log = true, .logPath = "a.log"}},
      {{"--log=a.log", "/s", "/LOG"}, Options{.silent = true, .log = true}},
      {{"/LOG", "--log=b.log"}, Options{.log = true, .logPath = "b.log"}},
      {{"/S", "/S", "--silent"}, Options{.silent = true}},
      {{"/S", "/ML-ELEVATED", "/LOG=x"},
       Options{.silent = true, .log = true, .logPath = "x", .elevated = true}},
      // Anything else is kept aside in order, also what merely looks like a switch.
      {{"module.bbl", "/S", "", "/SILENT", "/S=1", "/LOGFILE=x", "-s", "/", "/??"},
       Options{.silent = true,
               .ignored = {"module.bbl", "", "/SILENT", "/S=1", "/LOGFILE=x", "-s", "/", "/??"}}},
  };
  for (const Row& row : rows) {
    // Each argument is bracketed in the trace so that an empty argument, as in the last row, still
    // shows up as [].
    std::string trace;
    for (const std::string& arg : row.args) trace += "[" + arg + "]";
    SCOPED_TRACE(trace);
    const Options options = ParseOptions(row.args);
    // Fields are compared one at a time, so a failing row reports exactly which field differs.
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
