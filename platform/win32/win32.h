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
// These need <windows.h> first.
#include <objbase.h>
#include <shellapi.h>

// The portable file interface has a function of this name; ReplaceFileW is not used.
#undef ReplaceFile

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/file.h"
#include "platform/function_ref.h"
#include "platform/platform.h"

namespace ml::win32 {

// The text used inside (UTF-8, or WTF-8 for a name that is not valid UTF-16) as UTF-16
// and back, exactly: a file name read and handed back names the same file.
std::wstring Widen(const std::string& text);
std::string Narrow(const std::wstring& utf16);

// A path as UTF-16 for a W file function. A path longer than the old MAX_PATH limits (248
// characters for a folder) takes the \\?\ form (\\?\UNC\ for a share), which every W file
// function accepts at any length without LongPathsEnabled; as that form skips the system's
// own normalising, it is made full (from the current folder, whether or not that one is in
// the \\?\ form itself), with '\' only and without "." and ".." components, first. Shorter
// paths pass as they are.
std::wstring WidenPath(const std::string& path);
// WidenPath with the current folder given. For tests: Wine turns a current folder set in the
// \\?\ form into the plain one, where Windows keeps it as GetFullPathNameW gives it.
std::wstring WidenPathFrom(const std::string& path, const std::wstring& currentFolder);

// Writes all of bytes to handle, in pieces WriteFile takes; false with the thread's last error
// set when the system refuses or takes nothing.
bool WriteAll(HANDLE handle, std::string_view bytes);

// Writes UTF-8 text to the standard handle which (STD_OUTPUT_HANDLE, STD_ERROR_HANDLE): to
// a console as characters through WriteConsoleW, whatever its code page; to a file or pipe
// as UTF-8, each "\n" as CR LF when crlf. False when there is no such handle or the write
// fails.
bool WriteStandardHandle(DWORD which, std::string_view text, bool crlf);

// How many of the first UTF-16 units of text one WriteConsoleW call of at most most units
// takes: a surrogate pair is one character and is not split between two calls.
std::size_t ConsolePiece(std::wstring_view text, std::size_t most);

// Bytes in codePage as UTF-16; throws Failure when they are not text in that code page.
std::wstring FromCodePage(const std::string& bytes, UINT codePage);
// UTF-16 as bytes in codePage, with the flags that code page takes (the ANSI code page may
// be any, UTF-8 included); throws Failure when it lacks a character or the call fails.
std::string ToCodePage(const std::wstring& text, UINT codePage);

// Whether a reparse point of this tag is a link: a name surrogate (IsReparseTagNameSurrogate),
// which stands for another named file or folder (a symbolic link, a junction, a container's
// or the Linux subsystem's link, and any later one of that kind).
bool IsLinkTag(DWORD reparseTag);

// Whether a reparse point of this tag is the file system's way of keeping a file's own data
// (deduplicated, compressed by the system, a cloud file's placeholder): the file is taken as
// what it is, its attributes and security kept when it is replaced. A tag that is neither
// this nor a link stands for something else (an app execution alias names a program to
// start), and is refused where a regular file is needed.
bool IsDataTag(DWORD reparseTag);

// The handles a started program inherits: of this process's standard handles (input, output,
// error), those that are set, inheritable (by inheritable) and not already among them. Every
// other inheritable handle (a deployment agent's pipes) stays here.
std::vector<HANDLE> StandardHandlesToInherit(const HANDLE (&standard)[3],
                                             FunctionRef<bool(HANDLE)> inheritable);

// Why a reparse point of this tag, neither a link nor data, is refused as a file, naming it.
std::string ReparsePointText(DWORD reparseTag);

// What a search for path (a W path, no wildcards) finds, as FindFirstFileW gives it: the name
// as stored and the reparse tag, without opening the file. False with the thread's last error
// set when nothing has the name.
bool FindOne(const std::wstring& path, WIN32_FIND_DATAW& found);

// Whether the last name of path (a W path) is itself a link by IsLinkTag, not followed;
// false when there is nothing of that name. A reparse point whose tag cannot be read counts
// as a link.
bool NamesLink(const std::wstring& path);

// The system's message for an error code, as FormatMessageW gives it, without the line end.
std::string SystemErrorText(DWORD code);

// What an error code means for the user: no room (ERROR_DISK_FULL, ERROR_HANDLE_DISK_FULL,
// ERROR_DISK_QUOTA_EXCEEDED), a disk error (ERROR_IO_DEVICE, ERROR_WRITE_PROTECT, which once the
// host folder was found writable means that the medium turned read-only under the run); any
// other is kUnknown.
Cause CauseOfSystemError(DWORD code);

// Failure "verb 'path': system text" for an error code, with its cause.
Failure SystemFailure(std::string_view verb, std::string_view path, DWORD code);

// SystemFailure for the calling thread's last error.
[[noreturn]] void ThrowLastError(std::string_view verb, std::string_view path);

// Starts program with the arguments of commandLine through the shell (ShellExecuteExW),
// which asks the user to allow it where the program's manifest requires elevation, waits
// for its end and returns its exit code. Throws Failure with the system's reason when it
// cannot be started. The process runner's way for programs that CreateProcessW refuses
// with ERROR_ELEVATION_REQUIRED.
std::int32_t RunThroughShell(const std::string& program, const std::string& commandLine);

// Starts program with parameters (an arguments part, already quoted) through
// ShellExecuteExW with verb (nullptr for the default; L"runas" asks for elevation), in
// workingFolder (empty: the system's choice), COM initialised around the start alone, waits
// for its end and returns its exit code; nothing when the user declined the prompt. Throws
// Failure with the system's reason otherwise.
std::optional<std::int32_t> ShellRunAndWait(const std::string& program,
                                            const std::string& parameters, const wchar_t* verb,
                                            const std::string& workingFolder = "");

// Whether anyone can see the windows of a process in session sessionId whose window station
// has stationFlags (UOI_FLAGS). Never in session 0, where services and tasks run as SYSTEM
// apart from every user's desktop, whatever its window station says (it is named WinSta0
// and marked visible there too); else when the station is visible. What cannot be asked
// counts as seen.
bool SeenByAnyone(std::optional<DWORD> sessionId, std::optional<DWORD> stationFlags);

// What an error of CreateProcessW means to the user of the program it would have started;
// pathTooLong when the path it was given is past MAX_PATH, which CreateProcessW never takes.
StartProblem StartProblemOf(DWORD error, bool pathTooLong);

// A DLL loaded for the calls of one scope, freed when it goes.
struct LibraryFree {
  void operator()(HMODULE library) const { FreeLibrary(library); }
};
using Library = std::unique_ptr<std::remove_pointer_t<HMODULE>, LibraryFree>;

// The DLL of this name from the system folder, by its full path, so that nothing planted
// elsewhere is loaded in its place; none when it cannot be loaded.
Library LoadSystemLibrary(const wchar_t* name);

// A search that FindFirstFileW or FindFirstFileExW began (never INVALID_HANDLE_VALUE), ended
// when it goes.
struct SearchClose {
  void operator()(HANDLE search) const { FindClose(search); }
};
using Search = std::unique_ptr<void, SearchClose>;

// The path without the \\?\ form, as a user knows it ("\\?\UNC\server\share" as
// "\\server\share"); a volume's own name ("\\?\Volume{...}\") stays as it is.
std::string Plain(std::wstring path);

// The full path of what handle has open as the system resolves it (GetFinalPathNameByHandleW,
// FILE_NAME_NORMALIZED), in the \\?\ form: by its drive letter, or, on a volume mounted only in
// a folder, which has none (ERROR_PATH_NOT_FOUND for VOLUME_NAME_DOS), below the volume's own
// root "\\?\Volume{...}\". Links on the way are resolved, so it says where the object really
// lies. False with the thread's last error set when the system cannot name it.
bool FinalPathOf(HANDLE handle, std::wstring& path);

// Throws Failure, having removed it through made (open with DELETE), when what made has open
// does not lie at relative below the folder the system names folderWhere (FinalPathOf of the
// folder's handle; folderPath names it for people), letter case aside, or when that cannot be
// told: a junction put in place of a folder on the way sent it elsewhere. Whoever may add to
// an empty folder, or change its attributes, may turn it into a junction ([MS-FSA]
// FSCTL_SET_REPARSE_POINT), and the documented calls make a file or a folder by its path alone,
// so what is made is confirmed through its own handle.
void RequireMadeBelow(HANDLE made, const std::wstring& folderWhere, const std::string& folderPath,
                      const std::string& relative);

// path as a process of another logon session can use it. Drive letters belong to one logon
// session (a SUBST letter, a mapped drive), and an elevated copy runs in another: a file or
// folder that is there is named as the system resolves it through a handle
// (FinalPathOf: the real folder behind a SUBST letter, the
// share behind a mapped one); anything else is made full against the current folder
// (GetFullPathNameW) and, on a drive mapped to a network share ("Z:\dir"), put in its UNC
// form ("\\server\share\dir") as WNetGetUniversalNameW gives it (mpr.dll, loaded from the
// system folder only for such a path). A path that cannot be made full, or whose share the
// system cannot name, stays as far as it got.
std::wstring SessionIndependentPath(const std::wstring& path);

// After a failed attempt whose error is still the thread's last: false when that error is
// not a sharing violation or access denied, or when round (0 for the first failure) is past
// the last pause; else pauses for the round and returns true. The last error is kept.
bool PauseBeforeRetry(std::size_t round);

// Virus scanners and the search indexer open a file just written or renamed without
// sharing delete, so for a moment renaming, removing or starting it fails with a sharing
// violation or access denied. Calls attempt (true on success; false with the thread's last
// error set) again while it fails so, after growing pauses of about 3.3 s in all; returns
// false with the last error of the last attempt when they run out or another error comes.
template <typename Attempt>
bool RetryWhileHeld(Attempt attempt) {
  for (std::size_t round = 0;; ++round) {
    if (attempt()) return true;
    if (!PauseBeforeRetry(round)) return false;
  }
}

// The pauses RetryWhileHeld makes, in milliseconds, in order.
inline constexpr DWORD kRetryPauses[] = {10, 20, 40, 80, 160, 320, 640, 1000, 1000};

// Makes RetryWhileHeld call pause(milliseconds) instead of sleeping; returns the pause it
// replaces. For tests: one that lets go of a held file, or one that only counts.
std::function<void(DWORD)> ReplaceRetryPause(std::function<void(DWORD)> pause);

// A kernel handle closed when it goes out of scope: the one owner of every handle the adapters
// open (INVALID_HANDLE_VALUE and null both mean none).
class UniqueHandle {
 public:
  explicit UniqueHandle(HANDLE handle = nullptr) : handle_(handle) {}
  ~UniqueHandle() { Close(); }
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) {
      Close();
      handle_ = other.release();
    }
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;

  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  // Gives the handle up, to an owner of another kind; none is held after.
  HANDLE release() {
    const HANDLE handle = handle_;
    handle_ = nullptr;
    return handle;
  }
  // Closes it now: false, with the thread's last error set, when the system reports a
  // failure (a write it had put off); true when none was held.
  bool Close() {
    if (!valid()) return true;
    return CloseHandle(release()) != 0;
  }

 private:
  HANDLE handle_;
};

// A handle that a portable class keeps as a NativeFile, back in the owner that closes it:
// win32::Owned(file_).Close() at the class's end.
inline UniqueHandle Owned(NativeFile file) { return UniqueHandle(reinterpret_cast<HANDLE>(file)); }

// Memory the system allocated for the caller with LocalAlloc (a security descriptor, the
// text of a SID or of a message), freed with LocalFree when it goes out of scope: the one owner
// of every such block.
class LocalMemory {
 public:
  explicit LocalMemory(void* memory = nullptr) : memory_(memory) {}
  ~LocalMemory() {
    if (memory_ != nullptr) LocalFree(memory_);
  }
  LocalMemory(const LocalMemory&) = delete;
  LocalMemory& operator=(const LocalMemory&) = delete;

  void* get() const { return memory_; }

 private:
  void* memory_;
};

}  // namespace ml::win32
