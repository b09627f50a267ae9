// Read-only registry access: one value, whole, with its type. The rules for what a value
// means (text up to its first NUL, expansion) live with the code that reads the host folder,
// so they hold alike over the real registry and over a registry file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace ml {

inline constexpr std::uint32_t kRegNone = 0;
inline constexpr std::uint32_t kRegSz = 1;
inline constexpr std::uint32_t kRegExpandSz = 2;
inline constexpr std::uint32_t kRegBinary = 3;
inline constexpr std::uint32_t kRegDword = 4;
inline constexpr std::uint32_t kRegMultiSz = 7;

// The predefined root keys, as the sign-extended values Windows gives them.
inline constexpr std::int32_t kHkeyClassesRoot = static_cast<std::int32_t>(0x80000000u);
inline constexpr std::int32_t kHkeyCurrentUser = static_cast<std::int32_t>(0x80000001u);
inline constexpr std::int32_t kHkeyLocalMachine = static_cast<std::int32_t>(0x80000002u);
inline constexpr std::int32_t kHkeyUsers = static_cast<std::int32_t>(0x80000003u);
inline constexpr std::int32_t kHkeyPerformanceData = static_cast<std::int32_t>(0x80000004u);
inline constexpr std::int32_t kHkeyCurrentConfig = static_cast<std::int32_t>(0x80000005u);
inline constexpr std::int32_t kHkeyDynData = static_cast<std::int32_t>(0x80000006u);

struct RegistryValue {
  std::uint32_t type = kRegNone;
  // As stored; text types as UTF-8, each stored terminator kept as one NUL byte.
  std::string bytes;

  bool operator==(const RegistryValue&) const = default;
};

class Registry {
 public:
  virtual ~Registry() = default;

  // The value called name in subKey under rootKey; nothing when the key or the value does
  // not exist or cannot be read.
  virtual std::optional<RegistryValue> Read(std::int32_t rootKey, const std::string& subKey,
                                            const std::string& name) = 0;
};

}  // namespace ml
