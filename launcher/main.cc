// The launcher program: one run, a failure turned into the error report.
#include <exception>
#include <memory>

#include "launcher/launcher.h"
#include "platform/elevation.h"
#include "platform/main.h"
#include "platform/platform.h"

int ProgramMain(const std::vector<std::string>& args) {
  using namespace ml;
  std::unique_ptr<MessageDialog> messages = SystemMessageDialog();
  std::string title = ML_PRODUCT_NAME;
  try {
    SelfIdentity identity = CurrentIdentity();
    title = identity.productName;
    std::unique_ptr<Registry> registry = OpenSystemRegistry();
    std::unique_ptr<Environment> environment = SystemEnvironment();
    std::unique_ptr<ProcessRunner> processes = SystemProcessRunner();
    std::unique_ptr<Elevation> elevation = SystemElevation();
    Launcher launcher({*registry, *environment, *processes, *messages, *elevation, identity,
                       std::vector<std::string>(args.begin() + (args.empty() ? 0 : 1), args.end())});
    return static_cast<int>(launcher.Run());
  } catch (const std::exception& e) {
    messages->Show(e.what(), title, MessageStyle::kError);
    return kErrorReportStatus;
  }
}
