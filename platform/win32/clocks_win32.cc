// The C++ library's two clocks, over the calls the POSIX-threads library made for them. The
// programs are linked with the compiler's run-time for Windows' own threads (CMakeLists.txt),
// whose library has no monotonic clock: its steady_clock follows the wall clock, so that a
// lock's wait or a run's duration would jump with it. Linked into the programs only (the
// tests keep the library's own).
#include <windows.h>

#include <chrono>
#include <cstdint>

std::chrono::system_clock::time_point std::chrono::system_clock::now() noexcept {
  // 100-nanosecond ticks since 1601-01-01, the epoch of FILETIME.
  constexpr std::uint64_t kTicksFrom1601To1970 = 116444736000000000;
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  const std::uint64_t ticks = (std::uint64_t{now.dwHighDateTime} << 32) | now.dwLowDateTime;
  return time_point(duration(static_cast<std::int64_t>(ticks - kTicksFrom1601To1970) * 100));
}

std::chrono::steady_clock::time_point std::chrono::steady_clock::now() noexcept {
  LARGE_INTEGER count;
  LARGE_INTEGER frequency;  // counts a second, fixed at boot
  QueryPerformanceCounter(&count);
  QueryPerformanceFrequency(&frequency);
  const std::int64_t seconds = count.QuadPart / frequency.QuadPart;
  const std::int64_t rest = count.QuadPart % frequency.QuadPart;
  return time_point(std::chrono::seconds(seconds) +
                    std::chrono::nanoseconds(rest * 1000000000 / frequency.QuadPart));
}
