// Windows appending files: opened with FILE_APPEND_DATA alone, so every write goes to the
// end of the file, and shared so that another run may add to the same log meanwhile.
#include "platform/appending_file.h"
#include "platform/error.h"
#include "platform/win32/win32.h"

namespace ml {

namespace {

HANDLE Handle(NativeFile file) { return reinterpret_cast<HANDLE>(file); }

}  // namespace

AppendingFile::AppendingFile(const std::string& path) : path_(path) {
  // No security attributes: the installers started later must not inherit the handle.
  const HANDLE handle = CreateFileW(win32::WidenPath(path).c_str(), FILE_APPEND_DATA,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) win32::ThrowLastError("open", path);
  file_ = reinterpret_cast<NativeFile>(handle);
}

AppendingFile::~AppendingFile() { CloseHandle(Handle(file_)); }

void AppendingFile::Append(std::string_view text) {
  if (!win32::WriteAll(Handle(file_), text)) win32::ThrowLastError("write", path_);
}

bool WriteStandardError(std::string_view text) {
  return win32::WriteStandardHandle(STD_ERROR_HANDLE, text, false);
}

}  // namespace ml
