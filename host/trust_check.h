// The guard before anything is run or written where other users might reach: the installer
// and the Modules folder must be such that only this user and the system could have put
// them there or changed them.
#pragma once

#include <string>

namespace ml {

// Throws Failure, in plain words naming the installer and why, when another account could
// have planted or changed the installer at installerPath (or it cannot be examined).
void RequireTrustedInstaller(const std::string& installerPath);

// The same for the Modules folder that the installer copies modules into.
void RequireTrustedModulesFolder(const std::string& folder);

}  // namespace ml
