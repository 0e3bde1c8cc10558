/*
 * Flushes a descriptor with fsync, starting again when a signal interrupts it, and does the same
 * for the folder that holds a path.
 */
#include "VeskCore/core/platform/full_sync.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "VeskCore/core/platform/link_target.h"

namespace vesk::platform {

int fullSync(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

void flushFolderOf(const std::string& path) {
  std::string folder = folderOf(path);
  if (folder.empty()) folder = ".";
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)fullSync(fd);
  ::close(fd);
}

}  // namespace vesk::platform
