// The launcher's run: find the host folder and the installer, list the modules beside the
// program and hand each one to the installer, one run after the other.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "launcher/options.h"
#include "launcher/run_log.h"
#include "platform/elevation.h"
#include "platform/file.h"
#include "platform/platform.h"
#include "platform/trust.h"

namespace ml {

// The installer in the host folder: its path, and the file found there when it was there
// already (nothing when this run wrote it).
struct ProvidedInstaller {
  std::string path;
  std::optional<FoundName> found;
};

// The adapters one run uses; main() owns them.
struct LauncherServices {
  Registry& registry;
  Environment& environment;
  ProcessRunner& processes;
  MessageDialog& messages;
  Elevation& elevation;
  Desktop& desktop;
  RunLog& log;
  SelfIdentity identity;
  std::vector<std::string> arguments;  // after the program's own name, for an elevated copy
  // Nobody is at the screen: no prompt, no progress display, and the installers are told so.
  bool silent = false;
  // This is the elevated copy, which never asks for rights again.
  bool elevated = false;
  // How long the run waits for another launcher that writes into the host folder.
  std::chrono::milliseconds lockPatience = std::chrono::minutes(5);
};

enum class RunOutcome : int {
  kAllSucceeded = 0,     // every module was handed over and each run ended with 0
  kInstallerFailed = 1,  // at least one installer run ended with a non-zero code
  kNoModules = 2,        // nothing to install; the user was told where we looked
  kCancelled = 4,        // the user stopped the run before every module was handed over
};

// Exit status of a run that ended with the error report.
inline constexpr int kErrorReportStatus = 3;

// A run over more modules than this shows its progress.
inline constexpr std::size_t kModulesWithoutProgress = 3;

// Why the run shows no window at all, for the log; nothing when someone can answer one.
std::optional<std::string> SilentReason(const Options& options, Desktop& desktop);

// The outcome's exit status and what it means, as the log says it.
std::string OutcomeText(RunOutcome outcome);

// The error report's text for a failure that reaches main(): its own plain words, or the
// general ones, before its details.
std::string ErrorReportText(const std::exception& error, const std::string& productName);

class Launcher {
 public:
  explicit Launcher(LauncherServices services) : services_(services) {}

  // The whole run. Failures propagate as exceptions for main() to report.
  RunOutcome Run();

  // The installer in host, after writing the carried payload there when the installer is
  // missing or empty. host is the folder whose whole path has been checked (Run).
  ProvidedInstaller ProvideInstaller(DestinationFolder& host);

  // The text of the no-modules message for a program folder.
  std::string NoModulesText(const std::string& programFolder) const;

  // The headline when the installer at installerPath cannot be started for module: what to
  // do about problem.
  std::string StartFailureText(StartProblem problem, const std::string& module,
                               const std::string& installerPath) const;

  // The headline for a failure whose cause the system told, from writing the installer into
  // host or from starting it there.
  std::string CauseText(Cause cause, DestinationFolder& host) const;

  // The message for modules whose installer failed: each name with its exit code.
  std::string FailedModulesText(const std::vector<std::pair<std::string, std::int32_t>>& failed,
                                std::size_t count, const std::string& installerPath) const;

 private:
  // Logs the message, then shows it.
  void Tell(const std::string& text, MessageStyle style);
  // The program's file name as the user sees it, escaped for a message.
  std::string ProgramFileName() const;

  LauncherServices services_;
  // What was checked, held from its check to the end of the run.
  TrustedPaths held_;
};

}  // namespace ml
