/*
 * Checks the run log's pieces. TimeStamp turns milliseconds since the epoch into UTC text, and
 * DefaultLogPath names a log file from a folder, a program name, a time and a random value. RunLog
 * appends one stamped line per Write. A log that cannot be opened records why, and a log never
 * opened writes nothing.
 */
#include "launcher/run_log.h"

#include <gtest/gtest.h>

#include <regex>

#include "tests/fakes.h"
#include "tests/test_util.h"

namespace ml {
namespace {

TEST(TimeStamp, CalendarDates) {
  struct Row {
    std::int64_t milliseconds;
    const char* expected;
  };
  // Rows cover the epoch, the Gregorian leap rules for 2000 and 2100, the last millisecond of a
  // day and year, and a negative time, which falls on the previous day.
  const Row rows[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {951'782'400'000, "2000-02-29T00:00:00.000Z"},  // a leap day of a 400th year
      {951'868'799'999, "2000-02-29T23:59:59.999Z"},
      {4'107'542'400'000, "2100-03-01T00:00:00.000Z"},  // 2100 has no 29 February
      {1'709'164'800'000, "2024-02-29T00:00:00.000Z"},
      {1'797'103'005'123, "2026-12-12T19:16:45.123Z"},
      {1'798'761'599'999, "2026-12-31T23:59:59.999Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.milliseconds);
    EXPECT_EQ(TimeStamp(row.milliseconds), row.expected);
  }
}

TEST(DefaultLogPath, DatedFileWithARandomPartInTempOrTheSystemsFolder) {
  test::FakeEnvironment environment;
  // With TEMP set, the log lies in that folder. The name is the program name, the date and time to
  // the second, and eight hexadecimal digits from the random value.
  environment.variables["TEMP"] = "/tmp/here";
  EXPECT_EQ(DefaultLogPath(environment, "ModuleLauncher", 1'797'103'005'123, 0x1234'5678'9abc'def0),
            "/tmp/here/ModuleLauncher-20261212-191645-0fedcba9.log");
  environment.variables.erase("TEMP");
  EXPECT_EQ(DefaultLogPath(environment, "ModuleLauncher", 0, 0),
            "/system-tmp/ModuleLauncher-19700101-000000-00000000.log");
}

// Whatever a step holds, it is one line: a module named to look like a line of a crontab
// stays inside its step.
TEST(RunLog, AppendsOneStampedLinePerStepWithControlCharactersEscaped) {
  test::TempDir dir;
  // The earlier line must survive, so Open appends rather than truncating.
  test::WriteFile(dir / "run.log", "an earlier run\n");
  RunLog log;
  log.Open((dir / "run.log").string());
  log.Write("first step");
  log.Write("headline\n\ndetails\r\rmore\tand \x1b[2J\x7f");
  log.Write("start x\n* * * * * root touch pwned #.bbl");
  EXPECT_TRUE(log.writing());
  EXPECT_FALSE(log.failure());
  // Each line starts with the stamp followed by two spaces. Below, newlines, returns, tabs, ESC
  // and DEL appear as backslash escapes, so each Write stays one line.
  const std::string stamp = "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z  ";
  EXPECT_TRUE(std::regex_match(
      test::ReadFile(dir / "run.log"),
      std::regex("an earlier run\n" + stamp + "first step\n" + stamp +
                 R"(headline\\n\\ndetails\\r\\rmore\\tand \\x1b\[2J\\x7f)" + "\n" + stamp +
                 R"(start x\\n\* \* \* \* \* root touch pwned #\.bbl)" + "\n")))
      << test::ReadFile(dir / "run.log");
}

// Opening fails quietly: failure holds "open '<path>': " and the system's reason, and no folder is
// made.
TEST(RunLog, ThatCannotBeOpenedSaysWhyAndWritesNothing) {
  test::TempDir dir;
  const std::string path = (dir / "no such folder" / "run.log").string();
  RunLog log;
  log.Open(path);
  log.Write("a step");  // neither throws nor makes the file
  EXPECT_FALSE(log.writing());
  EXPECT_EQ(log.path(), path);
  EXPECT_EQ(log.failure(), "open '" + path + "': No such file or directory");
  EXPECT_FALSE(std::filesystem::exists(dir / "no such folder"));
}

TEST(RunLog, WithoutAFileWritesNowhere) {
  RunLog log;
  log.Write("a step");
  EXPECT_FALSE(log.writing());
  EXPECT_FALSE(log.failure());
}

}  // namespace
}  // namespace ml
