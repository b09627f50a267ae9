// Work that runs beside the program's own until its result is asked for, so that a second
// processor does it while the first does something else (the integrity check beside the
// copying of the files it checks).
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace ml {

// On POSIX the work runs in a child process, a copy of the program as it is when the work
// begins: it may read what the program has open, and nothing it changes is seen by the
// program, which gets only the text it returns. Where no child can be started, and on Windows,
// it runs when its result is asked for.
class BackgroundWork {
 public:
  explicit BackgroundWork(std::function<std::string()> work);
  // Ends work whose result was never asked for.
  ~BackgroundWork();
  BackgroundWork(const BackgroundWork&) = delete;
  BackgroundWork& operator=(const BackgroundWork&) = delete;

  // Waits for the work and gives the text it returned; a Failure it threw is thrown again
  // with the same text. Work that ended without a result (its process was killed) is done
  // again here, as is work asked for a second time.
  std::string Result();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace ml
