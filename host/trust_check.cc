#include "host/trust_check.h"

#include "platform/error.h"
#include "platform/trust.h"

namespace ml {

void RequireTrustedInstaller(const std::string& installerPath) {
  const std::string reason = UntrustedFileReason(installerPath);
  if (reason.empty()) return;
  throw Failure("The module installer " + installerPath +
                    " was not started, because another user of this computer could have put "
                    "it there or changed it. Remove it, or ask an administrator to check the "
                    "folder, then start again.",
                Describe("refuse to run", installerPath, reason));
}

void RequireTrustedModulesFolder(const std::string& folder) {
  const std::string reason = UntrustedFolderReason(folder);
  if (reason.empty()) return;
  throw Failure("No module was installed, because another user of this computer could have "
                    "made or changed the folder " + folder +
                    ". Remove it, or ask an administrator to check it, then start again.",
                Describe("refuse to write into", folder, reason));
}

}  // namespace ml
