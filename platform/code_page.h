// The Windows ANSI code page that payload entry names are stored in, and UTF-8.
#pragma once

#include <string>

namespace ml {

// Payload entry names are stored as bytes in the Windows ANSI code page. On Windows these
// convert between that code page and UTF-8 (Utf8ToAnsi throws Failure for a character the
// code page lacks); elsewhere the bytes pass unchanged.
std::string AnsiToUtf8(const std::string& ansi);
std::string Utf8ToAnsi(const std::string& utf8);

}  // namespace ml
