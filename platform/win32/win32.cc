#include "platform/win32/win32.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/digits.h"
#include "platform/error.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace ml::win32 {

std::wstring Widen(const std::string& text) { return Wtf8ToUtf16<wchar_t>(text); }

std::string Narrow(const std::wstring& utf16) { return Utf16ToWtf8(std::wstring_view(utf16)); }

namespace {

// Code pages whose conversions take no flags at all (ISO-2022, ISCII, UTF-7, Symbol), as
// MultiByteToWideChar and WideCharToMultiByte document; any flag makes them fail.
bool TakesNoFlags(UINT codePage) {
  return codePage == 42 || (codePage >= 50220 && codePage <= 50229) ||
         (codePage >= 57002 && codePage <= 57011) || codePage == CP_UTF7;
}

// Bytes shown as text for a message, those outside ASCII as \xNN.
std::string Printable(const std::string& bytes) {
  std::string out;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F) {
      out += c;
    } else {
      static constexpr char kDigits[] = "0123456789ABCDEF";
      const char escaped[] = {'\\', 'x', kDigits[byte >> 4], kDigits[byte & 0xF]};
      out.append(escaped, sizeof escaped);
    }
  }
  return out;
}

}  // namespace

std::wstring FromCodePage(const std::string& bytes, UINT codePage) {
  if (bytes.empty()) return {};
  const DWORD flags = TakesNoFlags(codePage) ? 0 : MB_ERR_INVALID_CHARS;
  const int size = static_cast<int>(bytes.size());
  const int units = MultiByteToWideChar(codePage, flags, bytes.data(), size, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(units), L'\0');
  if (units == 0 ||
      MultiByteToWideChar(codePage, flags, bytes.data(), size, wide.data(), units) != units) {
    const DWORD error = GetLastError();  // before anything else can change it
    throw Failure(Concat({"'", Printable(bytes), "' is not text in code page ",
                          std::to_string(codePage), ": ", SystemErrorText(error)}));
  }
  return wide;
}

std::string ToCodePage(const std::wstring& text, UINT codePage) {
  if (text.empty()) return {};
  // UTF-8 takes WC_ERR_INVALID_CHARS and no other flag; HZ and GB18030 are converted only
  // without flags, like the code pages that take none. None of these takes
  // lpUsedDefaultChar, so a character the code page lacks is found the one way that works
  // for every code page: converting back.
  const DWORD flags = codePage == CP_UTF8 ? WC_ERR_INVALID_CHARS
                      : TakesNoFlags(codePage) || codePage == 52936 || codePage == 54936
                          ? 0
                          : WC_NO_BEST_FIT_CHARS;
  const int size = static_cast<int>(text.size());
  const int bytes =
      WideCharToMultiByte(codePage, flags, text.data(), size, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(bytes), '\0');
  std::string what = Narrow(text);
  what.insert(0, 1, '\'').append("' in code page ").append(std::to_string(codePage));
  if (bytes == 0 || WideCharToMultiByte(codePage, flags, text.data(), size, out.data(), bytes,
                                        nullptr, nullptr) != bytes) {
    throw Failure(Concat({what, ": ", SystemErrorText(GetLastError())}));
  }
  if (FromCodePage(out, codePage) != text) {
    throw Failure(what + ": it has a character the code page lacks");
  }
  return out;
}

