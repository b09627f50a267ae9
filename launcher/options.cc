/*
 * Turns the launcher's arguments into Options one at a time, and builds the usage text.
 * ParseOptions tries the bare switches first and only then asks LogFileOf for the FILE forms, so a
 * bare /LOG never counts as an empty FILE. Whatever matches nothing lands in ignored.
 */
#include "launcher/options.h"

#include <string_view>

#include "launcher/host_access.h"
#include "platform/text.h"

namespace ml {

std::optional<std::string> LogFileOf(const std::string& arg) {
  for (const std::string_view prefix : {std::string_view("/LOG="), std::string_view("--log=")}) {
    // An argument shorter than the prefix cannot match it, and skipping it keeps the view below
    // inside the string.
    if (arg.size() < prefix.size()) continue;
    const std::string_view head(arg.data(), prefix.size());
    // Only the Windows form, starting with '/', ignores letter case, so "--LOG=x" is no switch and
    // ends up in ignored.
    if (prefix[0] == '/' ? SameIgnoringAsciiCase(head, prefix) : head == prefix) {
      // FILE may be empty: "/LOG=" leaves logPath empty, which ProgramMain treats like a bare /LOG
      // and answers with the dated default file.
      return arg.substr(prefix.size());
    }
  }
  return std::nullopt;
}

Options ParseOptions(const std::vector<std::string>& args) {
  Options options;
  for (const std::string& arg : args) {
    if (SameIgnoringAsciiCase(arg, "/S") || arg == "--silent") {
      options.silent = true;
    } else if (SameIgnoringAsciiCase(arg, "/LOG") || arg == "--log") {
      options.log = true;
      // Clearing lets the last log switch decide: "/LOG=a.txt /LOG" ends with the dated default
      // file, not a.txt.
      options.logPath.clear();
    } else if (const std::optional<std::string> file = LogFileOf(arg)) {
      options.log = true;
      options.logPath = *file;
    } else if (arg == "/?" || arg == "-h" || arg == "--help") {
      options.help = true;
    } else if (SameIgnoringAsciiCase(arg, kElevatedMarker)) {
      options.elevated = true;
    } else {
      options.ignored.push_back(arg);
    }
  }
  return options;
}

std::string UsageText(const std::string& programName) {
  return Concat(
      {"Usage: ", programName,
       " [/S] [/LOG[=FILE]] [/?]\n"
       "\n"
       "Installs every module file in the launcher's own folder into the host application.\n"
       "\n"
       "/S, --silent        no window or dialog of any kind: messages go to standard error "
       "alone,\n"
       "                    and the exit status tells the outcome\n"
       "/LOG=FILE, --log=FILE\n"
       "                    append a log of the run to FILE (UTF-8)\n"
       "/LOG, --log         append it to a new file named after the date and a random part\n"
       "                    in the TEMP folder\n"
       "/?, -h, --help      show this text\n"
       "\n"
       "Exit status: 0 every module installed; 1 the installer failed for at least one\n"
       "module; 2 no module file found; 3 the run stopped with an error; 4 cancelled.\n"});
}

}  // namespace ml
