/*
 * Turns a trust check on a path into a user-facing Failure. Require calls hold and stays silent
 * when it returns no Distrust. It throws "cannot be checked" when hold throws, and "another user
 * could change" when hold returns a Distrust. Each public function differs only in how the path is
 * held (PathEnd kind or a found name) and in its words.
 */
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

// hold: what holds path, saying why it cannot be trusted.
void Require(const std::string& path, FunctionRef<std::optional<Distrust>()> hold,
             FunctionRef<Words()> words) {
  std::optional<Distrust> distrust;
  try {
    // A Failure from hold is rethrown with its details kept and its message replaced by one that
    // asks the user to mend the cause and start again.
    distrust = hold();
  } catch (const Failure& failure) {
    const Words said = words();
    throw Failure(Concat({said.what, ", because ", said.called,
                          " cannot be checked, for the reason below. "
                          "Once that is mended, start again."}),
                  failure.details());
  }
  if (!distrust) return;
  const Words said = words();
  // For example, a distrusted "/x" while checking "/x/ModuleInstall.exe" reads as the escaped
  // "/x", then ", on the way to the installer" and the escaped full path.
  const std::string where =
      distrust->path == path ? said.called
                             : Concat({Escaped(distrust->path), ", on the way to ", said.called});
  throw Failure(Concat({said.what, ", because another user of this computer could change ", where,
                        ": ", distrust->reason, ". To mend it: ", distrust->remedy,
                        " (or ask an administrator to), then start again."}),
                Describe("refuse to use", path, Concat({distrust->path, ": ", distrust->reason})));
}

// Both installer overloads share these words, so a held path and a found name give the same
// message.
Words InstallerWords(const std::string& installerPath) {
  return Words{Concat({"The module installer ", Escaped(installerPath), " was not started"}),
               "the installer " + Escaped(installerPath)};
}

}  // namespace

void RequireTrustedHostFolder(TrustedPaths& held, const std::string& folder) {
  Require(
      folder, [&] { return held.Hold(folder, PathEnd::kKeptFolder); },
      [&] {
        return Words{"Nothing was written and no module was installed",
                     "the host folder " + Escaped(folder)};
      });
}

void RequireTrustedInstaller(TrustedPaths& held, const std::string& installerPath) {
  Require(
      installerPath, [&] { return held.Hold(installerPath, PathEnd::kFile); },
      [&] { return InstallerWords(installerPath); });
}

void RequireTrustedInstaller(TrustedPaths& held, FoundName installer) {
  const std::string& path = installer.path();
  // The path from the found name serves both for the words and for telling whether the distrust is
  // at the installer itself.
  Require(
      path, [&] { return held.HoldFound(installer); }, [&] { return InstallerWords(path); });
}

void RequireTrustedModulesFolder(TrustedPaths& held, const std::string& folder) {
  Require(
      folder, [&] { return held.Hold(folder, PathEnd::kFolder); },
      [&] {
        return Words{"No module was installed", "the folder " + Escaped(folder)};
      });
}

}  // namespace ml
