// The one failure type: what was attempted, on which path, and the system's own reason;
// and, where it is known, what that means for the user, said first in plain words.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace ml {

// What the system's answer means for the person at the screen, where it tells something they can
// act on; the launcher puts each into words in one place.
enum class Cause {
  kUnknown,             // nothing beyond the details
  kNoRoom,              // the disk, its room for files or the user's quota is used up
  kDiskError,           // the disk reported an error, or turned read-only once writing began
  kProgramsNotAllowed,  // the file system does not allow programs to be started from it
  kFileSystemLacks,     // the file system cannot do what the extraction needs
};

// Not a std::runtime_error: that class keeps its text in the library's older string type,
// whose code would otherwise be linked into every program.
class Failure : public std::exception {
 public:
  // Technical details only: "verb 'path': reason".
  explicit Failure(std::string_view details, Cause cause = Cause::kUnknown);
  // What happened and what the user can do, then the details after a blank line.
  Failure(std::string_view headline, std::string_view details, Cause cause = Cause::kUnknown);

  const char* what() const noexcept override { return what_.c_str(); }

  // Empty when the failure has not been put into plain words.
  const std::string& headline() const { return headline_; }
  const std::string& details() const { return details_; }
  // Kept by every layer that adds to the failure, for the one that puts it into words.
  Cause cause() const { return cause_; }

 private:
  std::string what_;
  std::string headline_;
  std::string details_;
  Cause cause_;
};

// "verb 'path': reason", the shape of every failure's details, escaped (Escaped): the path
// and the reason come from outside.
std::string Describe(std::string_view verb, std::string_view path, std::string_view reason);

// The text the C library gives for an errno value.
std::string ErrnoText(int err);

}  // namespace ml
