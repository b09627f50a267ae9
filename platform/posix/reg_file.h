// A registry read from a .reg export, so the registry logic runs away from Windows over the
// same values as the real registry.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/registry.h"

namespace ml {

// The names a .reg file gives the root keys, read without regard to letter case: each key's
// full name and, for some, the short name the registry editor takes too.
struct RegFileRootName {
  std::string_view name;
  std::int32_t key;
};
inline constexpr RegFileRootName kRegFileRootNames[] = {
    {"HKEY_CLASSES_ROOT", kHkeyClassesRoot},
    {"HKCR", kHkeyClassesRoot},
    {"HKEY_CURRENT_USER", kHkeyCurrentUser},
    {"HKCU", kHkeyCurrentUser},
    {"HKEY_LOCAL_MACHINE", kHkeyLocalMachine},
    {"HKLM", kHkeyLocalMachine},
    {"HKEY_USERS", kHkeyUsers},
    {"HKU", kHkeyUsers},
    {"HKEY_PERFORMANCE_DATA", kHkeyPerformanceData},
    {"HKEY_CURRENT_CONFIG", kHkeyCurrentConfig},
    {"HKCC", kHkeyCurrentConfig},
    {"HKEY_DYN_DATA", kHkeyDynData},
};

class RegFileRegistry : public Registry {
 public:
  // Parses the bytes of a .reg file; fileName is used in error messages only.
  // Throws Failure "registry file 'NAME' line N: reason" when it cannot be parsed.
  static RegFileRegistry Parse(const std::string& bytes, const std::string& fileName);

  // Reads and parses the file at path; nothing where path names no regular file (nothing is
  // there, or a folder, a pipe, a device). Throws Failure naming the file when it cannot be
  // read, or as Parse does.
  static std::optional<RegFileRegistry> Load(const std::string& path);

  // An empty registry: nothing is found.
  RegFileRegistry() = default;

  std::optional<RegistryValue> Read(std::int32_t rootKey, const std::string& subKey,
                                    const std::string& name) override;

 private:
  class Parser;

  // The root key and the path below it, lower-cased because Windows ignores case in names.
  using KeyPath = std::pair<std::int32_t, std::string>;
  // By lower-cased value name.
  using Values = std::map<std::string, RegistryValue>;

  std::map<KeyPath, Values> keys_;
};

}  // namespace ml
