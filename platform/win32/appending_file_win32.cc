// Windows appending files: opened with FILE_APPEND_DATA alone, so every write goes to the
// end of the file, and shared so that another run may add to the same log meanwhile; only a
// plain file of this user's or the system's, checked through the handle opened.
#include "platform/appending_file.h"
#include "platform/error.h"
#include "platform/standard_streams.h"
#include "platform/text.h"
#include "platform/win32/trust_win32.h"
#include "platform/win32/win32.h"

namespace ml {

namespace {

HANDLE Handle(NativeFile file) { return reinterpret_cast<HANDLE>(file); }

}  // namespace

AppendingFile::AppendingFile(const std::string& path) : path_(path) {
  // No security attributes: the installers started later must not inherit the handle.
  // The link itself, never where it leads; refused below.
  win32::UniqueHandle owned(CreateFileW(
      win32::WidenPath(path).c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | READ_CONTROL,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!owned.valid()) win32::ThrowLastError("open", path);
  const HANDLE handle = owned.get();
  std::string refused;
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileInformationByHandle(handle, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    refused = "it is not a plain file";
  } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    refused = "it is a link";
  } else if (info.nNumberOfLinks != 1) {
    refused = "it has other names, so it may be another file";
  } else {
    try {
      const std::string owner =
          win32::ReadObjectSecurity(reinterpret_cast<NativeFile>(handle), path).ownerSid;
      if (owner != win32::CurrentUserSid() && !win32::IsSystemAccount(owner)) {
        refused = Concat({"it belongs to another account (", owner, ")"});
      }
    } catch (const Failure& failure) {
      refused = failure.details();
    }
  }
  if (!refused.empty()) throw Failure(Describe("open", path, refused));
  file_ = reinterpret_cast<NativeFile>(owned.release());
}

AppendingFile::~AppendingFile() { win32::Owned(file_).Close(); }

void AppendingFile::Append(std::string_view text) {
  if (!win32::WriteAll(Handle(file_), text)) win32::ThrowLastError("write", path_);
}

bool WriteStandardError(std::string_view text) {
  return win32::WriteStandardHandle(STD_ERROR_HANDLE, text, false);
}

}  // namespace ml
