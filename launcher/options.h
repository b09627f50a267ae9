// The launcher's optional switches, for unattended runs. An argument that is no switch is
// kept aside for the log, never refused, since callers may pass arguments that mean nothing
// to the launcher.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace ml {

struct Options {
  bool silent = false;    // /S, --silent: no window or dialog of any kind
  bool log = false;       // /LOG[=FILE], --log[=FILE]
  std::string logPath{};  // FILE; empty with log: a dated file in the TEMP folder
  bool help = false;      // /?, -h, --help
  bool elevated = false;  // kElevatedMarker (launcher/host_access.h): the elevated copy
  std::vector<std::string> ignored{};  // every other argument, in order

  bool operator==(const Options&) const = default;
};

// Reads the arguments after the program's own name. The Windows forms (/S, /LOG, /LOG=FILE,
// /?, and the marker) are read without regard to letter case, the GNU forms (--silent,
// --log, --log=FILE, -h, --help) as written; both on every platform. FILE is taken as
// written. A later /LOG or /LOG=FILE replaces an earlier one.
Options ParseOptions(const std::vector<std::string>& args);

// FILE of "/LOG=FILE" (any letter case) or "--log=FILE"; nothing when arg is neither.
std::optional<std::string> LogFileOf(const std::string& arg);

// The usage text, naming the program as the user knows it.
std::string UsageText(const std::string& programName);

}  // namespace ml
