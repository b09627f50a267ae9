// The reference module installer: copies one module file into the host folder's Modules
// folder, replacing an older copy in one step.
#include <exception>
#include <memory>
#include <optional>

#include "extraction/atomic_file.h"
#include "host/host_folder.h"
#include "host/names.h"
#include "host/trust_check.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/paths.h"
#include "platform/platform.h"
#include "platform/program_main.h"
#include "platform/standard_streams.h"
#include "platform/text.h"
#include "platform/trust.h"

namespace {

constexpr char kUsage[] =
    "Usage: ModuleInstall MODULE-FILE\n"
    "Installs one module file into the host application's folder: copies it into the\n"
    "Modules folder of the folder named by INSTALLDIR under HKLM\\SOFTWARE\\Lantrel, or of\n"
    "the TEMP folder when the registry names none. Exits 0 when installed, 1 otherwise.\n";

void Install(const std::string& modulePath) {
  using namespace ml;
  ml::InputFile module(modulePath);
  std::unique_ptr<Registry> registry = OpenSystemRegistry();
  std::unique_ptr<Environment> environment = SystemEnvironment();
  const std::string hostFolder = HostFolder(*registry, *environment);
  const std::string modulesFolder = JoinPath(hostFolder, "Modules");
  // Held until the copy is in place: nothing on the way can be changed by another user, and
  // each folder is used as the folder that was checked, never looked up by its name again.
  TrustedPaths held;
  RequireTrustedHostFolder(held, hostFolder);
  DestinationFolder host(held.HeldFolder(hostFolder), hostFolder);
  host.ProvideFolder("Modules");
  RequireTrustedModulesFolder(held, modulesFolder);
  DestinationFolder modules(held.HeldFolder(modulesFolder), modulesFolder);
  const std::string name = FileName(modulePath);
  // An older copy another user could change is not this run's to replace, nor to lend the
  // copy its owner and mode: refused before anything is written or narrowed. A link there is
  // replaced by the rename itself and lends nothing. The handle judged is let go at once:
  // Windows renames nothing over a file that is still open.
  if (const FoundName older = modules.Find(name); older.kind() == FileKind::kRegular) {
    if (const std::optional<Distrust> distrust = JudgeFound(older)) {
      throw Failure(
          Concat({"The module was not installed, because another user of this computer could "
                  "change its older copy ",
                  Escaped(older.path()), ": ", distrust->reason, ". To mend it: ", distrust->remedy,
                  " (or ask an administrator to), then install it again."}),
          Describe("refuse to replace", older.path(), distrust->reason));
    }
  }
  AtomicFile copy(modules, name);
  copy.out().CopyFrom(module, 0, module.Size());
  // The copy takes the older copy's permissions (or, new, the default ones), but none the
  // module itself lacks. A failure after this leaves the older copy so limited, never wider.
  modules.LimitPermissions(copy.temporary(), module);
  modules.LimitPermissions(name, module);
  copy.Commit();
}

}  // namespace

int ProgramMain(const std::vector<std::string>& args) {
  // Started by a silent launcher, or where nobody can see a window: no message box.
  const bool silent = ml::SystemEnvironment()->Variable(ml::kSilentVariable) == "1" ||
                      !ml::SystemDesktop()->Visible();
  std::unique_ptr<ml::MessageDialog> messages =
      ml::SystemMessageDialog(silent ? ml::Presentation::kTextOnly : ml::Presentation::kWindows);
  if (args.size() == 2 && (args[1] == "--help" || args[1] == "-h")) {
    // On Windows a GUI program started from a console has no standard output.
    if (!ml::WriteStandardOutput(kUsage)) {
      messages->Show(kUsage, "ModuleInstall", ml::MessageStyle::kInformation);
    }
    return 0;
  }
  try {
    if (args.size() != 2) throw ml::Failure("expected one module file\n" + std::string(kUsage));
    Install(args[1]);
    return 0;
  } catch (const std::exception& e) {
    messages->Show(e.what(), "ModuleInstall", ml::MessageStyle::kError);
    return 1;
  }
}
