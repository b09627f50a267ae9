// Fuzz target: any bytes as a registry file. Parsing either succeeds or fails with the
// parser's own error; the launcher's reading of a parsed text value is its bytes up to the
// first NUL.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "host/host_folder.h"
#include "platform/error.h"
#include "platform/platform.h"
#include "platform/posix/reg_file.h"

namespace {

[[noreturn]] void Broken(const char* promise) {
  std::fprintf(stderr, "broken promise: %s\n", promise);
  std::abort();
}

// Text is the stored bytes up to the first NUL, whatever the file held.
void CheckTextRule(ml::Registry& registry, ml::Environment& environment, const std::string& name) {
  const std::optional<ml::RegistryValue> value =
      registry.Read(ml::kHkeyLocalMachine, "SOFTWARE\\Lantrel", name);
  if (!value || value->type != ml::kRegSz) return;
  if (ml::ReadRegistryValue(registry, environment, ml::kHkeyLocalMachine, "SOFTWARE\\Lantrel",
                            name) != value->bytes.substr(0, value->bytes.find('\0'))) {
    Broken("text is read up to its first NUL");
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
    for (const char* name : {"INSTALLDIR", ""}) CheckTextRule(registry, *environment, name);
  } catch (const ml::Failure& failure) {
    if (std::string(failure.what()).rfind("registry file 'fuzz.reg' line ", 0) != 0) {
      Broken("a parse failure names the file and line");
    }
  }
  return 0;
}
