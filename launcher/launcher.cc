#include "launcher/launcher.h"

#include <memory>
#include <optional>
#include <vector>

#include "extraction/extract_files.h"
#include "extraction/staged_files.h"
#include "host/host_folder.h"
#include "host/trust_check.h"
#include "launcher/host_access.h"
#include "launcher/module_list.h"
#include "platform/command_line.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/file_system.h"
#include "platform/folder_lock.h"
#include "platform/paths.h"
#include "platform/stop_request.h"
#include "platform/text.h"

namespace ml {

namespace {

// The summary names this many failed modules; the log names them all.
constexpr std::size_t kModulesNamedInSummary = 10;

std::string Quoted(const std::string& path) { return Concat({"'", path, "'"}); }

std::string WaitingHolder(const LockHolder& holder) {
  return Concat({"process ", std::to_string(holder.process),
                 (holder.program.empty() ? "" : Concat({" (", Escaped(holder.program), ")"}))});
}

// As a person at a terminal knows it from package tools.
std::string WaitingText(const std::optional<LockHolder>& holder) {
  return holder ? "Waiting for the lock held by " + WaitingHolder(*holder)
                : "Waiting for the lock held by another launcher";
}

const char* SourceText(HostFolderSource source) {
  switch (source) {
    case HostFolderSource::kRegistry:
      return "the registry value INSTALLDIR under HKLM\\SOFTWARE\\Lantrel";
    case HostFolderSource::kTemp:
      return "TEMP, as the registry names no host folder";
    case HostFolderSource::kSystemTemp:
      return "the system's temporary folder, as the registry names no host folder and TEMP "
             "is empty";
  }
  return "";
}

// Names each file the extraction puts in place in the log.
class PlacedFilesLog : public ExtractionSteps {
 public:
  PlacedFilesLog(RunLog& log, const std::string& program) : log_(log), program_(program) {}
  void IntegrityChecked(Integrity result) override {
    log_.Write(result == Integrity::kVerified
                   ? Concat({"the files ", Quoted(program_), " carries match its integrity record"})
                   : Quoted(program_) +
                         " carries no integrity record for its files: they are "
                         "written without being verified");
  }
  void Placed(const std::string& target, const std::optional<std::string>& backup) override {
    if (!log_.writing()) return;  // thousands of entries: no text made for nobody
    log_.Write(Concat({"wrote ", Quoted(target),
                       (backup ? ", the file it replaced kept as " + Quoted(*backup) : "")}));
  }
  void LeftAlone(const std::string& path, const std::string& reason) override {
    log_.Write(Concat({"left ", Quoted(path), " as it is: ", reason}));
  }

