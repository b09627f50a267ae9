// The Windows folder lock: a file in the folder opened for nobody else to share, and deleted
// by the system when its handle closes, also when the process is ended. A folder cannot be
// locked itself, and a named mutex would not be seen across sessions by a standard user.
#include "platform/folder_lock.h"

#include "platform/error.h"
#include "platform/paths.h"
#include "platform/win32/win32.h"

namespace ml {

namespace {

constexpr char kLockName[] = "ModuleInstall.exe.lock";
constexpr DWORD kPause = 20;  // milliseconds between attempts
// A file being deleted answers ERROR_ACCESS_DENIED for a moment; longer than that without a
// break it is a permission the user lacks.
constexpr int kDeniedAttempts = 250;

}  // namespace

FolderLock::FolderLock(const std::string& folder) {
  const std::string path = JoinPath(folder, kLockName);
  const std::wstring wide = win32::WidenPath(path);
  int denied = 0;
  while (true) {
    const HANDLE file = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0,
                                    nullptr, OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      handle_ = reinterpret_cast<NativeFile>(file);
      return;
    }
    const DWORD error = GetLastError();
    // Another launcher holds the lock (sharing violation), or is just letting it go. Only
    // denials in a row count: behind several launchers, each one's letting go adds a few.
    if (error == ERROR_SHARING_VIOLATION) {
      denied = 0;
      Sleep(kPause);
      continue;
    }
    if (error == ERROR_ACCESS_DENIED && ++denied < kDeniedAttempts) {
      Sleep(kPause);
      continue;
    }
    throw Failure(Describe("lock", folder, win32::SystemErrorText(error)));
  }
}

FolderLock::~FolderLock() { CloseHandle(reinterpret_cast<HANDLE>(handle_)); }

}  // namespace ml
