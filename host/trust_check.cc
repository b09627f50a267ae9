#include "host/trust_check.h"

#include "platform/error.h"
#include "platform/function_ref.h"
#include "platform/text.h"

namespace ml {

namespace {

// What the failure says: what: "Nothing was written and no module was installed"; called: "the
// host folder /x". Made only on a failure: a run that passes makes no text.
struct Words {
  std::string what;
  std::string called;
};

void Require(TrustedPaths& held, const std::string& path, PathEnd end, FunctionRef<Words()> words) {
  std::optional<Distrust> distrust;
  try {
    distrust = held.Hold(path, end);
  } catch (const Failure& failure) {
    const Words said = words();
    throw Failure(Concat({said.what, ", because ", said.called,
                          " cannot be checked, for the reason below. "
                          "Once that is mended, start again."}),
                  failure.details());
  }
  if (!distrust) return;
  const Words said = words();
  const std::string where =
      distrust->path == path ? said.called
                             : Concat({Escaped(distrust->path), ", on the way to ", said.called});
  throw Failure(Concat({said.what, ", because another user of this computer could change ", where,
                        ": ", distrust->reason, ". To mend it: ", distrust->remedy,
                        " (or ask an administrator to), then start again."}),
                Describe("refuse to use", path, Concat({distrust->path, ": ", distrust->reason})));
}

}  // namespace

void RequireTrustedHostFolder(TrustedPaths& held, const std::string& folder) {
  Require(held, folder, PathEnd::kKeptFolder, [&] {
    return Words{"Nothing was written and no module was installed",
                 "the host folder " + Escaped(folder)};
  });
}

void RequireTrustedInstaller(TrustedPaths& held, const std::string& installerPath) {
  Require(held, installerPath, PathEnd::kFile, [&] {
    return Words{Concat({"The module installer ", Escaped(installerPath), " was not started"}),
                 "the installer " + Escaped(installerPath)};
  });
}

void RequireTrustedModulesFolder(TrustedPaths& held, const std::string& folder) {
  Require(held, folder, PathEnd::kFolder, [&] {
    return Words{"No module was installed", "the folder " + Escaped(folder)};
  });
}

}  // namespace ml
