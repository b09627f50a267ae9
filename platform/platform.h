// The services the launcher takes from the operating system. Each interface is abstract
// because tests fake it; main() builds the real ones for the platform it runs on.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/registry.h"

namespace ml {

class Environment {
 public:
  virtual ~Environment() = default;
  // The variable's text, or the empty string when it is not set.
  virtual std::string Variable(const std::string& name) = 0;
  // The platform's temporary folder, for when TEMP is unset or empty.
  virtual std::string SystemTempFolder() = 0;
  // Sets the variable for this process and the programs it starts from now on.
  virtual void Set(const std::string& name, const std::string& value) = 0;
};

// name's text as a 32-bit Windows program on this machine sees it, read from environment
// whether this program is a 32-bit or a 64-bit one: where 64-bit Windows keeps the x86
// program folders apart, ProgramFiles and CommonProgramFiles name those, as WOW64 gives them
// to a 32-bit program (ProgramFiles(x86) and CommonProgramFiles(x86) of a 64-bit one; a
// 32-bit program's own, and 32-bit Windows, have these as the plain names); every other name
// as environment has it. For text a 32-bit program stored, such as the host application's
// expandable registry values.
std::string ThirtyTwoBitVariable(Environment& environment, const std::string& name);

// Why a program could not be started, where its user can do something about it.
enum class StartProblem {
  kFile,             // the file itself: missing, damaged, or any other reason
  kPathTooLong,      // its path is too long to start a program by, and it has no short form
  kBlockedByPolicy,  // a policy of the machine on which programs may run refuses it
};

// A program that could not be started, and why.
class StartFailure : public Failure {
 public:
  StartFailure(StartProblem problem, const std::string& details)
      : Failure(details), problem_(problem) {}
  StartProblem problem() const { return problem_; }

 private:
  StartProblem problem_;
};

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Starts the command line (split by the Windows C runtime's rules), waits for it to end
  // and returns its exit code. Throws Failure when the program cannot be started, a
  // StartFailure where the reason is known.
  virtual std::int32_t RunAndWait(const std::string& commandLine) = 0;
};

enum class MessageStyle : std::uint32_t { kError = 16, kWarning = 48, kInformation = 64 };

class MessageDialog {
 public:
  virtual ~MessageDialog() = default;
  // Shows a modal message and returns when the user has closed it.
  virtual void Show(const std::string& text, const std::string& title, MessageStyle style) = 0;
};

// How a program's messages reach its user: as windows that wait for a click, or, where
// nobody is there to click, as text on standard error alone (when the program has one).
enum class Presentation { kWindows, kTextOnly };

// The progress of a run over many modules as its user sees it; closed when destroyed.
class ProgressDisplay {
 public:
  virtual ~ProgressDisplay() = default;
  // The module now being installed: number (from 1) of count.
  virtual void Show(const std::string& module, std::size_t number, std::size_t count) = 0;
  // What the run waits for before the first module, in place of a module.
  virtual void Say(const std::string& text) = 0;
  // Whether the user has asked to stop before the next module.
  virtual bool CancelRequested() = 0;
};

// What a person at the screen can see of this process.
class Desktop {
 public:
  virtual ~Desktop() = default;
  // False where nobody can see or answer this process's windows: on Windows a window
  // station that is not visible (a service, a task run as SYSTEM). True elsewhere.
  virtual bool Visible() = 0;
  // The progress display, titled title; null where there is none to show (POSIX: standard
  // error is no terminal; Windows: the window cannot be made).
  virtual std::unique_ptr<ProgressDisplay> OpenProgress(const std::string& title) = 0;
};

// Who the running program is.
struct SelfIdentity {
  std::string executablePath;  // the running file itself
  std::string folder;          // its folder, without a trailing separator
  std::string baseName;        // its file name without the extension
  std::string productName;     // from the version resource on Windows, from the build elsewhere
};

// The real adapters of this platform.
std::unique_ptr<Registry> OpenSystemRegistry();
std::unique_ptr<Environment> SystemEnvironment();
// With kTextOnly nobody is there to answer the system's request for administrator rights, so
// a program that demands them is not started (on Windows) rather than left waiting for it.
std::unique_ptr<ProcessRunner> SystemProcessRunner(
    Presentation presentation = Presentation::kWindows);
std::unique_ptr<MessageDialog> SystemMessageDialog(
    Presentation presentation = Presentation::kWindows);
std::unique_ptr<Desktop> SystemDesktop();
SelfIdentity CurrentIdentity();

}  // namespace ml
