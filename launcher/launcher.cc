#include "launcher/launcher.h"

#include <optional>
#include <vector>

#include "extraction/extract_files.h"
#include "launcher/host_access.h"
#include "launcher/host_folder.h"
#include "launcher/module_list.h"
#include "launcher/trust_check.h"
#include "platform/command_line.h"
#include "platform/paths.h"

namespace ml {

RunOutcome Launcher::Run() {
  const std::string programFolder = WithTrailingSeparator(services_.identity.folder);
  const std::string hostFolder = HostFolder(services_.registry, services_.environment);
  // An elevated copy has run the whole run; its status is this run's. The prompt may be
  // shown until unattended runs exist.
  if (const std::optional<int> status =
          SecureHostFolder(hostFolder, services_.elevation, services_.identity.executablePath,
                           services_.arguments, true)) {
    return static_cast<RunOutcome>(*status);
  }
  const std::string installerPath = ProvideInstaller(hostFolder);
  const std::vector<std::string> modules = ListFilesBySuffix(programFolder, kModuleSuffixes);

  if (modules.empty()) {
    services_.messages.Show(NoModulesText(programFolder), services_.identity.productName,
                            MessageStyle::kInformation);
    return RunOutcome::kNoModules;
  }
  RequireTrustedInstaller(installerPath);
  bool anyFailed = false;
  for (const std::string& module : modules) {
    const std::string commandLine =
        QuoteProgram(installerPath) + " " + QuoteArgument(programFolder + module);
    if (services_.processes.RunAndWait(commandLine) != 0) anyFailed = true;
  }
  return anyFailed ? RunOutcome::kInstallerFailed : RunOutcome::kAllSucceeded;
}

std::string Launcher::ProvideInstaller(const std::string& hostFolder) {
  const std::string path = JoinPath(hostFolder, kInstallerName);
  if (ProbeFile(path) != 1) ExtractFiles(services_.identity.executablePath, hostFolder);
  return path;
}

std::string Launcher::NoModulesText(const std::string& programFolder) const {
  return "Unable to find modules to install in: \r\r" + programFolder + "\r\rPlease put " +
         services_.identity.baseName + " in the same folder as your modules.";
}

}  // namespace ml
