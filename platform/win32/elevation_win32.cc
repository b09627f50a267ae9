// Win32 rights: a folder probed by making a file that is deleted when closed, the token's
// elevation type, and the runas verb that raises a filtered token after the UAC prompt.

#include "platform/command_line.h"
#include "platform/elevation.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/paths.h"
#include "platform/win32/win32.h"

namespace ml {

namespace {

class Win32Elevation : public Elevation {
 public:
  FolderProbe ProbeFolder(const std::string& folder) override {
    while (true) {
      const std::string probe = TemporaryName(JoinPath(folder, ".ml-probe"));
      // Deleted by the system when the handle closes, even if this process ends first.
      const win32::UniqueHandle file(CreateFileW(
          win32::WidenPath(probe).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
          FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
      if (file.valid()) return {FolderAccess::kWritable, ""};
      const DWORD error = GetLastError();
      if (error == ERROR_FILE_EXISTS) continue;
      const std::string details =
          Describe("create a file in", folder, win32::SystemErrorText(error));
      switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_DIRECTORY:
        case ERROR_INVALID_DRIVE:
        case ERROR_BAD_NETPATH:
        case ERROR_BAD_NET_NAME:
          return {FolderAccess::kMissing, details};
        case ERROR_ACCESS_DENIED:
        case ERROR_PRIVILEGE_NOT_HELD:
          return {FolderAccess::kDenied, details};
        default:
          return {FolderAccess::kFailed, details};
      }
    }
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

  std::optional<int> RunElevated(const std::string& program,
                                 const std::vector<std::string>& arguments) override {
    std::string parameters;
    for (const std::string& argument : arguments) {
      if (!parameters.empty()) parameters += ' ';
      parameters += QuoteArgument(argument);
    }
    return win32::ShellRunAndWait(program, parameters, L"runas");
  }
};

}  // namespace

std::unique_ptr<Elevation> SystemElevation() { return std::make_unique<Win32Elevation>(); }

}  // namespace ml
