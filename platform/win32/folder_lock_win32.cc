// The Windows folder lock: a file in the folder opened for nobody else to share, and deleted
// by the system when its handle closes, also when the process is ended, so none is left. A
// folder cannot be locked itself, and a named mutex would not be seen across sessions by a
// standard user. Windows cannot tell who holds the file open.
#include "platform/folder_lock.h"

#include "platform/paths.h"
#include "platform/stop_request.h"
#include "platform/win32/trust_win32.h"
#include "platform/win32/win32.h"

namespace ml {

namespace {

HANDLE Handle(NativeFile file) { return reinterpret_cast<HANDLE>(file); }

constexpr DWORD kPause = 20;  // milliseconds between attempts
// A file being deleted answers ERROR_ACCESS_DENIED for a moment; longer than that without a
// break it is a permission the user lacks.
constexpr int kDeniedAttempts = 250;

// Whether another account made the file that holds the lock's name: its owner is read from
// the file's security, which a holder's sharing does not keep from being read.
bool MadeByAnotherAccount(const std::string& path) {
  try {
    const std::string owner = win32::ReadObjectSecurity(path).ownerSid;
    return owner != win32::CurrentUserSid() && !win32::IsSystemAccount(owner);
  } catch (const Failure&) {
    return false;  // gone meanwhile: its holder let it go
  }
}

}  // namespace

FolderLock::FolderLock(DestinationFolder& folder, std::chrono::milliseconds patience,
                       const Waiting& waiting)
    : folder_(folder), path_(JoinPath(folder.path(), kLockFileName)) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  const std::wstring wide = win32::WidenPath(path_);
  int denied = 0;
  bool told = false;
  while (true) {
    // First opened for its attributes alone, which takes no sharing and cannot delete: the
    // name may lead elsewhere (below), and a file found there must be left as it is.
    // FILE_FLAG_OPEN_REPARSE_POINT: a link put at the name is opened itself, and refused.
    const win32::UniqueHandle named(CreateFileW(
        wide.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    const bool made = named.valid() && GetLastError() != ERROR_ALREADY_EXISTS;
    HANDLE file = INVALID_HANDLE_VALUE;
    if (named.valid()) {
      BY_HANDLE_FILE_INFORMATION info;
      if (GetFileInformationByHandle(named.get(), &info) &&
          (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        throw LockNotTaken(Describe("lock", path_, "a link has its name"), {});
      }
      // Others may add to a host folder (as below C:\ProgramData), and so, while it is empty,
      // turn it into a junction. The lock file is the first thing the run makes there, and
      // once it is confirmed to lie in the folder held the folder is not empty, and takes no
      // reparse point. One this run made elsewhere is removed; one found there stays.
      std::wstring where;
      if (!win32::FinalPathOf(Handle(folder.native()), where)) {
        win32::ThrowLastError("lock", folder.path());
      }
      try {
        win32::RequireMadeBelow(named.get(), where, folder.path(), kLockFileName);
      } catch (const Failure&) {
        if (made) {
          win32::UniqueHandle(ReOpenFile(named.get(), DELETE,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                         FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_OPEN_REPARSE_POINT));
        }
        throw;
      }
      // The lock itself: shared with nobody, and deleted by the system when its handle
      // closes, also when the process is ended.
      file = ReOpenFile(named.get(), GENERIC_READ | GENERIC_WRITE | DELETE, 0,
                        FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_OPEN_REPARSE_POINT);
      if (file != INVALID_HANDLE_VALUE) {
        handle_ = reinterpret_cast<NativeFile>(file);
        return;
      }
    }
    const DWORD error = GetLastError();
    // Another launcher holds the lock (sharing violation), or is just letting it go. Only
    // denials in a row count: behind several launchers, each one's letting go adds a few.
    if (error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED) {
      if (MadeByAnotherAccount(path_)) {
        throw LockNotTaken(Describe("lock", path_, "another account's file has its name"), {});
      }
    }
    if (error == ERROR_SHARING_VIOLATION) {
      denied = 0;
      if (!told && waiting) waiting(std::nullopt);
      told = true;
      if (std::chrono::steady_clock::now() >= deadline) {
        throw LockNotTaken(Describe("lock", path_, "another process held it for the whole wait"),
                           {});
      }
      Sleep(kPause);
      ThrowIfStopRequested();
      continue;
    }
    if (error == ERROR_ACCESS_DENIED && ++denied < kDeniedAttempts) {
      Sleep(kPause);
      continue;
    }
    throw Failure(Describe("lock", folder.path(), win32::SystemErrorText(error)));
  }
}

FolderLock::~FolderLock() { win32::UniqueHandle(Handle(handle_)).Close(); }

}  // namespace ml
