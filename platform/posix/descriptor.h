// The POSIX adapters' one owner of a file descriptor, and their one retry of a call that a
// signal interrupted.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace ml::posix {

// Owns one descriptor, or none (-1), and closes it when it goes, on every way out of a scope,
// leaving errno as it was, so a failure's errno read after the scope is the failure's. Moving
// hands the descriptor on; release() hands it to a keeper outside any owner, such as a class
// whose header Windows shares and which holds a NativeFile: that class's destructor gives it
// back to an owner that goes at once, Descriptor{fd}.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) noexcept : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) {
      Drop();
      fd_ = other.release();
    }
    return *this;
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { Drop(); }

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  int release() noexcept { return std::exchange(fd_, -1); }

  // Closes it now: 0, or -1 with errno set, where a write the system had put off may fail
  // last. Never retried: on Linux the descriptor is gone even when close reports EINTR, and a
  // second close could close a descriptor another thread has just been given.
  int Close() noexcept { return fd_ < 0 ? 0 : close(release()); }

 private:
  void Drop() noexcept {
    if (fd_ < 0) return;
    const int saved = errno;
    close(release());
    errno = saved;
  }

  int fd_ = -1;
};

// call(args...), called again for as long as it fails (-1) with EINTR, as a slow call does
// when a signal is handled meanwhile; what the last call returned, with its errno.
template <typename Call, typename... Args>
auto RetryAfterSignal(Call&& call, Args&&... args) -> decltype(call(args...)) {
  decltype(call(args...)) result;
  do {
    result = call(args...);
  } while (result == -1 && errno == EINTR);
  return result;
}

}  // namespace ml::posix
