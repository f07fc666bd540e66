#pragma once

#include <cerrno>

namespace tw::testing_support {

// Stand-ins for renameat2(RENAME_NOREPLACE) (tw::RenameNoReplaceCall): a file system that does
// not know the flag, and one failing with an I/O error.
inline int refuseRenameNoReplace(int, const char*, int, const char*) {
  errno = EINVAL;
  return -1;
}

inline int failRenameWithIOError(int, const char*, int, const char*) {
  errno = EIO;
  return -1;
}

}  // namespace tw::testing_support
