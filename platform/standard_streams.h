// Text written to the program's standard output and standard error.
#pragma once

#include <string_view>

namespace ml {

// Writes UTF-8 text to standard output, unbuffered; false when the program has none (a
// Windows GUI program started from a console) or the write fails. A Windows console gets
// it as characters through WriteConsoleW, whatever its code page; files and pipes get the
// UTF-8 bytes, lines ending in CR LF on Windows.
bool WriteStandardOutput(std::string_view text);

// Writes text to standard error; false when the program has none (a Windows GUI program
// started without one) or the write fails.
bool WriteStandardError(std::string_view text);

}  // namespace ml
