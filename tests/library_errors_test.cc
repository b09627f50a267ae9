// The programs' own versions of the C++ library's error reports: misuse still ends in an
// exception the programs' last handler can show, with the library's text filled in.
#include <gtest/gtest.h>

#include <exception>
#include <new>
#include <string>
#include <vector>

namespace {

std::string TextOf(void (*misuse)()) {
  try {
    misuse();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "nothing thrown";
}

TEST(LibraryErrors, MisuseThrowsTheLibrarysText) {
  const struct {
    const char* what;
    void (*misuse)();
    const char* text;
  } cases[] = {
      {"formatted: at() past the end", [] { (void)std::string("abc").at(7); },
       "basic_string::at: __n (which is 7) >= this->size() (which is 3)"},
      {"formatted with a name: substr() past the end", [] { (void)std::string("abc").substr(9); },
       "basic_string::substr: __pos (which is 9) > this->size() (which is 3)"},
      {"plain: a string too long", [] { std::string().reserve(std::string().max_size() + 1); },
       "basic_string::_M_create"},
      {"vector at() past the end", [] { (void)std::vector<int>(2).at(2); },
       "vector::_M_range_check: __n (which is 2) >= this->size() (which is 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(TextOf(c.misuse), c.text);
  }
}

TEST(LibraryErrors, AllocationFailureIsStillBadAlloc) {
  EXPECT_THROW(std::__throw_bad_alloc(), std::bad_alloc);
}

}  // namespace
