// The services the launcher takes from the operating system. Each interface is abstract
// because tests fake it; main() builds the real ones for the platform it runs on.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/registry.h"

namespace ml {

class Environment {
 public:
  virtual ~Environment() = default;
  // The variable's text, or the empty string when it is not set.
  virtual std::string Variable(const std::string& name) = 0;
  // The platform's temporary folder, for when TEMP is unset or empty.
  virtual std::string SystemTempFolder() = 0;
};

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Starts the command line (split by the Windows C runtime's rules), waits for it to end
  // and returns its exit code. Throws Failure when the program cannot be started.
  virtual std::int32_t RunAndWait(const std::string& commandLine) = 0;
};

enum class MessageStyle : std::uint32_t { kError = 16, kInformation = 64 };

class MessageDialog {
 public:
  virtual ~MessageDialog() = default;
  // Shows a modal message and returns when the user has closed it.
  virtual void Show(const std::string& text, const std::string& title, MessageStyle style) = 0;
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
std::unique_ptr<ProcessRunner> SystemProcessRunner();
std::unique_ptr<MessageDialog> SystemMessageDialog();
SelfIdentity CurrentIdentity();

}  // namespace ml
