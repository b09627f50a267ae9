// The launcher program: the switches, the log, one run, a failure turned into the error
// report.
#include <exception>
#include <memory>

#include "launcher/launcher.h"
#include "launcher/options.h"
#include "launcher/run_log.h"
#include "platform/command_line.h"
#include "platform/elevation.h"
#include "platform/file.h"
#include "platform/platform.h"
#include "platform/program_main.h"
#include "platform/random.h"
#include "platform/standard_streams.h"
#include "platform/stop_request.h"
#include "platform/text.h"

namespace {

using namespace ml;

// The program, its version and its arguments, the first lines of every run's log.
void LogStart(RunLog& log, const SelfIdentity& identity, const std::vector<std::string>& args,
              const Options& options, const std::optional<std::string>& silentReason) {
  if (!log.writing()) return;  // no lines made for nobody
  log.Write(
      Concat({identity.productName, " ", ML_VERSION, " started: '", identity.executablePath, "'"}));
  std::string arguments = "arguments:";
  for (std::size_t i = 1; i < args.size(); ++i) {
    arguments += ' ';
    arguments += QuoteArgument(args[i]);
  }
  log.Write(args.size() > 1 ? arguments : "arguments: none");
  for (const std::string& arg : options.ignored) {
    log.Write(Concat({"ignored argument ", QuoteArgument(arg), ": not a switch of this program"}));
  }
  log.Write(silentReason ? "silent, no window of any kind: " + *silentReason
                         : "interactive: messages and progress are shown");
}

// A log that cannot be written is told once, and the run goes on.
void ReportLogFailure(RunLog& log, MessageDialog& messages, const std::string& title,
                      bool& reported) {
  if (reported || !log.failure()) return;
  reported = true;
  messages.Show(Concat({"The log file ", log.path(),
                        " cannot be written, so this run keeps no log. "
                        "The modules are installed all the same.\n\n",
                        *log.failure()}),
                title, MessageStyle::kWarning);
}

}  // namespace

int ProgramMain(const std::vector<std::string>& args) {
  const Options options =
      ParseOptions(args.empty() ? args : std::vector<std::string>(args.begin() + 1, args.end()));
  std::unique_ptr<Desktop> desktop = SystemDesktop();
  const std::optional<std::string> silentReason = SilentReason(options, *desktop);
  const Presentation presentation = silentReason ? Presentation::kTextOnly : Presentation::kWindows;
  std::unique_ptr<MessageDialog> messages = SystemMessageDialog(presentation);
  std::string title = ML_PRODUCT_NAME;
  RunLog log;
  bool logFailureReported = false;
  try {
    SelfIdentity identity = CurrentIdentity();
    title = identity.productName;
    if (options.help) {
      // A Windows GUI program started from a console has no standard output.
      const std::string usage = UsageText(identity.baseName);
      if (!WriteStandardOutput(usage)) messages->Show(usage, title, MessageStyle::kInformation);
      return 0;
    }
    std::unique_ptr<Environment> environment = SystemEnvironment();
    if (options.log) {
      log.Open(options.logPath.empty() ? DefaultLogPath(*environment, identity.baseName,
                                                        UtcMilliseconds(), RandomNumber())
                                       : options.logPath);
    }
    LogStart(log, identity, args, options, silentReason);
    ReportLogFailure(log, *messages, title, logFailureReported);
    std::unique_ptr<Registry> registry = OpenSystemRegistry();
    std::unique_ptr<ProcessRunner> processes = SystemProcessRunner(presentation);
    std::unique_ptr<Elevation> elevation = SystemElevation();
    std::vector<std::string> arguments(args.begin() + (args.empty() ? 0 : 1), args.end());
    // The log is named once: an elevated copy writes on in the same file, which, as the last
    // such switch, this names.
    if (options.log) arguments.push_back("/LOG=" + log.path());
    Launcher launcher({.registry = *registry,
                       .environment = *environment,
                       .processes = *processes,
                       .messages = *messages,
                       .elevation = *elevation,
                       .desktop = *desktop,
                       .log = log,
                       .identity = identity,
                       .arguments = arguments,
                       .silent = silentReason.has_value(),
                       .elevated = options.elevated});
    const RunOutcome outcome = launcher.Run();
    if (log.writing()) log.Write("finished: " + OutcomeText(outcome));
    ReportLogFailure(log, *messages, title, logFailureReported);
    return static_cast<int>(outcome);
  } catch (const std::exception& e) {
    // The session is ending or the program is being closed: nobody is left to answer a
    // window, and it would hold the end back.
    const auto* stopped = dynamic_cast<const StopRequested*>(&e);
    if (stopped != nullptr && !stopped->headline().empty()) {
      log.Write("stopped: " + std::string(stopped->what()));
      log.Write("finished: the run was stopped and undone: exit status " +
                std::to_string(kErrorReportStatus));
      WriteStandardError(Concat({title, ": ", stopped->what(), "\n"}));
      return kErrorReportStatus;
    }
    const std::string report = ErrorReportText(e, title);
    log.Write("failed: " + report);
    log.Write("finished: the run ended with the error report: exit status " +
              std::to_string(kErrorReportStatus));
    ReportLogFailure(log, *messages, title, logFailureReported);
    messages->Show(report, title, MessageStyle::kError);
    return kErrorReportStatus;
  }
}