namespace {

// Lengths past which a path takes the \\?\ form: CreateDirectoryW's limit (MAX_PATH less
// room for an 8.3 name) is the lowest of the W file functions'.
constexpr std::size_t kLongestPlainPath = MAX_PATH - 12;

bool IsSlash(wchar_t c) { return c == L'\\' || c == L'/'; }

// root (ending in '\\') and the components of rest, without "." and empty ones and with
// ".." resolved, joined by '\\'.
std::wstring Normalised(const std::wstring& root, const std::wstring& rest) {
  std::wstring out = root;
  std::size_t at = 0;
  while (at < rest.size()) {
    std::size_t end = at;
    while (end < rest.size() && !IsSlash(rest[end])) ++end;
    const std::wstring_view part(rest.data() + at, end - at);
    if (part == L"..") {
      if (out.size() > root.size()) out.resize(out.rfind(L'\\', out.size() - 2) + 1);
    } else if (!part.empty() && part != L".") {
      out.append(part);
      out += L'\\';
    }
    at = end + 1;
  }
  // A trailing separator names the folder itself; keep it only then.
  if (out.size() > root.size() && !IsSlash(rest.back())) out.pop_back();
  return out;
}

std::wstring CurrentFolder() {
  std::wstring folder(MAX_PATH, L'\0');
  while (true) {
    const DWORD length = GetCurrentDirectoryW(static_cast<DWORD>(folder.size()), folder.data());
    if (length == 0) return L"";
    if (length < folder.size()) {
      folder.resize(length);
      return folder;
    }
    folder.resize(length);
  }
}

// A full path taken apart: its root in the \\?\ form, ending in '\\', and what follows.
struct FullPath {
  std::wstring root;
  std::wstring rest;
};

// "C:\x" and "\\?\C:\x" have the root "\\?\C:\"; "\\server\share\x" and
// "\\?\UNC\server\share\x" the root "\\?\UNC\server\share\" (".." stops at the share); any
// other "\\?\" path its first component ("\\?\Volume{...}\"). Nothing for a path that is
// relative or rooted on the current drive.
std::optional<FullPath> TakeApart(const std::wstring& path) {
  std::wstring prefix = L"\\\\?\\";
  std::size_t at = 0;
  int components = 1;
  if (path.starts_with(L"\\\\?\\UNC\\")) {
    prefix = L"\\\\?\\UNC\\";
    at = prefix.size();
    components = 2;
  } else if (path.starts_with(L"\\\\?\\")) {
    at = prefix.size();
  } else if (path.size() > 2 && IsSlash(path[0]) && IsSlash(path[1])) {
    prefix = L"\\\\?\\UNC\\";
    at = 2;
    components = 2;
  } else if (!(path.size() > 2 && path[1] == L':' && IsSlash(path[2]))) {
    return std::nullopt;
  }
  std::size_t end = at;
  while (end < path.size() && !(IsSlash(path[end]) && --components == 0)) ++end;
  std::wstring root = prefix + path.substr(at, end - at) + L'\\';
  for (wchar_t& c : root) c = c == L'/' ? L'\\' : c;
  return FullPath{std::move(root), end < path.size() ? path.substr(end + 1) : L""};
}

// WidenPath's work, with currentFolder() called only for a relative path.
template <typename CurrentFolderOf>
std::wstring Extended(const std::string& path, CurrentFolderOf currentFolder) {
  const std::wstring wide = Widen(path);
  if (wide.size() <= kLongestPlainPath || wide.starts_with(L"\\\\?\\")) return wide;
  if (const auto full = TakeApart(wide)) return Normalised(full->root, full->rest);
  // Relative to a drive's own current folder ("C:name"): rare, left to the system.
  if (wide[1] == L':') return wide;
  // The current folder may itself be in the \\?\ form, which would carry "." and ".." of
  // the path into the system unresolved: it is taken apart like any full path.
  const auto current = TakeApart(currentFolder());
  if (!current) return wide;
  // Rooted on the current folder's drive or share.
  if (IsSlash(wide[0])) return Normalised(current->root, wide);
  return Normalised(current->root, current->rest + L'\\' + wide);
}

}  // namespace

std::wstring WidenPath(const std::string& path) { return Extended(path, CurrentFolder); }

std::wstring WidenPathFrom(const std::string& path, const std::wstring& currentFolder) {
  return Extended(path, [&] { return currentFolder; });
}

bool WriteAll(HANDLE handle, std::string_view bytes) {
  while (!bytes.empty()) {
    const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1 << 20));
    DWORD written = 0;
    if (!WriteFile(handle, bytes.data(), piece, &written, nullptr)) return false;
    if (written == 0) {
      SetLastError(ERROR_WRITE_FAULT);
      return false;
    }
    bytes.remove_prefix(written);
  }
  return true;
}

std::size_t ConsolePiece(std::wstring_view text, std::size_t most) {
  if (text.size() <= most) return text.size();
  if (most > 1 && IS_HIGH_SURROGATE(text[most - 1]) && IS_LOW_SURROGATE(text[most])) {
    return most - 1;
  }
  return most;
}

namespace {

// Not a static inside RetryPause: that one's thread-safe first use would bring the threads
// library into the programs.
std::function<void(DWORD)> retryPause = [](DWORD milliseconds) { Sleep(milliseconds); };

std::function<void(DWORD)>& RetryPause() { return retryPause; }

}  // namespace

bool PauseBeforeRetry(std::size_t round) {
  const DWORD error = GetLastError();
  if ((error != ERROR_SHARING_VIOLATION && error != ERROR_ACCESS_DENIED) ||
      round >= std::size(kRetryPauses)) {
    return false;
  }
  RetryPause()(kRetryPauses[round]);
  return true;
}

std::function<void(DWORD)> ReplaceRetryPause(std::function<void(DWORD)> pause) {
  std::swap(RetryPause(), pause);
  return pause;
}

bool SeenByAnyone(std::optional<DWORD> sessionId, std::optional<DWORD> stationFlags) {
  if (sessionId == 0) return false;
  return !stationFlags || (*stationFlags & WSF_VISIBLE) != 0;
}

