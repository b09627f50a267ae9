// Whether this process may write into a folder, and the way to rights it lacks: on Windows
// a token that UAC has filtered can be raised by starting the program again through the
// shell's runas verb. Abstract because tests fake it: Wine runs every program as a full
// administrator and knows no ACLs, so only fakes can show the other cases.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/function_ref.h"

namespace ml {

enum class FolderAccess {
  kWritable,  // files could be made, written, renamed and removed there, as a run does
  kMissing,   // the folder, or one on its way, is not there
  kDenied,    // the system refused this process's rights
  kFailed,    // refused for another reason (a read-only disk, a full one)
};

struct FolderProbe {
  FolderAccess access;
  std::string details;  // "create a file in 'folder': reason" and the like when not kWritable
};

class Elevation {
 public:
  virtual ~Elevation() = default;

  // Proves what a run does in folder before it does it: a new file made, written, renamed
  // and removed again, each by its name as the extraction will; then, for each file that
  // replaced gives and that is there, whether this process may remove it, as replacing it
  // needs (a folder may let a user make files but not remove or rename them, and an existing
  // file may be another account's). replaced is asked only where that right is not the
  // folder's own (on Windows). Nothing is left behind.
  virtual FolderProbe ProbeFolder(const std::string& folder,
                                  FunctionRef<std::vector<std::string>()> replaced) = 0;

  // True when this process runs with a token that UAC has filtered and that the runas verb
  // can raise; false for a standard user, an elevated token, and where there is no UAC.
  virtual bool CanElevate() = 0;

  // path as the elevated copy can use it: full, and on a drive mapped to a network share in
  // its UNC form, since a drive mapping belongs to the logon session that made it and the
  // elevated copy runs in another one. Other paths come back full and otherwise as they are.
  virtual std::string PathForElevated(const std::string& path) = 0;

  // Why the elevated copy, which reads the host folder itself, would not find path: it lies
  // on a drive letter of this logon session alone (a SUBST letter, a mapped network drive),
  // which the elevated copy's session does not have. Nothing when every session sees it.
  virtual std::optional<std::string> SessionOnlyDrive(const std::string& path) = 0;

  // Starts program with arguments through the runas verb (the UAC prompt), in
  // workingFolder, waits for it to end and returns its exit status; nothing when the user
  // declined the prompt. Throws Failure when it cannot be started.
  virtual std::optional<int> RunElevated(const std::string& program,
                                         const std::vector<std::string>& arguments,
                                         const std::string& workingFolder) = 0;
};

std::unique_ptr<Elevation> SystemElevation();

}  // namespace ml
