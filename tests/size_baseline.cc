// The least C++ program, built, linked and stripped as the shipped ones are, with their entry
// point and terminate handler: a string, a vector and an exception. Its size is what the C and
// C++ libraries cost any program; the image tests hold the shipped programs' own bytes above it.
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "platform/program_main.h"

namespace {

// An exception class of its own, as the programs' failures are.
class Unexpected : public std::exception {
 public:
  explicit Unexpected(std::string text) : text_(std::move(text)) {}
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

}  // namespace

int ProgramMain(const std::vector<std::string>& args) {
  try {
    if (args.size() > 1) throw Unexpected("unexpected argument " + args[1]);
  } catch (const std::exception&) {
    return 2;
  }
  return 0;
}
