// Whether anyone but this user and the system could change what lies on the way to a file
// or folder: every folder from the root of the file system down, every link on the way, and
// the file or folder itself. What was found trusted is held until it is let go, so that the
// thing used is the thing checked.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/file.h"

namespace ml {

// Why the path cannot be trusted, in words a user can act on.
struct Distrust {
  std::string path;        // the folder, link or file at fault: "/srv/att"
  std::string reason;      // who could change it: "it belongs to user 1001 (mallory)"
  std::string remedy;      // what to do: "chmod g-w '/srv'"
  std::string owner = {};  // whose it is, as a person reads it; JudgeFound tells it
};

// What the end of a checked path must be: a folder; a folder this program keeps from being
// empty while it writes there (the host folder, which holds the installer or the lock file
// from the start of a run's writing); a file. On Windows, adding to a folder that may be
// empty is no harmless right: it lets a junction be put in its place.
enum class PathEnd { kFolder, kKeptFolder, kFile };

// The paths found trusted, held from the check until this is destroyed. On Windows each
// folder of a path and the file at its end stay open so that none of them can be renamed or
// removed (and the file not written) by anyone; on POSIX the rule itself keeps a trusted path
// as it is, since only this user and root could change it.
class TrustedPaths {
 public:
  TrustedPaths() = default;
  ~TrustedPaths();
  TrustedPaths(const TrustedPaths&) = delete;
  TrustedPaths& operator=(const TrustedPaths&) = delete;

  // Checks path (absolute) from the root down. On POSIX every folder on the way is owned by
  // root or this user and may be written by nobody else, by its mode bits or its access list
  // (its group counts as somebody else unless it is the owner's private group), or is sticky;
  // every link on the way is judged itself and by where it leads; the file at the end is owned
  // by root or this user and writable by no other, and where others may add names to its
  // folder it is this user's own with no other name. On Windows no account but the user, SYSTEM,
  // Administrators and TrustedInstaller owns any of them or may delete, rename or change the access
  // list of one. Holds the path when it passes; says why not otherwise. Throws Failure naming a
  // folder or file that cannot be examined (also one that is not there: a file that is not
  // there yet could still be planted), or one that is not what end asks for.
  std::optional<Distrust> Hold(const std::string& path, PathEnd end);

  // Hold(found.path(), PathEnd::kFile) for a file a DestinationFolder found. On POSIX a
  // regular file straight in a folder this holds is judged through the descriptor it was
  // found by rather than looked up again; anything else, and every file on Windows, as Hold
  // judges its path.
  std::optional<Distrust> HoldFound(const FoundName& found);

  // The folder at the end of a path that Hold passed as a folder (either kind), opened by the
  // walk (on POSIX the descriptor it judged, on Windows the handle it holds): what the run
  // makes there goes into this folder, never into whatever has its name later (see
  // DestinationFolder).
  // Throws Failure when path was not held as a folder.
  NativeFile HeldFolder(const std::string& path) const {
    for (const auto& [held, folder] : folders_) {
      if (held == path) return folder;
    }
    throw Failure(Describe("use", path, "it was not checked as a folder"));
  }

 private:
  std::vector<NativeFile> held_;
  std::vector<std::pair<std::string, NativeFile>> folders_;  // by the path Hold was given
};

// Whether anyone but this user and the system could change what was found (a folder or a file
// below a folder already judged), by the rule Hold applies to each folder of a path and to the
// file at its end; nothing when nobody could. A link is judged by its owner.
std::optional<Distrust> JudgeFound(const FoundName& found);

}  // namespace ml
