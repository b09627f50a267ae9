#include "host/host_folder.h"

#include <algorithm>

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

// Replaces each %NAME% by the variable's text, as ExpandEnvironmentStringsW does: a name
// that is not set stays as written, percent signs and all, and a lone '%' is kept.
std::string ExpandReferences(const std::string& text, Environment& environment) {
  std::string out;
  std::string::size_type at = 0;
  while (at < text.size()) {
    const std::string::size_type open = text.find('%', at);
    const std::string::size_type close =
        open == std::string::npos ? std::string::npos : text.find('%', open + 1);
    if (close == std::string::npos) {
      out.append(text, at);
      break;
    }
    out.append(text, at, open - at);
    const std::string name = text.substr(open + 1, close - open - 1);
    const std::string value = name.empty() ? "" : environment.Variable(name);
    if (value.empty()) {
      // Not a reference: keep "%NAME" and look again from the closing '%'.
      out.append(text, open, close - open);
      at = close;
    } else {
      out += value;
      at = close + 1;
    }
  }
  return out;
}

}  // namespace

std::string ReadRegistryValue(Registry& registry, Environment& environment, std::int32_t rootKey,
                              const std::string& subKey, const std::string& valueName) {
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
  // Text ends at its first NUL, as every W call that takes it would end it: a terminator
  // stored twice, or the strings after the first of a REG_MULTI_SZ, are not part of it.
  // Unterminated text keeps its last character.
  data.resize(std::min(data.size(), data.find('\0')));
  return type == kRegExpandSz ? ExpandReferences(data, environment) : data;
}

HostFolderChoice ChooseHostFolder(Registry& registry, Environment& environment) {
  std::string text = ReadRegistryValue(registry, environment, kHkeyLocalMachine,
                                       "SOFTWARE\\Lantrel", "INSTALLDIR");
  if (!text.empty()) return {text, HostFolderSource::kRegistry};
  const std::string temp = environment.Variable("TEMP");
  if (!temp.empty()) return {WithTrailingSeparator(temp), HostFolderSource::kTemp};
  return {WithTrailingSeparator(environment.SystemTempFolder()), HostFolderSource::kSystemTemp};
}

std::string HostFolder(Registry& registry, Environment& environment) {
  return ChooseHostFolder(registry, environment).folder;
}

}  // namespace ml
