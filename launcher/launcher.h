// The launcher's run: find the host folder and the installer, list the modules beside the
// program and hand each one to the installer, one run after the other.
#pragma once

#include <string>
#include <vector>

#include "platform/elevation.h"
#include "platform/platform.h"

namespace ml {

// The adapters one run uses; main() owns them.
struct LauncherServices {
  Registry& registry;
  Environment& environment;
  ProcessRunner& processes;
  MessageDialog& messages;
  Elevation& elevation;
  SelfIdentity identity;
  std::vector<std::string> arguments;  // after the program's own name, for an elevated copy
};

enum class RunOutcome : int {
  kAllSucceeded = 0,    // every module was handed over and each run ended with 0
  kInstallerFailed = 1, // at least one installer run ended with a non-zero code
  kNoModules = 2,       // nothing to install; the user was told where we looked
};

// Exit status of a run that ended with the error report.
inline constexpr int kErrorReportStatus = 3;

class Launcher {
 public:
  explicit Launcher(LauncherServices services) : services_(services) {}

  // The whole run. Failures propagate as exceptions for main() to report.
  RunOutcome Run();

  // The installer's path in hostFolder, after writing the carried payload there when the
  // installer is missing or empty.
  std::string ProvideInstaller(const std::string& hostFolder);

  // The text of the no-modules message for a program folder.
  std::string NoModulesText(const std::string& programFolder) const;

 private:
  LauncherServices services_;
};

}  // namespace ml
