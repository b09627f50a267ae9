// payload-tool, the distributor's command for payload archives: add, list, check, extract
// and strip. The program's main hands it the arguments and the standard streams.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace ml {

// Runs one command line (args[0] is the program name); the exit status: 0 on success, 1 when
// a file is damaged, missing or cannot be written, 2 on a usage error.
int RunPayloadTool(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace ml
