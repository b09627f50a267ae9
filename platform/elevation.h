// Whether this process may write into a folder, and the way to rights it lacks: on Windows
// a token that UAC has filtered can be raised by starting the program again through the
// shell's runas verb. Abstract because tests fake it: Wine runs every program as a full
// administrator and knows no ACLs, so only fakes can show the other cases.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ml {

enum class FolderAccess {
  kWritable,  // a new file could be made there
  kMissing,   // the folder, or one on its way, is not there
  kDenied,    // the system refused this process's rights
  kFailed,    // refused for another reason (a read-only disk, a full one)
};

struct FolderProbe {
  FolderAccess access;
  std::string details;  // "create a file in 'folder': reason" when not kWritable
};

class Elevation {
 public:
  virtual ~Elevation() = default;

  // Makes a new file in folder and removes it again at once.
  virtual FolderProbe ProbeFolder(const std::string& folder) = 0;

  // True when this process runs with a token that UAC has filtered and that the runas verb
  // can raise; false for a standard user, an elevated token, and where there is no UAC.
  virtual bool CanElevate() = 0;

  // Starts program with arguments through the runas verb (the UAC prompt), waits for it to
  // end and returns its exit status; nothing when the user declined the prompt. Throws
  // Failure when it cannot be started.
  virtual std::optional<int> RunElevated(const std::string& program,
                                         const std::vector<std::string>& arguments) = 0;
};

std::unique_ptr<Elevation> SystemElevation();

}  // namespace ml
