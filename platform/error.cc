/*
 * Builds the texts a Failure carries: what() is the details alone, or the headline, a blank line
 * and the details; Describe shapes and escapes those details.
 */
#include "platform/error.h"

#include <cstring>

#include "platform/text.h"

namespace ml {

Failure::Failure(std::string_view details, Cause cause)
    : what_(details), details_(details), cause_(cause) {}

Failure::Failure(std::string_view headline, std::string_view details, Cause cause)
    : what_(Concat({headline, "\n\n", details})),
      headline_(headline),
      details_(details),
      cause_(cause) {}

std::string Describe(std::string_view verb, std::string_view path, std::string_view reason) {
  return Escaped(Concat({verb, " '", path, "': ", reason}));
}

// strerror's text is copied into the string at once, before a later call can reuse its buffer.
std::string ErrnoText(int err) { return std::strerror(err); }

}  // namespace ml
