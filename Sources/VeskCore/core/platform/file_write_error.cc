/*
 * Sorts errno values into kinds of write failure but words the message from the errno itself, so
 * EPERM and EACCES share a kind yet read differently.
 */
#include "VeskCore/core/platform/file_write_error.h"

#include <cerrno>
#include <cstring>

namespace vesk {

FileWriteError FileWriteError::fromErrno(int code, std::string path) {
  Code kind = Code::fileWriteUnknown;
  switch (code) {
    case EPERM:
    case EACCES: kind = Code::fileWriteNoPermission; break;
    case ENOENT: kind = Code::fileNoSuchFile; break;
    case ENOSPC:
    case EDQUOT: kind = Code::fileWriteOutOfSpace; break;
    case EROFS: kind = Code::fileWriteVolumeReadOnly; break;
    default: break;
  }
  return FileWriteError{kind, std::move(path), code};
}

std::string FileWriteError::description() const {
  return "Couldn't write " + path + ": " + std::strerror(posixCode);
}

}  // namespace vesk
