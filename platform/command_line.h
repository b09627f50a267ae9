// Windows command lines: one quoting function for building them and the C runtime's
// splitting rules for reading them back, so a command line means the same argv everywhere.
#pragma once

#include <string>
#include <vector>

namespace ml {

// Quotes an argument so that SplitCommandLine gives it back unchanged, whatever it holds.
std::string QuoteArgument(const std::string& arg);

// Quotes the program path, the first word of a command line, which the C runtime reads
// without backslash escapes. Throws Failure when the path holds a double quote.
std::string QuoteProgram(const std::string& path);

// Splits a command line into argv as the Windows C runtime does: the first word up to
// a blank or between double quotes, then arguments with the backslash-quote rules.
std::vector<std::string> SplitCommandLine(const std::string& commandLine);

// The command line after its program word and the blanks that follow it: the arguments as
// written, for a call that takes the program and its arguments apart.
std::string ArgumentsPart(const std::string& commandLine);

}  // namespace ml
