// Win32 rights: a folder probed by doing there what a run does, the token's elevation type,
// and the runas verb that raises a filtered token after the UAC prompt.

#include <string_view>

#include "platform/command_line.h"
#include "platform/elevation.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "platform/win32/win32.h"

namespace ml {

namespace {

FolderAccess AccessAfter(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_DIRECTORY:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return FolderAccess::kMissing;
    case ERROR_ACCESS_DENIED:
    case ERROR_PRIVILEGE_NOT_HELD:
      return FolderAccess::kDenied;
    default:
      return FolderAccess::kFailed;
  }
}

FolderProbe Refused(const std::string& verb, const std::string& path, DWORD error) {
  return {AccessAfter(error), Describe(verb, path, win32::SystemErrorText(error))};
}

// Whether this process may remove the file at path, which replacing it or giving it its
// backup name needs: asked of the system by opening it for DELETE alone (the access check
// counts the folder's right to remove its entries too), a link itself rather than its
// target. Nothing there, or a file another program holds without sharing its removal (the
// extraction waits for that one), is no refusal.
std::optional<FolderProbe> RemovalRefused(const std::string& path) {
  const win32::UniqueHandle file(CreateFileW(win32::WidenPath(path).c_str(), DELETE,
                                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                             nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT,
                                             nullptr));
  if (file.valid()) return std::nullopt;
  const DWORD error = GetLastError();
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||
      error == ERROR_SHARING_VIOLATION) {
    return std::nullopt;
  }
  return Refused("replace", path, error);
}

class Win32Elevation : public Elevation {
 public:
  FolderProbe ProbeFolder(const std::string& folder,
                          FunctionRef<std::vector<std::string>()> replaced) override {
    if (const std::optional<FolderProbe> refused = ProbeNewFile(folder)) return *refused;
    for (const std::string& path : replaced()) {
      if (const std::optional<FolderProbe> refused = RemovalRefused(path)) return *refused;
    }
    return {FolderAccess::kWritable, ""};
  }

  // TokenElevationTypeLimited is the filtered token of an administrator under UAC; a
  // standard user's token is of the default type and runas would ask for another account.
  bool CanElevate() override {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    const win32::UniqueHandle closer(token);
    TOKEN_ELEVATION_TYPE type = TokenElevationTypeDefault;
    DWORD size = 0;
    return GetTokenInformation(token, TokenElevationType, &type, sizeof type, &size) &&
           type == TokenElevationTypeLimited;
  }

  std::string PathForElevated(const std::string& path) override {
    return win32::Narrow(win32::SessionIndependentPath(win32::Widen(path)));
  }

  // A letter whose device the system names "\\??\\..." is an alias of a path (SUBST,
  // DefineDosDeviceW); a remote one a mapping of a share. Both belong to the logon session.
  std::optional<std::string> SessionOnlyDrive(const std::string& path) override {
    const std::wstring wide = win32::Widen(path);
    std::wstring full(GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr), L'\0');
    if (full.size() < 3 ||
        GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr) ==
            0 ||
        full[1] != L':' || (full[2] != L'\\' && full[2] != L'/')) {
      return std::nullopt;
    }
    const std::wstring letter = full.substr(0, 2);
    const std::string drive = win32::Narrow(letter);
    if (GetDriveTypeW((letter + L"\\").c_str()) == DRIVE_REMOTE) {
      return Concat({"drive ", drive, " is a network share mapped for this user's session"});
    }
    wchar_t device[MAX_PATH] = {};
    if (QueryDosDeviceW(letter.c_str(), device, MAX_PATH) != 0 &&
        std::wstring_view(device).rfind(L"\\??\\", 0) == 0) {
      return Concat({"drive ", drive, " stands for the folder ", win32::Plain(device + 4),
                     " in this user's session alone (SUBST)"});
    }
    return std::nullopt;
  }

  std::optional<int> RunElevated(const std::string& program,
                                 const std::vector<std::string>& arguments,
                                 const std::string& workingFolder) override {
    std::string parameters;
    for (const std::string& argument : arguments) {
      if (!parameters.empty()) parameters += ' ';
      parameters += QuoteArgument(argument);
    }
    return win32::ShellRunAndWait(program, parameters, L"runas", workingFolder);
  }

 private:
  // The probe file is made with DELETE asked for and FILE_FLAG_DELETE_ON_CLOSE: the handle
  // that creates a file is granted what it asks, so it can always take the file away again,
  // also when this process ends first. That is why the rename and the removal, which need
  // DELETE of the folder's access list as the extraction's will, are done by name with
  // handles of their own.
  static std::optional<FolderProbe> ProbeNewFile(const std::string& folder) {
    while (true) {
      const std::string probe = TemporaryName(JoinPath(folder, ".ml-probe"));
      const std::wstring wide = win32::WidenPath(probe);
      const win32::UniqueHandle file(CreateFileW(
          wide.c_str(), GENERIC_WRITE | DELETE,
          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
          FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
      if (!file.valid()) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_EXISTS) continue;
        return Refused("create a file in", folder, error);
      }
      if (!win32::WriteAll(file.get(), "x"))
        return Refused("write a file in", folder, GetLastError());
      const std::string renamed = TemporaryName(JoinPath(folder, ".ml-probe"));
      const std::wstring wideRenamed = win32::WidenPath(renamed);
      if (!MoveFileExW(wide.c_str(), wideRenamed.c_str(), 0)) {
        return Refused("rename a file in", folder, GetLastError());
      }
      if (!DeleteFileW(wideRenamed.c_str())) {
        return Refused("remove a file in", folder, GetLastError());
      }
      return std::nullopt;
    }
  }
};

}  // namespace

std::unique_ptr<Elevation> SystemElevation() { return std::make_unique<Win32Elevation>(); }

}  // namespace ml
