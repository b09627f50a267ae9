// The handler std::terminate calls, in place of the C++ library's verbose one: that one
// writes the exception's demangled type to standard error, which a GUI program does not
// have, and its name demangler and the formatted printing it uses were a quarter of each
// program. Linked into the programs only (the tests keep the verbose one).
#include <cstdlib>

namespace __gnu_cxx {

void __verbose_terminate_handler() { std::abort(); }

}  // namespace __gnu_cxx
