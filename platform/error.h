// The one failure type: what was attempted, on which path, and the system's own reason;
// and, where it is known, what that means for the user, said first in plain words.
#pragma once

#include <exception>
#include <string>

namespace ml {

// Not a std::runtime_error: that class keeps its text in the library's older string type,
// whose code would otherwise be linked into every program.
class Failure : public std::exception {
 public:
  // Technical details only: "verb 'path': reason".
  explicit Failure(const std::string& details) : what_(details), details_(details) {}
  // What happened and what the user can do, then the details after a blank line.
  Failure(const std::string& headline, const std::string& details)
      : what_(headline + "\n\n" + details), headline_(headline), details_(details) {}

  const char* what() const noexcept override { return what_.c_str(); }

  // Empty when the failure has not been put into plain words.
  const std::string& headline() const { return headline_; }
  const std::string& details() const { return details_; }

 private:
  std::string what_;
  std::string headline_;
  std::string details_;
};

// "verb 'path': reason", the shape of every failure's details, escaped (Escaped): the path
// and the reason come from outside.
std::string Describe(const std::string& verb, const std::string& path, const std::string& reason);

// The text the C library gives for an errno value.
std::string ErrnoText(int err);

}  // namespace ml
