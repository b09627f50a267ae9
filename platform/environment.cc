#include "platform/platform.h"
#include "platform/text.h"

namespace ml {

std::string ThirtyTwoBitVariable(Environment& environment, const std::string& name) {
  // Environment names are compared without regard to letter case on Windows.
  for (const char* folder : {"ProgramFiles", "CommonProgramFiles"}) {
    if (!SameIgnoringAsciiCase(name, folder)) continue;
    const std::string x86 = environment.Variable(std::string(folder) + "(x86)");
    if (!x86.empty()) return x86;
  }
  return environment.Variable(name);
}

}  // namespace ml
