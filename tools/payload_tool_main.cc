// payload-tool: builds, lists, checks, extracts and strips payload archives.
#include <sstream>

#include "platform/file.h"
#include "platform/program_main.h"
#include "platform/standard_streams.h"
#include "tools/payload_tool.h"

// The output is short; it is collected and written whole, so that a console gets it as
// text (see WriteStandardOutput) and no character is split between two writes.
int ProgramMain(const std::vector<std::string>& args) {
  std::ostringstream out;
  std::ostringstream err;
  const int status = ml::RunPayloadTool(args, out, err);
  ml::WriteStandardOutput(out.str());
  ml::WriteStandardError(err.str());
  return status;
}
