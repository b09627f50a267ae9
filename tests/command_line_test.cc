/*
 * Checks the command-line helpers against the C runtime's splitting rules. Quoting a program path
 * and an argument, then splitting the joined line, must give back both exactly. Rows pin down how
 * backslashes and quotes split. ArgumentsPart must return the text after the program name, without
 * the blanks before it. A program path holding a quote must be refused.
 */
#include "platform/command_line.h"

#include <gtest/gtest.h>

#include "platform/error.h"

namespace ml {
namespace {

using Argv = std::vector<std::string>;

TEST(CommandLine, QuotedArgumentsComeBackExactly) {
  const std::vector<std::string> args = {
      "",
      "plain",
      "with space",
      "tab\there",
      "new\nline",
      "quote\"inside",
      "\"",
      "\"\"",
      "trailing\\",
      "trailing\\\\",
      "back\\\"slash-quote",
      "C:\\Program Files\\Modules\\a.bbl",
      "\\\\server\\share\\dir\\",
      "-leading-dash",
      "--help",
      "caf\xc3\xa9 \xe6\xa8\xa1\xe5\x9d\x97.bbl",
      "not utf-8 \xff\xfe",
      "  spaces around  ",
  };
  for (const std::string& arg : args) {
    SCOPED_TRACE(arg);
    const std::string line =
        QuoteProgram("C:\\Host Dir\\ModuleInstall.exe") + " " + QuoteArgument(arg);
    // The program path holds a space, so the round trip also covers a quoted program name ahead of
    // the argument.
    EXPECT_EQ(SplitCommandLine(line), (Argv{"C:\\Host Dir\\ModuleInstall.exe", arg}));
  }
}

TEST(CommandLine, SplitsAsTheCRuntimeDoes) {
  struct Row {
    std::string line;
    Argv argv;
  };
  // Backslashes count only before a quote: in the fourth row the line holds a, three backslashes,
  // a quote and b, and this splits to a, one backslash and a literal quote, then b.
  const Row rows[] = {
      {"prog \"a b c\" d e", {"prog", "a b c", "d", "e"}},
      {"prog \"ab\\\"c\" \"\\\\\" d", {"prog", "ab\"c", "\\", "d"}},
      {"prog a\\\\\\b d\"e f\"g h", {"prog", "a\\\\\\b", "de fg", "h"}},
      {"prog a\\\\\\\"b c d", {"prog", "a\\\"b", "c", "d"}},
      {"prog a\\\\\\\\\"b c\" d e", {"prog", "a\\\\b c", "d", "e"}},
      {"prog a\"b\"\" c d", {"prog", "ab\" c d"}},
      {"\"C:\\Program Files\\x.exe\" arg", {"C:\\Program Files\\x.exe", "arg"}},
      {"C:\\dir\\x.exe\t  arg  ", {"C:\\dir\\x.exe", "arg"}},
      {"prog \"\"", {"prog", ""}},
      {"prog", {"prog"}},
      {"", {""}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    EXPECT_EQ(SplitCommandLine(row.line), row.argv);
  }
}

TEST(CommandLine, ArgumentsPartIsWhatFollowsTheProgram) {
  struct Row {
    std::string line;
    std::string arguments;
  };
  // In the program name quotes only toggle, so everything up to the blank after the second x
  // belongs to the program, leaving y.
  const Row rows[] = {
      {"\"C:\\Host Dir\\ModuleInstall.exe\" \"C:\\p\\a b.bbl\"", "\"C:\\p\\a b.bbl\""},
      {"prog  \t a \"b\"", "a \"b\""},
      {"\"pro\"g\" x\" y", "y"},
      {"prog", ""},
      {"prog   ", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    EXPECT_EQ(ArgumentsPart(row.line), row.arguments);
  }
}

TEST(CommandLine, ProgramPathWithQuoteIsRefused) {
  // The quote cannot be quoted inside a program name, so QuoteProgram throws Failure.
  EXPECT_THROW(QuoteProgram("/odd\"dir/ModuleInstall.exe"), Failure);
}

}  // namespace
}  // namespace ml
