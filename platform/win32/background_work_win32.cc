// Background work on Windows: done when its result is asked for. The files the launcher
// extracts are flushed one by one as they are closed, so there is no wait on the disk for a
// second thread to fill.
#include <utility>

#include "platform/background_work.h"

namespace ml {

struct BackgroundWork::State {
  std::function<std::string()> work;
};

BackgroundWork::BackgroundWork(std::function<std::string()> work) : state_(new State) {
  state_->work = std::move(work);
}

BackgroundWork::~BackgroundWork() = default;

std::string BackgroundWork::Result() { return state_->work(); }

}  // namespace ml
