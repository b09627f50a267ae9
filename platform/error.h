// The one failure type: what was attempted, on which path, and the system's own reason.
#pragma once

#include <stdexcept>
#include <string>

namespace ml {

class Failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "verb 'path': reason", the shape of every failure message.
std::string Describe(const std::string& verb, const std::string& path, const std::string& reason);

// The text the C library gives for an errno value.
std::string ErrnoText(int err);

}  // namespace ml
