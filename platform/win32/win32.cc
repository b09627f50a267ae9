#include "platform/win32/win32.h"

#include <iterator>
#include <string_view>
#include <utility>

#include "platform/error.h"
#include "platform/text.h"

namespace ml::win32 {

std::wstring Widen(const std::string& text) { return Wtf8ToUtf16<wchar_t>(text); }

std::string Narrow(const std::wstring& utf16) {
  return Utf16ToWtf8(std::wstring_view(utf16));
}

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
    throw Failure("'" + Printable(bytes) + "' is not text in code page " +
                  std::to_string(codePage) + ": " + SystemErrorText(GetLastError()));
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
    throw Failure(what + ": " + SystemErrorText(GetLastError()));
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

}  // namespace

std::wstring WidenPath(const std::string& path) {
  std::wstring wide = Widen(path);
  if (wide.size() <= kLongestPlainPath || wide.starts_with(L"\\\\?\\")) return wide;
  const bool unc = wide.size() > 2 && IsSlash(wide[0]) && IsSlash(wide[1]);
  const bool drive = wide.size() > 2 && wide[1] == L':' && IsSlash(wide[2]);
  if (unc) {
    // \\server\share\rest: ".." stops at the share.
    std::size_t shareEnd = 2;
    for (int separators = 0; shareEnd < wide.size(); ++shareEnd) {
      if (IsSlash(wide[shareEnd]) && ++separators == 2) break;
    }
    std::wstring root = L"\\\\?\\UNC\\" + wide.substr(2, shareEnd - 2);
    for (wchar_t& c : root) c = c == L'/' ? L'\\' : c;
    return Normalised(root + L'\\', shareEnd < wide.size() ? wide.substr(shareEnd + 1) : L"");
  }
  if (drive) return Normalised(L"\\\\?\\" + wide.substr(0, 2) + L'\\', wide.substr(3));
  if (!wide.empty() && IsSlash(wide[0])) {
    // Rooted on the current folder's drive.
    const std::wstring current = CurrentFolder();
    if (current.size() < 2 || current[1] != L':') return wide;
    return Normalised(L"\\\\?\\" + current.substr(0, 2) + L'\\', wide);
  }
  // Relative to a drive's own current folder ("C:name"): rare, left to the system.
  if (wide.size() > 1 && wide[1] == L':') return wide;
  const std::wstring current = CurrentFolder();
  if (current.empty()) return wide;
  return WidenPath(Narrow(current) + "\\" + path);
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

std::string SystemErrorText(DWORD code) {
  wchar_t* text = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  if (length == 0) return "system error " + std::to_string(code);
  std::wstring message(text, length);
  LocalFree(text);
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' ||
                              message.back() == L' ')) {
    message.pop_back();
  }
  return Narrow(message);
}

void ThrowLastError(const std::string& verb, const std::string& path) {
  throw Failure(Describe(verb, path, SystemErrorText(GetLastError())));
}

}  // namespace ml::win32
