#include "platform/error.h"

#include <cstring>

#include "platform/text.h"

namespace ml {

std::string Describe(const std::string& verb, const std::string& path, const std::string& reason) {
  return Escaped(verb + " '" + path + "': " + reason);
}

std::string ErrnoText(int err) { return std::strerror(err); }

}  // namespace ml
