// POSIX adapters: everything in the launcher that touches the operating system on Linux. The
// folder's adapters are Linux's: they use calls only Linux has (openat2, renameat2, syncfs,
// F_OFD_SETLK, ...), for the reasons docs/design.md gives.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/command_line.h"
#include "platform/error.h"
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

// The signals to set to their default in a child before it starts a program.
struct SignalList {
  int signals[64];
  int count = 0;
  bool caught = true;  // whether a handler of this process may be among them
};

// The signals whose disposition is not the default here, ignored or caught, from the kernel's
// own account: status is /proc/self/status, kept open, which one read gives anew. Every signal,
// some of them caught, where it is not open or cannot be read.
SignalList SignalsNotAtDefault(int status) {
  SignalList list;
  std::uint64_t masks = ~std::uint64_t{0};
  // The fields come within the first kilobyte but for a long list of groups; a buffer no
  // larger keeps the deepest frame of a start off another page of stack.
  char text[2048];
  const ssize_t size =
      status < 0 ? -1 : posix::RetryAfterSignal(pread, status, text, sizeof text - 1, 0);
  if (size > 0) {
    text[size] = '\0';
    std::uint64_t found[2] = {0, 0};  // ignored, caught
    bool parsed = true;
    // SigCgt follows SigIgn: each search begins where the last one ended.
    const char* from = text;
    int i = 0;
    for (const char* field : {"\nSigIgn:", "\nSigCgt:"}) {
      const char* at = static_cast<const char*>(
          memmem(from, static_cast<std::size_t>(text + size - from), field, std::strlen(field)));
      char* end = nullptr;
      found[i++] = at ? std::strtoull(at + std::strlen(field), &end, 16) : 0;
      parsed = parsed && at && end != at + std::strlen(field);
      if (at) from = end;
    }
    if (parsed) {
      masks = found[0] | found[1];
      list.caught = found[1] != 0;
    }
  }
  for (int signal = 1; signal <= 64; ++signal) {
    if ((masks >> (signal - 1)) & 1) list.signals[list.count++] = signal;
  }
  return list;
}

// Starts the program at path (no search) with args and waits; the exit code, or 128 + the
// signal that ended it. The child starts with every signal at its default, as from a shell,
// whatever this process ignores (main ignores SIGXFSZ); status as SignalsNotAtDefault takes it.
// vfork, not posix_spawn: the C library's posix_spawn sets or asks every one of the 64 signals
// in the child, a system call each, where only those not at their default need a call; per
// module that was most of what the launcher added to the installer's own start.
std::int32_t SpawnAndWait(const std::vector<std::string>& args, int status) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const SignalList reset = SignalsNotAtDefault(status);
  // Until the child has made every handler the default, no handler of this process may run
  // in it: it shares this process's memory until it starts the program. Where this process
  // has no handler, no signal needs to be held back.
  sigset_t all, previous;
  if (reset.caught) {
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
  }
  volatile int childError = 0;
  const pid_t pid = vfork();
  if (pid == 0) {
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    for (int i = 0; i < reset.count; ++i) sigaction(reset.signals[i], &standard, nullptr);
    if (reset.caught) sigprocmask(SIG_SETMASK, &previous, nullptr);
    execve(argv[0], argv.data(), environ);
    childError = errno;
    _exit(127);
  }
  const int spawnError = pid < 0 ? errno : childError;
  if (reset.caught) pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  int ended = 0;
  if (pid > 0 && spawnError != 0) posix::RetryAfterSignal(waitpid, pid, &ended, 0);
  if (spawnError != 0) throw Failure(Describe("start", args[0], ErrnoText(spawnError)));
  if (posix::RetryAfterSignal(waitpid, pid, &ended, 0) < 0) {
    throw Failure(Describe("wait for", args[0], ErrnoText(errno)));
  }
  if (WIFSIGNALED(ended)) return 128 + WTERMSIG(ended);
  return WEXITSTATUS(ended);
}

// Where /proc/self/status cannot be opened, -1: every signal is then set to its default.
posix::Descriptor OpenOwnStatus() {
  return posix::Descriptor(open("/proc/self/status", O_RDONLY | O_CLOEXEC));
}

class PosixProcessRunner : public ProcessRunner {
 public:
  std::int32_t RunAndWait(const std::string& commandLine) override {
    return SpawnAndWait(SplitCommandLine(commandLine), status_.get());
  }

 private:
  // Kept open for every run: reading it again costs half of opening it anew.
  const posix::Descriptor status_ = OpenOwnStatus();
};

// Where program is found on PATH, as a shell finds it; nothing where it is not.
std::optional<std::string> FindOnPath(const std::string& program) {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  std::string::size_type start = 0;
  while (start <= path.size()) {
    std::string::size_type end = path.find(':', start);
    std::string dir = path.substr(start, end - start);
    if (!dir.empty()) {
      std::string candidate = Concat({dir, "/", program});
      if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return std::nullopt;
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
    WriteStandardError(Concat({shownTitle, ": ", shown, "\n"}));
    const bool desktop = std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY");
    const std::optional<std::string> zenity =
        presentation_ == Presentation::kWindows && desktop ? FindOnPath("zenity") : std::nullopt;
    if (zenity) {
      const char* kind = style == MessageStyle::kError ? "--error" : "--info";
      // The answer does not matter; the dialog only has to be closed. A dialog that cannot
      // be shown (zenity not runnable, a text too long for its command line) leaves the
      // message on standard error: it must not end the run that reports it.
      try {
        SpawnAndWait({*zenity, kind, "--no-markup", "--title=" + shownTitle, "--text=" + shown},
                     OpenOwnStatus().get());
      } catch (const Failure& failure) {
        WriteStandardError(Concat({shownTitle, ": the message could not be shown as a dialog: ",
                                   Escaped(failure.what(), LineBreaks::kKept), "\n"}));
      }
    }
  }

 private:
  Presentation presentation_;
};

}  // namespace

std::unique_ptr<Registry> OpenSystemRegistry() {
  const char* path = std::getenv("MODULE_LAUNCHER_REGISTRY");
  std::optional<RegFileRegistry> file;
  if (path && *path) file = RegFileRegistry::Load(path);
  return std::make_unique<RegFileRegistry>(file ? std::move(*file) : RegFileRegistry());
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
