// Whether anyone but this user and the system could have planted or changed a file before
// it is run, or a folder before files are written into it.
#pragma once

#include <string>

namespace ml {

// Why an account other than this user and the system (root; on Windows the Administrators
// group, SYSTEM and TrustedInstaller) could have put the file at path there or changed it,
// through the file itself or through its folder: "owned by user 1001 (mallory)". The empty
// string when none could. Throws Failure naming the path when it cannot be examined (also
// when nothing is there: a file that is not there yet could still be planted).
std::string UntrustedFileReason(const std::string& path);

// The same for a folder that files are written into, judged with its own folder.
std::string UntrustedFolderReason(const std::string& folder);

}  // namespace ml
