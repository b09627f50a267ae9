#include "platform/error.h"

#include <cstring>

namespace ml {

std::string Describe(const std::string& verb, const std::string& path, const std::string& reason) {
  return verb + " '" + path + "': " + reason;
}

std::string ErrnoText(int err) { return std::strerror(err); }

}  // namespace ml
