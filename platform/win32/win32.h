// The one header that includes <windows.h>, with what every Win32 adapter shares: UTF-8
// converted to UTF-16 at the call of a W function and back, the system's error text, and
// handles closed by RAII.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// Needs <windows.h> first.
#include <shellapi.h>

// The portable file interface has a function of this name; ReplaceFileW is not used.
#undef ReplaceFile

#include <cstdint>
#include <string>

namespace ml::win32 {

// Text in codePage (UTF-8 unless named) as UTF-16.
std::wstring Widen(const std::string& text, UINT codePage = CP_UTF8);
std::string Narrow(const std::wstring& utf16);

// The system's message for an error code, as FormatMessageW gives it, without the line end.
std::string SystemErrorText(DWORD code);

// Failure "verb 'path': system text" for the calling thread's last error.
[[noreturn]] void ThrowLastError(const std::string& verb, const std::string& path);

// Starts program with the arguments of commandLine through the shell (ShellExecuteExW),
// which asks the user to allow it where the program's manifest requires elevation, waits
// for its end and returns its exit code. Throws Failure with the system's reason when it
// cannot be started. The process runner's way for programs that CreateProcessW refuses
// with ERROR_ELEVATION_REQUIRED.
std::int32_t RunThroughShell(const std::string& program, const std::string& commandLine);

// A kernel handle closed when it goes out of scope.
class UniqueHandle {
 public:
  explicit UniqueHandle(HANDLE handle = nullptr) : handle_(handle) {}
  ~UniqueHandle() {
    if (valid()) CloseHandle(handle_);
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;

  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE handle_;
};

}  // namespace ml::win32
