// Fuzz target: any bytes as a registry file. Parsing either succeeds or fails with the
// parser's own error; a parsed registry then keeps the length contract of the Windows
// functions for the value the launcher reads.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "host/host_folder.h"
#include "platform/error.h"
#include "platform/platform.h"
#include "platform/posix/reg_file.h"

namespace {

[[noreturn]] void Broken(const char* promise) {
  std::fprintf(stderr, "broken promise: %s\n", promise);
  std::abort();
}

// Asks for the size, then reads with a buffer of exactly that size and one byte short.
void CheckLengthContract(ml::Registry& registry, ml::RegistryHandle key, const std::string& name) {
  std::uint32_t type = 0;
  std::uint32_t needed = 0;
  if (registry.QueryValue(key, name, &type, nullptr, &needed) != ml::kStatusOk) return;
  std::vector<std::uint8_t> data(needed);
  std::uint32_t length = needed;
  if (registry.QueryValue(key, name, &type, data.data(), &length) != ml::kStatusOk ||
      length != needed) {
    Broken("a buffer of the size asked for is enough and is filled");
  }
  if (needed == 0) return;
  length = needed - 1;
  if (registry.QueryValue(key, name, &type, data.data(), &length) != ml::kStatusMoreData ||
      length != needed) {
    Broken("a buffer one byte short answers 234 and the size needed");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  try {
    ml::RegFileRegistry registry = ml::RegFileRegistry::Parse(bytes, "fuzz.reg");
    static const std::unique_ptr<ml::Environment> environment = ml::SystemEnvironment();
    ml::ReadRegistryValue(registry, *environment, ml::kHkeyLocalMachine, "SOFTWARE\\Lantrel",
                          "INSTALLDIR");
    ml::RegistryHandle key = 0;
    if (registry.OpenKey(ml::kHkeyLocalMachine, "SOFTWARE\\Lantrel", &key) == ml::kStatusOk) {
      for (const char* name : {"INSTALLDIR", ""}) CheckLengthContract(registry, key, name);
      registry.CloseKey(key);
    }
  } catch (const ml::Failure& failure) {
    if (std::string(failure.what()).rfind("registry file 'fuzz.reg' line ", 0) != 0) {
      Broken("a parse failure names the file and line");
    }
  }
  return 0;
}
