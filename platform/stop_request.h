// Requests to end the program (SIGINT, SIGTERM and SIGHUP on POSIX; the end of the session on
// Windows) held back while work that must be undone first is under way.
#pragma once

#include "platform/error.h"

namespace ml {

// While one exists, a request to end the program does not end it at once: it is noted, and
// ThrowIfStopRequested throws, so that the work is undone on the way out. When the last one
// goes, a request that came ends the program as it would have. Requests the program was
// started to ignore stay ignored.
class HeldStopRequests {
 public:
  HeldStopRequests();
  ~HeldStopRequests();
  HeldStopRequests(const HeldStopRequests&) = delete;
  HeldStopRequests& operator=(const HeldStopRequests&) = delete;
};

// A run stopped by a request to end the program, told apart so that its report, which
// nobody may be left to read, goes to the log and standard error, never to a window.
class StopRequested : public Failure {
 public:
  using Failure::Failure;
};

// Throws StopRequested ("stopped by a request to end the program ...") when one came while
// requests are held.
void ThrowIfStopRequested();

}  // namespace ml
