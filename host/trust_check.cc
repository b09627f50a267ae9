#include "host/trust_check.h"

#include "platform/error.h"
#include "platform/text.h"

namespace ml {

namespace {

// what: "Nothing was written into the host folder /x"; called: "the host folder /x".
void Require(TrustedPaths& held, const std::string& path, PathEnd end, const std::string& what,
             const std::string& called) {
  std::optional<Distrust> distrust;
  try {
    distrust = held.Hold(path, end);
  } catch (const Failure& failure) {
    throw Failure(Concat({what, ", because ", called,
                          " cannot be checked, for the reason below. "
                          "Once that is mended, start again."}),
                  failure.details());
  }
  if (!distrust) return;
  const std::string where = distrust->path == path
                                ? called
                                : Concat({Escaped(distrust->path), ", on the way to ", called});
  throw Failure(Concat({what, ", because another user of this computer could change ", where, ": ",
                        distrust->reason, ". To mend it: ", distrust->remedy,
                        " (or ask an administrator to), then start again."}),
                Describe("refuse to use", path, Concat({distrust->path, ": ", distrust->reason})));
}

}  // namespace

void RequireTrustedHostFolder(TrustedPaths& held, const std::string& folder) {
  Require(held, folder, PathEnd::kKeptFolder, "Nothing was written and no module was installed",
          "the host folder " + Escaped(folder));
}

void RequireTrustedInstaller(TrustedPaths& held, const std::string& installerPath) {
  Require(held, installerPath, PathEnd::kFile,
          Concat({"The module installer ", Escaped(installerPath), " was not started"}),
          "the installer " + Escaped(installerPath));
}

void RequireTrustedModulesFolder(TrustedPaths& held, const std::string& folder) {
  Require(held, folder, PathEnd::kFolder, "No module was installed",
          "the folder " + Escaped(folder));
}

}  // namespace ml
