// Read-only registry access with the status and length contract of the Windows functions,
// so the logic above behaves the same over the real registry and over a registry file.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

namespace ml {

using RegistryHandle = std::uintptr_t;

inline constexpr std::int32_t kStatusOk = 0;
inline constexpr std::int32_t kStatusNotFound = 2;
inline constexpr std::int32_t kStatusInvalidHandle = 6;
inline constexpr std::int32_t kStatusInvalidParameter = 87;
inline constexpr std::int32_t kStatusMoreData = 234;

inline constexpr std::uint32_t kRegNone = 0;
inline constexpr std::uint32_t kRegSz = 1;
inline constexpr std::uint32_t kRegExpandSz = 2;
inline constexpr std::uint32_t kRegBinary = 3;
inline constexpr std::uint32_t kRegDword = 4;
inline constexpr std::uint32_t kRegMultiSz = 7;

inline constexpr std::int32_t kHkeyClassesRoot = static_cast<std::int32_t>(0x80000000u);
inline constexpr std::int32_t kHkeyLocalMachine = static_cast<std::int32_t>(0x80000002u);
inline constexpr std::int32_t kHkeyDynData = static_cast<std::int32_t>(0x80000006u);

class Registry {
 public:
  virtual ~Registry() = default;

  // Opens subKey under rootKey for reading: 0 and *key, or a non-zero status
  // (2 when the key does not exist).
  virtual std::int32_t OpenKey(std::int32_t rootKey, const std::string& subKey,
                               RegistryHandle* key) = 0;

  // *length is the buffer's size going in. 0 with *type, the data and its length coming out
  // (string data as UTF-8 with its terminating NUL counted); with data null, 0 and the
  // needed *length; 234 and the needed *length when the buffer is too small; 2 when the
  // value does not exist.
  virtual std::int32_t QueryValue(RegistryHandle key, const std::string& valueName,
                                  std::uint32_t* type, std::uint8_t* data,
                                  std::uint32_t* length) = 0;

  virtual void CloseKey(RegistryHandle key) = 0;
};

// Answers a QueryValue for a value found with storedType and its bytes, under the contract
// above (Windows answers 87 when data comes without a length to bound it).
inline std::int32_t AnswerQuery(std::uint32_t storedType, const std::uint8_t* bytes,
                                std::size_t size, std::uint32_t* type, std::uint8_t* data,
                                std::uint32_t* length) {
  if (type != nullptr) *type = storedType;
  const auto needed = static_cast<std::uint32_t>(size);
  if (data == nullptr) {
    if (length != nullptr) *length = needed;
    return kStatusOk;
  }
  if (length == nullptr) return kStatusInvalidParameter;
  const bool fits = *length >= needed;
  *length = needed;
  if (!fits) return kStatusMoreData;
  std::copy(bytes, bytes + size, data);
  return kStatusOk;
}

}  // namespace ml
