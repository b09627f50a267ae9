#include "launcher/host_access.h"

#include <algorithm>

#include "platform/error.h"

namespace ml {

namespace {

constexpr char kNotInstalled[] = "The modules were not installed: ";

}  // namespace

std::optional<int> SecureHostFolder(const std::string& hostFolder, Elevation& elevation,
                                    const std::string& program,
                                    const std::vector<std::string>& arguments, bool mayAsk) {
  const FolderProbe probe = elevation.ProbeFolder(hostFolder);
  switch (probe.access) {
    case FolderAccess::kWritable:
      return std::nullopt;
    case FolderAccess::kMissing:
      throw Failure(std::string(kNotInstalled) + "the host folder " + hostFolder +
                        " does not exist. Reinstall the host application, or correct the "
                        "folder it recorded (INSTALLDIR under HKEY_LOCAL_MACHINE\\SOFTWARE\\"
                        "Lantrel), then start this program again.",
                    probe.details);
    case FolderAccess::kDenied:
    case FolderAccess::kFailed:
      break;
  }
  const bool elevated =
      std::find(arguments.begin(), arguments.end(), kElevatedMarker) != arguments.end();
  if (probe.access == FolderAccess::kDenied && !elevated && mayAsk && elevation.CanElevate()) {
    std::vector<std::string> elevatedArguments = arguments;
    elevatedArguments.push_back(kElevatedMarker);
    if (const std::optional<int> status = elevation.RunElevated(program, elevatedArguments)) {
      return status;
    }
    throw Failure(std::string(kNotInstalled) +
                      "administrator rights were declined, and they are needed to write into "
                      "the host folder " + hostFolder + ".",
                  Describe("start", program, "the request for administrator rights was declined"));
  }
  if (probe.access == FolderAccess::kFailed) {
    throw Failure(std::string(kNotInstalled) + "the host folder " + hostFolder +
                      " cannot be written, for the reason below. Once that is mended, start "
                      "this program again.",
                  probe.details);
  }
  throw Failure(std::string(kNotInstalled) + "the host folder " + hostFolder +
                    " cannot be written with the rights this program has. Start it again as "
                    "an administrator, or ask an administrator to install the modules.",
                probe.details);
}

}  // namespace ml
