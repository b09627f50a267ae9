#include "launcher/host_folder.h"

#include "platform/paths.h"

namespace ml {

namespace {

// Closes the key on every path out of ReadRegistryValue.
class OpenKey {
 public:
  OpenKey(Registry& registry, RegistryHandle handle) : registry_(registry), handle_(handle) {}
  ~OpenKey() { registry_.CloseKey(handle_); }
  OpenKey(const OpenKey&) = delete;
  OpenKey& operator=(const OpenKey&) = delete;

 private:
  Registry& registry_;
  RegistryHandle handle_;
};

}  // namespace

std::string ReadRegistryValue(Registry& registry, std::int32_t rootKey, const std::string& subKey,
                              const std::string& valueName) {
  if (rootKey < kHkeyClassesRoot || rootKey > kHkeyDynData) return "";
  RegistryHandle handle = 0;
  if (registry.OpenKey(rootKey, subKey, &handle) != kStatusOk) return "";
  OpenKey key(registry, handle);

  // Start with the traditional 255 bytes and grow to whatever the value needs, so a
  // long host folder is read whole rather than treated as absent.
  std::string data(255, '\0');
  std::uint32_t type = kRegNone;
  std::int32_t status;
  while (true) {
    std::uint32_t length = static_cast<std::uint32_t>(data.size());
    status = registry.QueryValue(handle, valueName, &type,
                                 reinterpret_cast<std::uint8_t*>(data.data()), &length);
    if (status == kStatusMoreData && length > data.size()) {
      data.resize(length);
      continue;
    }
    data.resize(status == kStatusOk ? length : 0);
    break;
  }
  if (status != kStatusOk) return "";

  if (type == kRegDword) {
    std::int32_t number = 0;
    std::uint32_t length = sizeof number;
    if (registry.QueryValue(handle, valueName, &type, reinterpret_cast<std::uint8_t*>(&number),
                            &length) != kStatusOk) {
      return "";
    }
    return std::to_string(number);
  }
  // Drop the terminator only when there is one, so unterminated text keeps its last character.
  if (!data.empty() && data.back() == '\0') data.pop_back();
  return data;
}

std::string HostFolder(Registry& registry, Environment& environment) {
  std::string text = ReadRegistryValue(registry, kHkeyLocalMachine, "SOFTWARE\\Lantrel",
                                       "INSTALLDIR");
  if (!text.empty()) return text;
  std::string temp = environment.Variable("TEMP");
  if (temp.empty()) temp = environment.SystemTempFolder();
  return WithTrailingSeparator(temp);
}

}  // namespace ml
