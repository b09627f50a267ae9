// A registry read from a .reg export, so the registry logic runs away from Windows with the
// same status and length contract as the real registry.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/registry.h"

namespace ml {

class RegFileRegistry : public Registry {
 public:
  // Parses the bytes of a .reg file; fileName is used in error messages only.
  // Throws Failure "registry file 'NAME' line N: reason" when it cannot be parsed.
  static RegFileRegistry Parse(const std::string& bytes, const std::string& fileName);

  // Reads and parses the file at path; throws Failure naming the file when it cannot be read.
  static RegFileRegistry Load(const std::string& path);

  // An empty registry: every OpenKey fails with 2.
  RegFileRegistry() = default;

  std::int32_t OpenKey(std::int32_t rootKey, const std::string& subKey,
                       RegistryHandle* key) override;
  std::int32_t QueryValue(RegistryHandle key, const std::string& valueName, std::uint32_t* type,
                          std::uint8_t* data, std::uint32_t* length) override;
  void CloseKey(RegistryHandle key) override;

 private:
  class Parser;

  struct Value {
    std::uint32_t type = kRegNone;
    std::vector<std::uint8_t> data;
  };
  // The root key and the path below it, lower-cased because Windows ignores case in names.
  using KeyPath = std::pair<std::int32_t, std::string>;
  // By lower-cased value name.
  using Values = std::map<std::string, Value>;

  std::map<KeyPath, Values> keys_;
  std::map<RegistryHandle, KeyPath> handles_;
  RegistryHandle nextHandle_ = 1;
};

}  // namespace ml
