// POSIX desktop: anyone may be watching (a message without a display already goes to
// standard error alone), and progress is a line on standard error when that is a terminal.
#include <unistd.h>

#include "platform/platform.h"
#include "platform/standard_streams.h"
#include "platform/text.h"

namespace ml {

namespace {

// One line, rewritten in place for each module and erased at the end.
class TerminalProgress : public ProgressDisplay {
 public:
  ~TerminalProgress() override { WriteStandardError("\r\033[K"); }

  void Show(const std::string& module, std::size_t number, std::size_t count) override {
    Line(Concat({std::to_string(number), " of ", std::to_string(count), ": installing ", module}));
  }
  void Say(const std::string& text) override { Line(text); }
  bool CancelRequested() override { return false; }  // Ctrl-C ends the whole process instead

 private:
  static void Line(const std::string& text) {
    // A file name may hold any byte: none of them may move the cursor or talk to the terminal.
    WriteStandardError("\r\033[K" + Escaped(text));
  }
};

class PosixDesktop : public Desktop {
 public:
  bool Visible() override { return true; }
  std::unique_ptr<ProgressDisplay> OpenProgress(const std::string&) override {
    if (isatty(STDERR_FILENO) != 1) return nullptr;
    return std::make_unique<TerminalProgress>();
  }
};

}  // namespace

std::unique_ptr<Desktop> SystemDesktop() { return std::make_unique<PosixDesktop>(); }

}  // namespace ml
