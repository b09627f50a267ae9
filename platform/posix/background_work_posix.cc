// Background work in a child process that reports through a pipe.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/background_work.h"
#include "platform/error.h"
#include "platform/posix/descriptor.h"

namespace ml {

namespace {

// The first byte of a child's report: what follows it is the work's text.
constexpr char kReturned = 'R';
constexpr char kThrew = 'F';

void WriteAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t put =
        posix::RetryAfterSignal(write, fd, bytes.data() + done, bytes.size() - done);
    if (put <= 0) return;  // the parent is gone or gave up: nobody to tell
    done += static_cast<std::size_t>(put);
  }
}

}  // namespace

struct BackgroundWork::State {
  std::function<std::string()> work;
  pid_t child = -1;
  posix::Descriptor report;  // the reading end of the child's pipe

  void Reap(bool kill) {
    report.Close();
    if (child <= 0) return;
    if (kill) ::kill(child, SIGKILL);
    posix::RetryAfterSignal(waitpid, child, nullptr, 0);
    child = -1;
  }
};

BackgroundWork::BackgroundWork(std::function<std::string()> work) : state_(new State) {
  state_->work = std::move(work);
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return;  // done when asked for
  posix::Descriptor reading(ends[0]);
  posix::Descriptor writing(ends[1]);
  const pid_t child = fork();
  if (child == 0) {
    // The child ends by _exit, which leaves its owners be: the system closes its copies.
    reading.Close();
    std::string report;
    try {
      report = kReturned + state_->work();
    } catch (const Failure& failure) {
      report = kThrew + failure.details();
    } catch (...) {
      _exit(1);  // no report: the parent does the work itself
    }
    WriteAll(writing.get(), report);
    _exit(0);
  }
  // Only the child's copy may stay open, so that the report ends when the child does.
  writing.Close();
  if (child < 0) return;
  state_->child = child;
  state_->report = std::move(reading);
}

BackgroundWork::~BackgroundWork() { state_->Reap(true); }

std::string BackgroundWork::Result() {
  std::string report;
  if (state_->report.valid()) {
    char buffer[4096];
    ssize_t got;
    while ((got = posix::RetryAfterSignal(read, state_->report.get(), buffer, sizeof buffer)) > 0) {
      report.append(buffer, static_cast<std::size_t>(got));
    }
  }
  state_->Reap(false);
  if (report.empty()) return state_->work();
  if (report[0] == kThrew) throw Failure(report.substr(1));
  return report.substr(1);
}

}  // namespace ml
