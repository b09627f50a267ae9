// Background work on Windows: done when its result is asked for. The files the launcher
// extracts are flushed one by one as they are closed, so there is no wait on the disk for a
// second thread to fill.
#include <utility>

#include "platform/background_work.h"
#include "platform/error.h"

namespace ml {

struct BackgroundWork::State {
  std::function<std::string()> work;
  bool asked = false;
};

BackgroundWork::BackgroundWork(std::function<std::string()> work) : state_(new State) {
  state_->work = std::move(work);
}

BackgroundWork::~BackgroundWork() = default;

std::string BackgroundWork::Result() {
  if (state_->asked) throw Failure("the result of background work was asked for twice");
  state_->asked = true;
  return state_->work();
}

}  // namespace ml
