// The Windows trust decision, kept apart from the system calls that gather its facts so that
// tests can judge owners and access lists Wine cannot give a file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/function_ref.h"
#include "platform/trust.h"

namespace ml::win32 {

// An access-allowed entry of an object's access list.
struct AllowedAccess {
  std::string sid;        // "S-1-1-0"
  std::string account{};  // "\\Everyone", "BUILTIN\\Users"; empty when it has no name
  std::uint32_t mask = 0;
  bool inheritOnly = false;  // applies to objects made inside a folder, not to the folder
  bool passedOn = false;     // passed on to folders or files made inside
};

struct ObjectSecurity {
  std::string ownerSid;
  std::string ownerAccount{};
  bool noAccessList = false;  // a NULL DACL: every account may do anything
  std::vector<AllowedAccess> allowed{};
};

// What one name on a walked path is.
enum class StepKind { kFolder, kFile, kLink };

// Accounts trusted besides the user: the Administrators group, SYSTEM and TrustedInstaller.
bool IsSystemAccount(const std::string& sid);

// Why an account other than the user (userSid) and the system could change the object at
// path, said as Distrust: its owner (who may always change its access list) or an allowed
// entry granting a right that renames or removes it or changes its access list or owner (a
// folder: also one that removes or renames what it holds; a file or a link: also one that
// changes its content or its attributes, which set a reparse point). The right to add files
// or folders is harmless where the folder holds something (as a file another account adds is
// its own and fails the owner check), not where it mayBeEmpty: a reparse point can be set on
// an empty folder by whoever may add to it or change its attributes. Deny entries are not
// weighed, so a grant they would cut back still counts. Nothing when none could.
std::optional<Distrust> JudgeObject(const std::string& path, StepKind kind,
                                    const ObjectSecurity& security, const std::string& userSid,
                                    bool mayBeEmpty);

// What the walk learns of one name of a path, opened (and held) without following a link.
struct PathObject {
  StepKind kind = StepKind::kFolder;
  ObjectSecurity security;
  std::optional<std::string> leadsTo;  // a link: the full path where it leads
};

// Opens the object at a full path; folderWanted when the walk goes on below it (or ends at a
// folder). Throws Failure naming it.
using OpenObject = FunctionRef<PathObject(const std::string& path, bool folderWanted)>;

// The walk from the root of fullPath ("C:\", "\\server\share\") down to its end, each name
// opened by open and judged (JudgeObject) before the next is opened; a link is walked again
// from the root of where it leads. Throws Failure when a name is not what the walk needs
// there (a folder on the way, what end asks for at the end) or links loop.
std::optional<Distrust> WalkPath(const std::string& fullPath, PathEnd end,
                                 const std::string& userSid, OpenObject open);

// The owner and allowed entries of the file or folder at path, or of the one open as file
// (with READ_CONTROL; path names it in a failure). Throws Failure naming it.
ObjectSecurity ReadObjectSecurity(const std::string& path);
ObjectSecurity ReadObjectSecurity(NativeFile file, const std::string& path);

// The access list of a folder this program makes inside a folder with the given security:
// the user, SYSTEM and Administrators with every right; every other account the parent
// passes its rights on to with reading and running only, so that nobody else may add to the
// folder or set a reparse point on it. All of them passed on to what is made inside.
std::vector<AllowedAccess> OwnFolderAccess(const ObjectSecurity& parent,
                                           const std::string& userSid);

// CreateDirectoryW for a folder of this program's: made with OwnFolderAccess of the folder it
// is made in as its protected access list (SECURITY_ATTRIBUTES), so it is never, even for a
// moment, open to what that folder would pass on. Returns what CreateDirectoryW returns, with
// the reason in GetLastError, also when the folder it is made in cannot be read.
bool CreateOwnFolder(const std::string& path);

// The SID of the user this process runs as.
std::string CurrentUserSid();

}  // namespace ml::win32
