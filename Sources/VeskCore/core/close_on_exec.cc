/*
 * Sets and reads the close-on-exec flag, which keeps descriptors out of programs started with
 * exec. markAllOpen tries one kernel call first, and otherwise gathers numbers from /proc/self/fd
 * and hands them one by one to mark.
 */
#include "VeskCore/core/close_on_exec.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <vector>

namespace vesk {

namespace CloseOnExec {

void mark(std::initializer_list<int> descriptors) {
  for (int fd : descriptors) {
    if (fd < 0) continue;
    int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0) continue;
    ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

void markAllOpen() {
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  // Older kernels: walk the descriptor list. The walk's own descriptor is
  // collected too; marking it is harmless.
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return;
  std::vector<int> found;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    // Skips the "." and ".." entries, which are no descriptors.
    if (name.empty() || name[0] < '0' || name[0] > '9') continue;
    int fd = std::atoi(entry->d_name);
    if (fd > 2) found.push_back(fd);
  }
  ::closedir(dir);
  for (int fd : found) mark(fd);
}

bool isMarked(int descriptor) {
  if (descriptor < 0) return false;
  int flags = ::fcntl(descriptor, F_GETFD);
  return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

}  // namespace CloseOnExec

tl::expected<PipeEnds, SystemError> notInherited() {
  int fds[2];
  // The flag is set as the pipe is made: with a separate fcntl, another thread could fork and exec
  // in between and leak both ends.
  if (::pipe2(fds, O_CLOEXEC) != 0) return tl::unexpected(lastSystemError("pipe"));
  return PipeEnds{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

}  // namespace vesk
