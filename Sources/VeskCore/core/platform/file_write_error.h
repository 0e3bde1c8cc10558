// The error of a failed file write, as a person sees it: a kind chosen from
// the POSIX error, the file's path and that POSIX error. Plain value; any thread.
#pragma once

#include <string>

namespace vesk {

struct FileWriteError {
  enum class Code {
    fileWriteNoPermission,    // EPERM, EACCES
    fileNoSuchFile,           // ENOENT
    fileWriteOutOfSpace,      // ENOSPC, EDQUOT
    fileWriteVolumeReadOnly,  // EROFS
    fileWriteUnknown,         // any other
  };

  Code code = Code::fileWriteUnknown;
  std::string path;  // the file, never a temporary one
  int posixCode = 0;  // the underlying errno

  // The error for errno `code` on path.
  static FileWriteError fromErrno(int code, std::string path);

  // "Couldn't write /a/b: Permission denied"
  std::string description() const;
  bool operator==(const FileWriteError&) const = default;
};

}  // namespace vesk
