// The handler std::terminate calls, in place of the C++ library's verbose one, whose name
// demangler alone was a twentieth of each program: this one says what the exception says
// of itself, without its type's name, and aborts, which leaves the core dump to read.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <exception>

namespace __gnu_cxx {

void __verbose_terminate_handler() {
  static bool terminating = false;  // what() may throw: it must not bring us back here
  if (!terminating) {
    terminating = true;
    constexpr char kHead[] = "terminate called after throwing an exception";
    ssize_t ignored = write(STDERR_FILENO, kHead, sizeof kHead - 1);
    try {
      if (const std::exception_ptr thrown = std::current_exception()) {
        std::rethrow_exception(thrown);
      }
    } catch (const std::exception& e) {
      ignored = write(STDERR_FILENO, ": ", 2);
      ignored = write(STDERR_FILENO, e.what(), std::strlen(e.what()));
    } catch (...) {
    }
    ignored = write(STDERR_FILENO, "\n", 1);
    static_cast<void>(ignored);
  }
  std::abort();
}

}  // namespace __gnu_cxx