StartProblem StartProblemOf(DWORD error, bool pathTooLong) {
  // Code integrity (Application Control, Smart App Control): not in MinGW's headers.
  constexpr DWORD kInvalidImageHash = 577;  // a signature the code integrity policy asks for
  constexpr DWORD kIntegrityPolicyViolation = 4551;
  constexpr DWORD kIntegrityReputationFirst = 4580;  // malicious, unwanted, unsafe, offline
  constexpr DWORD kIntegrityReputationLast = 4583;
  if (pathTooLong || error == ERROR_FILENAME_EXCED_RANGE) return StartProblem::kPathTooLong;
  switch (error) {
    case ERROR_ACCESS_DISABLED_BY_POLICY:  // software restriction policies, AppLocker
    case ERROR_APPHELP_BLOCK:              // blocked by group policy
    case kIntegrityPolicyViolation:
    case kInvalidImageHash:
      return StartProblem::kBlockedByPolicy;
    default:
      if (error >= kIntegrityReputationFirst && error <= kIntegrityReputationLast) {
        return StartProblem::kBlockedByPolicy;
      }
      return StartProblem::kFile;
  }
}

Library LoadSystemLibrary(const wchar_t* name) {
  wchar_t system[MAX_PATH];
  const UINT length = GetSystemDirectoryW(system, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return nullptr;
  return Library(LoadLibraryW((std::wstring(system, length) + L'\\' + name).c_str()));
}

std::string Plain(std::wstring path) {
  if (path.rfind(L"\\\\?\\UNC\\", 0) == 0) {
    path = L"\\\\" + path.substr(8);
  } else if (path.rfind(L"\\\\?\\", 0) == 0 && path.size() >= 6 && path[5] == L':') {
    path = path.substr(4);
  }
  // A volume without a drive letter keeps its only name, "\\?\Volume{...}\".
  return Narrow(path);
}

bool FinalPathOf(HANDLE handle, std::wstring& path) {
  path.assign(32768, L'\0');
  DWORD length = 0;
  for (const DWORD volumeName : {VOLUME_NAME_DOS, VOLUME_NAME_GUID}) {
    length = GetFinalPathNameByHandleW(handle, path.data(), static_cast<DWORD>(path.size()),
                                       FILE_NAME_NORMALIZED | volumeName);
    if (length != 0 || GetLastError() != ERROR_PATH_NOT_FOUND) break;
  }
  if (length == 0) return false;
  if (length >= path.size()) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return false;
  }
  path.resize(length);
  return true;
}

void RequireMadeBelow(HANDLE made, const std::wstring& folderWhere, const std::string& folderPath,
                      const std::string& relative) {
  std::wstring wanted = folderWhere;
  std::wstring part;
  for (const wchar_t c : Widen(relative) + L'\\') {
    if (c != L'\\' && c != L'/') {
      part += c;
      continue;
    }
    if (!part.empty() && part != L".") {
      if (wanted.back() != L'\\') wanted += L'\\';
      wanted += part;
    }
    part.clear();
  }
  std::wstring lies;
  const bool named = FinalPathOf(made, lies);
  const DWORD error = GetLastError();
  if (named && CompareStringOrdinal(lies.c_str(), -1, wanted.c_str(), -1, TRUE) == CSTR_EQUAL) {
    return;
  }
  FILE_DISPOSITION_INFO remove{TRUE};
  SetFileInformationByHandle(made, FileDispositionInfo, &remove, sizeof remove);
  const std::string full = JoinPath(folderPath, relative);
  if (!named) throw SystemFailure("look where it lies", full, error);
  throw Failure(Describe("create", full,
                         Concat({"it was made at '", Plain(lies),
                                 "', not in the folder: a link was put in place of a folder on the "
                                 "way, and links are not followed here"})));
}

