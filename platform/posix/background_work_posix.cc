// Background work in a child process that reports through a pipe.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/background_work.h"
#include "platform/error.h"

namespace ml {

namespace {

// The first byte of a child's report: what follows it is the work's text.
constexpr char kReturned = 'R';
constexpr char kThrew = 'F';

void WriteAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t put = write(fd, bytes.data() + done, bytes.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return;  // the parent is gone or gave up: nobody to tell
    done += static_cast<std::size_t>(put);
  }
}

}  // namespace

struct BackgroundWork::State {
  std::function<std::string()> work;
  pid_t child = -1;
  int report = -1;  // the reading end of the child's pipe

  void Reap(bool kill) {
    if (report >= 0) close(report);
    report = -1;
    if (child <= 0) return;
    if (kill) ::kill(child, SIGKILL);
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    child = -1;
  }
};

BackgroundWork::BackgroundWork(std::function<std::string()> work) : state_(new State) {
  state_->work = std::move(work);
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return;  // done when asked for
  const pid_t child = fork();
  if (child == 0) {
    close(ends[0]);
    std::string report;
    try {
      report = kReturned + state_->work();
    } catch (const Failure& failure) {
      report = kThrew + failure.details();
    } catch (...) {
      _exit(1);  // no report: the parent does the work itself
    }
    WriteAll(ends[1], report);
    _exit(0);
  }
  close(ends[1]);
  if (child < 0) {
    close(ends[0]);
    return;
  }
  state_->child = child;
  state_->report = ends[0];
}

BackgroundWork::~BackgroundWork() { state_->Reap(true); }

std::string BackgroundWork::Result() {
  std::string report;
  if (state_->report >= 0) {
    char buffer[4096];
    while (true) {
      const ssize_t got = read(state_->report, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      report.append(buffer, static_cast<std::size_t>(got));
    }
  }
  state_->Reap(false);
  if (report.empty()) return state_->work();
  if (report[0] == kThrew) throw Failure(report.substr(1));
  return report.substr(1);
}

}  // namespace ml
