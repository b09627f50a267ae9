// Starting the built programs as a user would: a child process with its own working folder
// and environment, standard error caught in a file, and restrictions (limits, another
// user) applied in the child just before it starts the program.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/posix/descriptor.h"
#include "tests/test_util.h"

extern char** environ;

namespace ml::test {

struct ProgramRun {
  std::string program;
  std::vector<std::string> args;             // after the program's own name
  std::filesystem::path folder;              // the working folder
  std::vector<std::string> environment;      // NAME=VALUE, the whole environment
  std::function<void()> restrict = nullptr;  // in the child, before the program starts
};

struct RunResult {
  int status;  // the exit status, or -1 when a signal ended the program
  std::string errors;
};

// This process's environment without the variables that choose the launcher's host folder
// (so a test sets them), with the extra NAME=VALUE entries added.
inline std::vector<std::string> CleanEnvironment(const std::vector<std::string>& extra = {}) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry; ++entry) {
    const std::string text = *entry;
    if (text.rfind("TEMP=", 0) == 0 || text.rfind("MODULE_LAUNCHER_REGISTRY=", 0) == 0) continue;
    env.push_back(text);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// Holds started children back until Open, so several runs can be let go at one moment.
class StartGate {
 public:
  StartGate() {
    int ends[2];
    if (pipe(ends) != 0) throw std::runtime_error("pipe failed");
    passing_ = posix::Descriptor(ends[0]);
    opening_ = posix::Descriptor(ends[1]);
  }

  void Open() { opening_.Close(); }
  // In a child: returns once the parent has opened the gate.
  void Pass() {
    Open();
    char byte;
    while (read(passing_.get(), &byte, 1) > 0) {
    }
  }

 private:
  // Declared in this order, so that a gate going opens before it closes its own end.
  posix::Descriptor passing_;
  posix::Descriptor opening_;
};

// Starts the run with standard error going to errorsFile, after the gate when there is one.
inline pid_t StartProgram(const ProgramRun& run, const std::filesystem::path& errorsFile,
                          StartGate* gate = nullptr) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  if (gate) gate->Pass();
  const int in = open("/dev/null", O_RDONLY);
  const int err = open(errorsFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (in < 0 || err < 0 || dup2(in, 0) < 0 || dup2(err, 2) < 0) _exit(120);
  if (chdir(run.folder.c_str()) != 0) _exit(121);
  if (run.restrict) run.restrict();
  std::vector<char*> argv = {const_cast<char*>(run.program.c_str())};
  for (const std::string& arg : run.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& entry : run.environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  execve(run.program.c_str(), argv.data(), envp.data());
  _exit(122);
}

inline RunResult FinishProgram(pid_t pid, const std::filesystem::path& errorsFile) {
  int raw = 0;
  posix::RetryAfterSignal(waitpid, pid, &raw, 0);
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1,
          std::filesystem::exists(errorsFile) ? ReadFile(errorsFile) : ""};
}

// Runs the program to its end; its standard error passes through a file in scratch.
inline RunResult RunProgram(const ProgramRun& run, const std::filesystem::path& scratch) {
  const std::filesystem::path errors = scratch / "stderr.txt";
  return FinishProgram(StartProgram(run, errors), errors);
}

}  // namespace ml::test
