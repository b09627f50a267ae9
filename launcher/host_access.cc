/*
 * Decides whether the run may go on in this process. The host folder is probed for what the run
 * will write there; when it is writable the run continues here. Otherwise the whole run goes to
 * one elevated copy, whose exit status is returned, or a Failure is thrown whose headline begins
 * "The modules were not installed: ".
 */
#include "launcher/host_access.h"

#include "launcher/options.h"
#include "platform/error.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace ml {

namespace {

// Never returns, so no switch case below falls into the next, and the function needs no return
// after its last refusal.
[[noreturn]] void Refuse(const std::string& what, const std::string& details) {
  throw Failure("The modules were not installed: " + what, details);
}

}  // namespace

std::optional<int> SecureHostFolder(const std::string& hostFolder,
                                    FunctionRef<std::vector<std::string>()> replaced,
                                    Elevation& elevation, const ThisRun& run) {
  const FolderProbe probe = elevation.ProbeFolder(hostFolder, replaced);
  if (probe.access == FolderAccess::kWritable) return std::nullopt;
  // Made only for a refusal: a start that may write makes no text.
  const std::string folder = "the host folder " + Escaped(hostFolder);
  // Only kDenied goes on to the elevation steps: for a folder that is missing, or that failed for
  // another reason, higher rights would change nothing.
  switch (probe.access) {
    case FolderAccess::kWritable:  // returned above
    case FolderAccess::kDenied:
      break;
    case FolderAccess::kMissing:
      Refuse(folder +
                 " does not exist. Reinstall the host application, or correct the folder "
                 "it recorded (INSTALLDIR under HKEY_LOCAL_MACHINE\\SOFTWARE\\Lantrel), "
                 "then start this program again.",
             probe.details);
    case FolderAccess::kFailed:
      Refuse(folder +
                 " cannot be written, for the reason below. Once that is mended, start "
                 "this program again.",
             probe.details);
  }
  // An elevated copy that still cannot write, and a run nobody watches, skip the prompt and reach
  // the last refusal below, so at most one copy is ever asked for.
  if (!run.elevated && !run.silent && elevation.CanElevate()) {
    // Said before the prompt: the elevated copy would report the folder missing.
    if (const std::optional<std::string> drive = elevation.SessionOnlyDrive(hostFolder)) {
      Refuse(Concat({folder,
                     " lies on a drive that the copy of this program that administrator "
                     "rights start cannot see: ",
                     *drive,
                     ". Record the folder with a local "
                     "path or a network path (\\\\server\\share\\...) instead (INSTALLDIR "
                     "under HKEY_LOCAL_MACHINE\\SOFTWARE\\Lantrel), then start this program "
                     "again."}),
             Describe("ask for administrator rights to write into", hostFolder, *drive));
    }
    std::vector<std::string> elevatedArguments;
    for (const std::string& argument : run.arguments) {
      // Each argument keeps its place; only /LOG=FILE is rebuilt as /LOG= followed by
      // PathForElevated(FILE).
      const std::optional<std::string> log = LogFileOf(argument);
      elevatedArguments.push_back(log ? "/LOG=" + elevation.PathForElevated(*log) : argument);
    }
    elevatedArguments.push_back(kElevatedMarker);
    const std::string self = elevation.PathForElevated(run.program);
    // Any status the copy returns, nonzero included, becomes this run's result; no status means
    // the prompt was declined.
    if (const std::optional<int> status =
            elevation.RunElevated(self, elevatedArguments, FolderOf(self))) {
      return status;
    }
    Refuse(Concat({"administrator rights were declined, and they are needed to write into ", folder,
                   "."}),
           Describe("start", run.program, "the request for administrator rights was declined"));
  }
  Refuse(folder +
             " cannot be written with the rights this program has. Start it again as an "
             "administrator, or ask an administrator to install the modules.",
         probe.details);
}

}  // namespace ml
