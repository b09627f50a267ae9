/*
 * Runs the installer once for each module file found in this program's own folder and sums up the
 * runs as one outcome. The installer's path is joined to the host folder, and the files this
 * program carries are extracted there first whenever ProbeFile does not report 1 for that path. A
 * failed run does not stop the loop, and a message is shown only when no run took place.
 */
#include "launcher/form1.h"

#include <vector>

#include "extraction/extract_files.h"
#include "launcher/module1.h"
#include "platform/command_line.h"
#include "platform/paths.h"

namespace ml {

RunOutcome Form1::Load() {
  const std::string programFolder = WithTrailingSeparator(services_.identity.folder);
  const std::string installerPath = LantrelInstallerPath();
  const std::vector<std::string> modules = ListFilesBySuffix(programFolder, kModuleSuffixes);

  std::size_t runs = 0;
  bool anyFailed = false;
  for (const std::string& module : modules) {
    // An empty name ends the loop, so no later name is run; when the first name is empty, runs
    // stays 0 and the no-modules message follows.
    if (module.empty()) break;
    const std::string commandLine =
        QuoteProgram(installerPath) + " " + QuoteArgument(programFolder + module);
    // A nonzero status only marks the outcome: the remaining modules are still handed to the
    // installer. For example, with three modules of which one returns 2, all three run and
    // kInstallerFailed is returned.
    if (RunAndWait(services_.processes, commandLine) != 0) anyFailed = true;
    ++runs;
  }
  if (runs == 0) {
    services_.messages.Show(NoModulesText(programFolder), services_.identity.productName,
                            MessageStyle::kInformation);
    return RunOutcome::kNoModules;
  }
  return anyFailed ? RunOutcome::kInstallerFailed : RunOutcome::kAllSucceeded;
}

std::string Form1::GetLantrelPath() {
  return HostFolder(services_.registry, services_.environment);
}

std::string Form1::LantrelInstallerPath() {
  const std::string path = JoinPath(GetLantrelPath(), kInstallerName);
  if (ProbeFile(path) != 1) extractFiles(GetLantrelPath());
  return path;
}

void Form1::extractFiles(const std::string& destDir) {
  ExtractFiles(services_.identity.executablePath, destDir);
}

std::string Form1::NoModulesText(const std::string& programFolder) const {
  return "Unable to find modules to install in: \r\r" + programFolder + "\r\rPlease put " +
         services_.identity.baseName + " in the same folder as your modules.";
}

}  // namespace ml
