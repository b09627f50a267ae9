// Failures from the system's errno values, with the cause each value shows.
#pragma once

#include <string>

#include "platform/error.h"

namespace ml {

// What errno value err means for the user: no room (ENOSPC, EDQUOT), a disk error (EIO;
// EROFS, which once the host folder was found writable means that the file system turned
// read-only under the run), a file system lacking a call (ENOSYS, EOPNOTSUPP); anything else
// is kUnknown.
Cause CauseOfErrno(int err);

// Failure "verb 'path': the system's reason" for err, with its cause.
Failure ErrnoFailure(const std::string& verb, const std::string& path, int err);

}  // namespace ml
