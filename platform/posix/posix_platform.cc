// POSIX adapters: everything in the launcher that touches the operating system on Linux. The
// folder's adapters are Linux's: they use calls only Linux has (openat2, renameat2, syncfs,
// F_OFD_SETLK, ...), for the reasons docs/design.md gives.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/command_line.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/paths.h"
#include "platform/platform.h"
#include "platform/posix/descriptor.h"
#include "platform/posix/reg_file.h"
#include "platform/standard_streams.h"
#include "platform/text.h"

extern char** environ;

namespace ml {

namespace {

class PosixEnvironment : public Environment {
 public:
  std::string Variable(const std::string& name) override {
    const char* value = std::getenv(name.c_str());
    return value ? value : "";
  }
  std::string SystemTempFolder() override {
    std::string tmpdir = Variable("TMPDIR");
    return tmpdir.empty() ? "/tmp" : tmpdir;
  }
  void Set(const std::string& name, const std::string& value) override {
    if (setenv(name.c_str(), value.c_str(), 1) != 0) {
      throw Failure(Describe("set the variable", name, ErrnoText(errno)));
    }
  }
};

// Spawn attributes that reset every signal to its default in the child.
struct SpawnAttributes {
  SpawnAttributes() {
    sigset_t all;
    sigfillset(&all);
    int err = posix_spawnattr_init(&value);
    if (err == 0) err = posix_spawnattr_setsigdefault(&value, &all);
    if (err == 0) err = posix_spawnattr_setflags(&value, POSIX_SPAWN_SETSIGDEF);
    if (err != 0) throw Failure("prepare to start a program: " + ErrnoText(err));
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&value); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;

  posix_spawnattr_t value;
};

// Spawns argv and waits; the exit code, or 128 + the signal that ended the child.
std::int32_t SpawnAndWait(const std::vector<std::string>& args, bool searchPath) {
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  // The child starts with every signal at its default, as from a shell, whatever this
  // process ignores (main ignores SIGXFSZ).
  SpawnAttributes attributes;
  pid_t pid = 0;
  int err = searchPath
                ? posix_spawnp(&pid, argv[0], nullptr, &attributes.value, argv.data(), environ)
                : posix_spawn(&pid, argv[0], nullptr, &attributes.value, argv.data(), environ);
  if (err != 0) throw Failure(Describe("start", args[0], ErrnoText(err)));
  int status = 0;
  if (posix::RetryAfterSignal(waitpid, pid, &status, 0) < 0) {
    throw Failure(Describe("wait for", args[0], ErrnoText(errno)));
  }
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

class PosixProcessRunner : public ProcessRunner {
 public:
  std::int32_t RunAndWait(const std::string& commandLine) override {
    return SpawnAndWait(SplitCommandLine(commandLine), false);
  }
};

bool OnPath(const std::string& program) {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  std::string::size_type start = 0;
  while (start <= path.size()) {
    std::string::size_type end = path.find(':', start);
    std::string dir = path.substr(start, end - start);
    if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return false;
}

class PosixMessageDialog : public MessageDialog {
 public:
  explicit PosixMessageDialog(Presentation presentation) : presentation_(presentation) {}

  void Show(const std::string& text, const std::string& title, MessageStyle style) override {
    // Whatever a caller inserted unescaped, no character reaches the terminal or the dialog
    // that could do more than break a line.
    std::string shown = Escaped(text, LineBreaks::kKept);
    for (char& c : shown) {
      if (c == '\r') c = '\n';
    }
    const std::string shownTitle = Escaped(title);
    WriteStandardError(shownTitle + ": " + shown + "\n");
    const bool desktop = std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY");
    if (presentation_ == Presentation::kWindows && desktop && OnPath("zenity")) {
      const char* kind = style == MessageStyle::kError ? "--error" : "--info";
      // The answer does not matter; the dialog only has to be closed. A dialog that cannot
      // be shown (zenity not runnable, a text too long for its command line) leaves the
      // message on standard error: it must not end the run that reports it.
      try {
        SpawnAndWait({"zenity", kind, "--no-markup", "--title=" + shownTitle, "--text=" + shown},
                     true);
      } catch (const Failure& failure) {
        WriteStandardError(shownTitle + ": the message could not be shown as a dialog: " +
                           Escaped(failure.what(), LineBreaks::kKept) + "\n");
      }
    }
  }

 private:
  Presentation presentation_;
};

}  // namespace

std::unique_ptr<Registry> OpenSystemRegistry() {
  const char* path = std::getenv("MODULE_LAUNCHER_REGISTRY");
  if (!path || !*path || StatusOf(path).kind != FileKind::kRegular) {
    return std::make_unique<RegFileRegistry>();
  }
  return std::make_unique<RegFileRegistry>(RegFileRegistry::Load(path));
}

std::unique_ptr<Environment> SystemEnvironment() { return std::make_unique<PosixEnvironment>(); }

std::unique_ptr<ProcessRunner> SystemProcessRunner(Presentation) {
  return std::make_unique<PosixProcessRunner>();
}

std::unique_ptr<MessageDialog> SystemMessageDialog(Presentation presentation) {
  return std::make_unique<PosixMessageDialog>(presentation);
}

SelfIdentity CurrentIdentity() {
  constexpr char kSelf[] = "/proc/self/exe";
  std::string self(256, '\0');
  while (true) {
    const ssize_t length = readlink(kSelf, self.data(), self.size());
    if (length < 0) throw Failure(Describe("find", kSelf, ErrnoText(errno)));
    // A path that fills the buffer may have been cut short.
    if (static_cast<std::size_t>(length) < self.size()) {
      self.resize(static_cast<std::size_t>(length));
      break;
    }
    self.resize(self.size() * 2);
  }
  const std::string::size_type nameStart = FileNameStart(self);
  // The root folder keeps its separator.
  std::string folder = self.substr(0, nameStart > 1 ? nameStart - 1 : nameStart);
  std::string baseName = FileNameStem(self.substr(nameStart));
  return SelfIdentity{.executablePath = std::move(self),
                      .folder = std::move(folder),
                      .baseName = std::move(baseName),
                      .productName = ML_PRODUCT_NAME};
}

}  // namespace ml