 private:
  RunLog& log_;
  const std::string& program_;
};

}  // namespace

std::optional<std::string> SilentReason(const Options& options, Desktop& desktop) {
  if (options.silent) return "asked for on the command line";
  if (!desktop.Visible()) {
    return "nobody can see this program's windows (it runs in session 0, or on a window "
           "station that is not visible)";
  }
  return std::nullopt;
}

std::string OutcomeText(RunOutcome outcome) {
  switch (outcome) {
    case RunOutcome::kAllSucceeded:
      return "every module was handed to the installer and each run ended with 0: exit status 0";
    case RunOutcome::kInstallerFailed:
      return "the installer failed for at least one module: exit status 1";
    case RunOutcome::kNoModules:
      return "no module file was found: exit status 2";
    case RunOutcome::kCancelled:
      return "cancelled by the user before every module was handed over: exit status 4";
  }
  return "exit status " + std::to_string(static_cast<int>(outcome));
}

std::string ErrorReportText(const std::exception& error, const std::string& productName) {
  const auto* failure = dynamic_cast<const Failure*>(&error);
  if (failure != nullptr && !failure->headline().empty()) return failure->what();
  return Concat({productName,
                 " stopped because of a problem it did not expect, before every module "
                 "was installed. Start it again; if the problem stays, give the details below to "
                 "whoever supplied your modules.\n\n",
                 (failure != nullptr ? failure->details() : std::string(error.what()))});
}

RunOutcome Launcher::Run() {
  RunLog& log = services_.log;
  const std::string programFolder = WithTrailingSeparator(services_.identity.folder);
  const HostFolderChoice host = ChooseHostFolder(services_.registry, services_.environment);
  // A log's lines are made only when a log is written: a start makes no text it does not show.
  if (log.writing()) {
    log.Write(Concat({"host folder: ", Quoted(host.folder), ", from ", SourceText(host.source)}));
  }
  // The installer is written, replacing what is there, only when it is missing or empty
  // (ProvideInstaller): only then does the run need the right to replace it.
  const auto replaced = [&] {
    const std::string installer = JoinPath(host.folder, kInstallerName);
    std::vector<std::string> files;
    if (ProbeFile(installer) != FileProbe::kHoldsData) files.push_back(installer);
    return files;
  };
  // Where the rights fall short, an elevated copy does the whole run and its status is this
  // run's. A silent run never shows the prompt.
  if (const std::optional<int> status =
          SecureHostFolder(host.folder, replaced, services_.elevation,
                           {.program = services_.identity.executablePath,
                            .arguments = services_.arguments,
                            .silent = services_.silent,
                            .elevated = services_.elevated})) {
    log.Write("the run was handed to an elevated copy, which ended with exit status " +
              std::to_string(*status));
    return static_cast<RunOutcome>(*status);
  }
  // Nothing is written into a folder, and nothing started from one, that another user could
  // change, rename or replace meanwhile.
  RequireTrustedHostFolder(held_, host.folder);
  // From here on the folder that was checked, never looked up by its name again.
  DestinationFolder hostFolder(held_.HeldFolder(host.folder), host.folder);
  // Before anything is written: an installer written where no program may start would fail
  // at every start, however often it were written again.
  if (const std::optional<std::string> why = WhyNoProgramStartsIn(hostFolder)) {
    throw Failure(CauseText(Cause::kProgramsNotAllowed, hostFolder),
                  Describe("start programs in", host.folder, *why), Cause::kProgramsNotAllowed);
  }
  ProvidedInstaller provided = ProvideInstaller(hostFolder);
  const std::string installerPath = provided.path;
  const std::vector<std::string> modules = ListFilesBySuffix(programFolder, kModuleSuffixes);

  if (modules.empty()) {
    log.Write("no module file in " + Quoted(programFolder));
    Tell(NoModulesText(programFolder), MessageStyle::kInformation);
    return RunOutcome::kNoModules;
  }
  // Judged through what was found where it was there already, and let go at once: nothing of
  // the launcher holds the installer while it runs.
  if (provided.found) {
    RequireTrustedInstaller(held_, std::move(*provided.found));
  } else {
    RequireTrustedInstaller(held_, installerPath);
  }
  const std::string count = std::to_string(modules.size());
  if (log.writing()) log.Write(Concat({count, " module files in ", Quoted(programFolder)}));
  if (services_.silent) services_.environment.Set(kSilentVariable, "1");
  std::unique_ptr<ProgressDisplay> progress;
  if (!services_.silent && modules.size() > kModulesWithoutProgress) {
    progress = services_.desktop.OpenProgress(services_.identity.productName);
  }

  bool cancelled = false;
  std::vector<std::pair<std::string, std::int32_t>> failed;
  const std::string program = QuoteProgram(installerPath) + " ";
  const auto number = [&](std::size_t i) { return Concat({std::to_string(i + 1), " of ", count}); };
  for (std::size_t i = 0; i < modules.size(); ++i) {
    const std::string& module = modules[i];
    // Asked between two runs only: an installer is never stopped part-way.
    if (progress && progress->CancelRequested()) {
      log.Write(Concat({"cancelled by the user before ", module, " (", number(i), ")"}));
      cancelled = true;
      break;
    }
    if (progress) progress->Show(Escaped(module), i + 1, modules.size());
    const std::string commandLine = program + QuoteArgument(programFolder + module);
    if (log.writing()) log.Write(Concat({"start ", commandLine, " (", number(i), ")"}));
    const std::int64_t started = log.writing() ? SteadyMilliseconds() : 0;
    std::int32_t code = 0;
    try {
      code = services_.processes.RunAndWait(commandLine);
    } catch (const StartFailure& failure) {
      throw Failure(StartFailureText(failure.problem(), module, installerPath), failure.details());
    } catch (const Failure& failure) {
      if (!failure.headline().empty()) throw;
      throw Failure(StartFailureText(StartProblem::kFile, module, installerPath),
                    failure.details());
    }
    if (log.writing()) {
      log.Write(Concat({module, ": the installer ended with exit code ", std::to_string(code),
                        " after ", std::to_string(SteadyMilliseconds() - started), " ms"}));
    }
    if (code != 0) failed.emplace_back(module, code);
  }
  progress.reset();

  if (!failed.empty()) {
    Tell(FailedModulesText(failed, modules.size(), installerPath), MessageStyle::kWarning);
  }
  if (cancelled) return RunOutcome::kCancelled;
  return failed.empty() ? RunOutcome::kAllSucceeded : RunOutcome::kInstallerFailed;
}

namespace {

// A run killed once its journal was gone, before it let its lock go, leaves the lock's file
// (where the system keeps such a file after its holder ends): it is taken over at once and let
// go, unless a running launcher holds it or it is not ours to take.
void LetGoOfALeftLock(DestinationFolder& host) {
  try {
    if (host.Find(kLockFileName).kind() != FileKind::kRegular) return;
    const HeldStopRequests held;
    const FolderLock left(host, std::chrono::milliseconds(0));
  } catch (const Failure&) {
    // Held, or not ours: for its holder to let go, or for the report of a run that writes.
  }
}

}  // namespace

ProvidedInstaller Launcher::ProvideInstaller(DestinationFolder& host) {
  RunLog& log = services_.log;
  const std::string& hostFolder = host.path();
  const std::string path = JoinPath(hostFolder, kInstallerName);
  // The installer as found, when it holds data.
  const auto present = [&]() -> std::optional<FoundName> {
    FoundName installer = host.Find(kInstallerName);
    if (installer.kind() == FileKind::kRegular && installer.size() > 0) return installer;
    return std::nullopt;
  };
  // One look-up on every start: an extraction that ended part-way is finished or undone
  // before anything in the folder is used. A file of the journal's name that is not ours is
  // never read: a start with nothing to write goes on without it, one that must write stops.
  bool leftBehind = false;
  std::optional<NotOurs> notOurs;
  try {
    leftBehind = ExtractionLeftBehind(host);
  } catch (const NotOurs& failure) {
    notOurs = failure;
  }
  if (std::optional<FoundName> found = leftBehind ? std::nullopt : present()) {
    if (notOurs) log.Write("left alone, as it is not this user's journal: " + notOurs->details());
    if (log.writing()) log.Write("installer present: " + Quoted(path));
    LetGoOfALeftLock(host);
    return {path, std::move(found)};
  }
  const std::string& program = services_.identity.executablePath;
  const auto writing = [&] {
    log.Write(Concat({"installer missing or empty: ", Quoted(path), "; writing the files ",
                      Quoted(program), " carries"}));
  };
  // After a run left behind, said once that run is finished or undone.
  if (!leftBehind) writing();
  const FileKind there = host.Find(kInstallerName).kind();
  if (there == FileKind::kRegular || there == FileKind::kLink) {
    // An empty file is replaced and its owner and mode taken over: not from another user.
    TrustedPaths justChecked;
    RequireTrustedInstaller(justChecked, path);
  }
  std::unique_ptr<ProgressDisplay> waitingShown;
  const auto waiting = [&](const std::optional<LockHolder>& holder) {
    const std::string text = WaitingText(holder);
    log.Write(Concat(
        {text, " (for at most ", std::to_string(services_.lockPatience.count() / 1000), " s)"}));
    if (!services_.silent) {
      waitingShown = services_.desktop.OpenProgress(services_.identity.productName);
    }
    if (waitingShown) waitingShown->Say(text);
  };
  // Held around the lock, not only the extraction: a request to end the program that came
  // meanwhile ends it once the lock is let go, so no lock is left behind.
  const HeldStopRequests held;
  try {
    if (notOurs) throw *notOurs;
    // Launchers started together write the payload one after the other: one that waited for
    // another finds the installer in place and leaves that one's files (and backups) alone.
    const FolderLock lock(host, services_.lockPatience, waiting);
    waitingShown.reset();
    PlacedFilesLog placed(log, program);
    switch (RecoverExtraction(host, placed)) {
      case Recovery::kNothingLeft:
        break;
      case Recovery::kUndone:
        log.Write("an extraction that ended part-way was undone in " + Quoted(hostFolder));
        break;
      case Recovery::kFinished:
        log.Write("an extraction that ended part-way was finished in " + Quoted(hostFolder));
        break;
    }
    if (std::optional<FoundName> found = present()) {
      log.Write(std::string(leftBehind ? "installer present: "
                                       : "installer written by another launcher meanwhile: ") +
                Quoted(path));
      return {path, std::move(found)};
    }
    if (leftBehind) writing();
    ExtractFiles(program, host, placed);
  } catch (const LockNotTaken& failure) {
    throw Failure(
        Concat({"The module installer could not be written into the host application's folder ",
                Escaped(hostFolder), ", because ",
                (failure.holder() ? WaitingHolder(*failure.holder()) + " kept its lock"
                                  : std::string("its lock could not be taken")),
                ". Wait until that program has ended, or remove the file named in the details if "
                "no launcher is running, then start ",
                ProgramFileName(), " again."}),
        failure.details());
  } catch (const NotOurs& failure) {
    throw Failure(Concat({"The module installer could not be written into the host application's "
                          "folder ",
                          hostFolder, ", because the file ", failure.path(), " there, owned by ",
                          failure.owner(),
                          ", has the name of its journal "
                          "and is not one it may act on. Have its owner or an administrator remove "
                          "it, then start ",
                          ProgramFileName(), " again."}),
                  failure.details());
  } catch (const ChangeableByOthers& failure) {
    const Distrust& distrust = failure.distrust();
    std::string text =
        "The module installer could not be written into the host application's "
        "folder ";
    text += Escaped(hostFolder);
    text += ", because another user of this computer could change ";
    text += Escaped(distrust.path);
    // Said once: most reasons are the owner itself.
    if (distrust.reason.find(distrust.owner) == std::string::npos) {
      text += ", which belongs to ";
      text += Escaped(distrust.owner);
    }
    text += ": ";
    text += Escaped(distrust.reason);
    text += ". Nothing was written. To mend it: ";
    text += Escaped(distrust.remedy);
    text += " (or ask an administrator to), then start ";
    text += ProgramFileName();
    text += " again.";
    throw Failure(text, failure.details());
  } catch (const DamagedPayload& failure) {
    throw Failure(ProgramFileName() +
                      " is damaged: its built-in installer cannot be read. Download it again.",
                  failure.details());
  } catch (const Failure& failure) {
    if (!failure.headline().empty()) throw;
    throw Failure(CauseText(failure.cause(), host), failure.details(), failure.cause());
  }
  return {path, std::nullopt};
}

std::string Launcher::CauseText(Cause cause, DestinationFolder& host) const {
  const std::string& hostFolder = host.path();
  const std::string folder = Escaped(hostFolder);
  const std::string again = Concat({"then start ", ProgramFileName(), " again."});
  const std::string notWritten =
      "The module installer could not be written into the host application's folder " + folder;
  // The journal alone tells whether the folder is as it was: the undo keeps it for the next
  // start whenever it could not take back every step.
  const auto outcome = [&] {
    return ExtractionLeftBehind(host)
               ? "what was begun there will be finished or undone at the next start"
               : "nothing was changed";
  };
  switch (cause) {
    case Cause::kNoRoom:
      return Concat({notWritten, ": its disk is full, or your share of it is used up; ", outcome(),
                     ". Make room on that disk, ", again});
    case Cause::kDiskError:
      return Concat({notWritten, ": the disk reported an error; ", outcome(),
                     ". Have the disk checked, ", again});
    case Cause::kFileSystemLacks: {
      const std::string type = FileSystemName(hostFolder);
      return Concat({notWritten, ": its file system",
                     (type.empty() ? "" : Concat({" (", Escaped(type), ")"})),
                     " lacks what writing it safely needs, which the details below name; ",
                     outcome(), ". Give the host application a folder on another file system, ",
                     again});
    }
    case Cause::kProgramsNotAllowed:
      return Concat(
          {"The file system of ", folder,
           " does not allow programs to be started, so the "
           "module installer cannot run there and no module was installed. Ask an "
           "administrator to allow them there (to mount it without noexec), or to give the "
           "host application a folder on another file system, ",
           again});
    case Cause::kUnknown:
      break;
  }
  return Concat({notWritten,
                 ". Make sure that the disk has room and that you may change that folder, ",
                 again});
}

std::string Launcher::StartFailureText(StartProblem problem, const std::string& module,
                                       const std::string& installerPath) const {
  const std::string installer = Escaped(installerPath);
  const std::string notInstalled =
      Concat({"so ", Escaped(module), " and the modules after it were not installed. "});
  const std::string again = Concat({"start ", ProgramFileName(), " again."});
  switch (problem) {
    case StartProblem::kPathTooLong:
      return Concat(
          {"The module installer cannot be started, ", notInstalled, "Its path, ", installer,
           ", is longer than Windows can start a program from, and the disk "
           "keeps no short name for it. Install the host application into a folder with a "
           "shorter path, then ",
           again});
    case StartProblem::kBlockedByPolicy:
      return Concat({"The module installer ", installer,
                     " is blocked by a policy of this "
                     "computer that decides which programs may run, ",
                     notInstalled,
                     "Ask your "
                     "administrator to allow it, then ",
                     again});
    case StartProblem::kFile:
      break;
  }
  return Concat({"The module installer cannot be started, ", notInstalled, "Delete ", installer,
                 " so that ", ProgramFileName(), " writes it again, then ", again});
}

std::string Launcher::NoModulesText(const std::string& programFolder) const {
  return Concat({"Unable to find modules to install in: \r\r", Escaped(programFolder),
                 "\r\rPlease put ", Escaped(services_.identity.baseName),
                 " in the same folder as your modules."});
}

std::string Launcher::FailedModulesText(
    const std::vector<std::pair<std::string, std::int32_t>>& failed, std::size_t count,
    const std::string& installerPath) const {
  std::string text = Concat({std::to_string(failed.size()), " of ", std::to_string(count),
                             (count == 1 ? " module" : " modules"),
                             (failed.size() == 1 ? " was" : " were"), " not installed: "});
  for (std::size_t i = 0; i < failed.size() && i < kModulesNamedInSummary; ++i) {
    if (i > 0) text += ", ";
    text +=
        Concat({Escaped(failed[i].first), " (exit code ", std::to_string(failed[i].second), ")"});
  }
  if (failed.size() > kModulesNamedInSummary) {
    text += Concat({" and ", std::to_string(failed.size() - kModulesNamedInSummary), " more"});
  }
  return Concat({text, ". Close the host application if it is running, then start ",
                 ProgramFileName(), " again.\n\nThe installer ", Escaped(installerPath),
                 " ended with the exit code given for each module; the others ended with 0."});
}

void Launcher::Tell(const std::string& text, MessageStyle style) {
  services_.log.Write("message: " + text);
  services_.messages.Show(text, services_.identity.productName, style);
}

std::string Launcher::ProgramFileName() const {
  return Escaped(FileName(services_.identity.executablePath));
}

}  // namespace ml
