// The volume's file system through the folder's handle.
#include "platform/file_system.h"
#include "platform/win32/win32.h"

namespace ml {

std::optional<std::string> WhyNoProgramStartsIn(const DestinationFolder&) { return std::nullopt; }

std::string FileSystemName(const std::string& folder) {
  // Opened for nothing but its attributes: no sharing is taken from anyone.
  const win32::UniqueHandle handle(CreateFileW(
      win32::WidenPath(folder).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  wchar_t name[MAX_PATH + 1];
  if (!handle.valid() || !GetVolumeInformationByHandleW(handle.get(), nullptr, 0, nullptr, nullptr,
                                                        nullptr, name, MAX_PATH + 1)) {
    return "";
  }
  return win32::Narrow(name);
}

}  // namespace ml