std::wstring SessionIndependentPath(const std::wstring& path) {
  const UniqueHandle opened(CreateFileW(
      WidenPath(Narrow(path)).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  std::wstring resolved;
  if (opened.valid() && FinalPathOf(opened.get(), resolved)) return Widen(Plain(resolved));
  std::wstring fullPath(MAX_PATH, L'\0');
  while (true) {
    const DWORD length = GetFullPathNameW(path.c_str(), static_cast<DWORD>(fullPath.size()),
                                          fullPath.data(), nullptr);
    if (length == 0) return path;
    const bool fits = length < fullPath.size();
    fullPath.resize(length);
    if (fits) break;
  }
  if (fullPath.size() < 3 || fullPath[1] != L':' || !IsSlash(fullPath[2])) return fullPath;
  const wchar_t root[] = {fullPath[0], L':', L'\\', L'\0'};
  if (GetDriveTypeW(root) != DRIVE_REMOTE) return fullPath;
  const Library mpr = LoadSystemLibrary(L"mpr.dll");
  if (!mpr) return fullPath;
  using UniversalNameFunction = DWORD(WINAPI*)(LPCWSTR, DWORD, LPVOID, LPDWORD);
  const auto universalName = reinterpret_cast<UniversalNameFunction>(
      reinterpret_cast<void*>(GetProcAddress(mpr.get(), "WNetGetUniversalNameW")));
  std::wstring answer = fullPath;
  // The answer is a structure that points into the rest of the buffer at the name.
  constexpr DWORD kUniversalNameInfoLevel = 1;
  std::vector<std::uint64_t> buffer(64);
  DWORD size = static_cast<DWORD>(buffer.size() * sizeof buffer[0]);
  DWORD status = ERROR_MORE_DATA;
  while (universalName != nullptr && status == ERROR_MORE_DATA) {
    buffer.resize(size / sizeof buffer[0] + 1);
    size = static_cast<DWORD>(buffer.size() * sizeof buffer[0]);
    status = universalName(fullPath.c_str(), kUniversalNameInfoLevel, buffer.data(), &size);
  }
  if (status == NO_ERROR) {
    const wchar_t* name = *reinterpret_cast<const wchar_t* const*>(buffer.data());
    if (name != nullptr && name[0] != L'\0') answer = name;
  }
  return answer;
}

bool IsLinkTag(DWORD reparseTag) { return IsReparseTagNameSurrogate(reparseTag) != 0; }

bool IsDataTag(DWORD reparseTag) {
  // Every cloud provider's tag is IO_REPARSE_TAG_CLOUD with its number in the mask's bits.
  return reparseTag == IO_REPARSE_TAG_DEDUP || reparseTag == IO_REPARSE_TAG_WOF ||
         (reparseTag & ~DWORD{IO_REPARSE_TAG_CLOUD_MASK}) == IO_REPARSE_TAG_CLOUD;
}

std::vector<HANDLE> StandardHandlesToInherit(const HANDLE (&standard)[3],
                                             FunctionRef<bool(HANDLE)> inheritable) {
  std::vector<HANDLE> handles;
  for (const HANDLE handle : standard) {
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE || !inheritable(handle) ||
        std::find(handles.begin(), handles.end(), handle) != handles.end()) {
      continue;
    }
    handles.push_back(handle);
  }
  return handles;
}

std::string ReparsePointText(DWORD reparseTag) {
  return Concat({"it is a reparse point of tag 0x", HexDigits(reparseTag, 8, "0123456789ABCDEF"),
                 (reparseTag == IO_REPARSE_TAG_APPEXECLINK ? " (an app execution alias)" : ""),
                 ", neither a file's data nor a link"});
}

bool FindOne(const std::wstring& path, WIN32_FIND_DATAW& found) {
  const HANDLE first = FindFirstFileW(path.c_str(), &found);
  if (first == INVALID_HANDLE_VALUE) return false;
  const Search search(first);  // ended at once: only what it found first is wanted
  return true;
}

bool NamesLink(const std::wstring& path) {
  // Of a link, the attributes are the link's own.
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    return false;
  }
  // The search gives the tag without opening the file, which a cloud file's placeholder
  // would take as a reason to fetch it, and whatever another program holds it with.
  WIN32_FIND_DATAW found;
  if (!FindOne(path, found)) return true;
  return (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
         IsLinkTag(found.dwReserved0);
}

std::string SystemErrorText(DWORD code) {
  wchar_t* text = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  if (length == 0) return "system error " + std::to_string(code);
  const LocalMemory owned(text);
  std::wstring message(text, length);
  while (!message.empty() &&
         (message.back() == L'\n' || message.back() == L'\r' || message.back() == L' ')) {
    message.pop_back();
  }
  return Narrow(message);
}

Cause CauseOfSystemError(DWORD code) {
  // ERROR_DISK_QUOTA_EXCEEDED, which MinGW-w64's headers do not name.
  constexpr DWORD kDiskQuotaExceeded = 1295;
  switch (code) {
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
    case kDiskQuotaExceeded:
      return Cause::kNoRoom;
    case ERROR_IO_DEVICE:
    case ERROR_WRITE_PROTECT:
      return Cause::kDiskError;
    default:
      return Cause::kUnknown;
  }
}

Failure SystemFailure(std::string_view verb, std::string_view path, DWORD code) {
  return Failure(Describe(verb, path, SystemErrorText(code)), CauseOfSystemError(code));
}

void ThrowLastError(std::string_view verb, std::string_view path) {
  throw SystemFailure(verb, path, GetLastError());
}

}  // namespace ml::win32
