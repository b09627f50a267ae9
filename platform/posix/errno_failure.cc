/*
 * Turns an errno value into a user-facing Cause, and builds a Failure whose text and cause both
 * come from that one value.
 */
#include "platform/posix/errno_failure.h"

#include <cerrno>

namespace ml {

Cause CauseOfErrno(int err) {
  switch (err) {
    case ENOSPC:
    case EDQUOT:
      return Cause::kNoRoom;
    case EIO:
    case EROFS:
      return Cause::kDiskError;
    case ENOSYS:
    case EOPNOTSUPP:
      return Cause::kFileSystemLacks;
    default:
      return Cause::kUnknown;
  }
}

// err is read once by the caller, so pass errno as saved right after the failing call, before
// anything else may change it.
Failure ErrnoFailure(const std::string& verb, const std::string& path, int err) {
  return Failure(Describe(verb, path, ErrnoText(err)), CauseOfErrno(err));
}

}  // namespace ml
