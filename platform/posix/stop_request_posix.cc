// The signals that ask a program to end, held back by a handler that notes them.
#include <signal.h>

#include <array>
#include <cstring>
#include <string>

#include "platform/error.h"
#include "platform/stop_request.h"
#include "platform/text.h"

namespace ml {

namespace {

constexpr std::array<int, 3> kStopSignals = {SIGINT, SIGTERM, SIGHUP};

volatile sig_atomic_t requested = 0;  // the signal that came, or 0
int holders = 0;
struct sigaction previous[kStopSignals.size()];

void Note(int signal) {
  if (requested == 0) requested = signal;
}

}  // namespace

HeldStopRequests::HeldStopRequests() {
  if (holders++ > 0) return;
  requested = 0;
  struct sigaction note;
  std::memset(&note, 0, sizeof note);
  note.sa_handler = Note;
  sigemptyset(&note.sa_mask);
  note.sa_flags = SA_RESTART;  // a system call under way finishes; the check comes after it
  for (std::size_t i = 0; i < kStopSignals.size(); ++i) {
    sigaction(kStopSignals[i], nullptr, &previous[i]);
    if (previous[i].sa_handler != SIG_IGN) sigaction(kStopSignals[i], &note, nullptr);
  }
}

HeldStopRequests::~HeldStopRequests() {
  if (--holders > 0) return;
  for (std::size_t i = 0; i < kStopSignals.size(); ++i) {
    sigaction(kStopSignals[i], &previous[i], nullptr);
  }
  if (requested != 0) raise(requested);
}

void ThrowIfStopRequested() {
  if (holders > 0 && requested != 0) {
    throw StopRequested(Concat({"stopped by a request to end the program (signal ",
                                std::to_string(static_cast<int>(requested)), ")"}));
  }
}

}  // namespace ml
