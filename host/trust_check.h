// The guard before anything is written or run where other users might reach: the whole
// path to the host folder, to the installer and to the Modules folder must be such that only
// this user and the system could have put them there or changed them. What passes is held
// (see TrustedPaths) until the run ends.
#pragma once

#include <string>

#include "platform/trust.h"

namespace ml {

// Each throws Failure, in plain words naming the folder, link or file at fault, who could
// change it and what to do, when another account could have changed what lies on the path
// (or it cannot be examined); otherwise held holds the path.
void RequireTrustedHostFolder(TrustedPaths& held, const std::string& folder);
void RequireTrustedInstaller(TrustedPaths& held, const std::string& installerPath);
// The same for the installer as a DestinationFolder found it, judged through what was found
// where the platform can (TrustedPaths::HoldFound) and let go when this returns.
void RequireTrustedInstaller(TrustedPaths& held, FoundName installer);
void RequireTrustedModulesFolder(TrustedPaths& held, const std::string& folder);

}  // namespace ml
