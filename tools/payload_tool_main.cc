// payload-tool: builds, lists, checks, extracts and strips payload archives.
#include <iostream>

#include "platform/main.h"
#include "tools/payload_tool.h"

int ProgramMain(const std::vector<std::string>& args) {
  return ml::RunPayloadTool(args, std::cout, std::cerr);
}
