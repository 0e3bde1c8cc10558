/*
 * Reads a file with pread in pieces of up to 64 KiB; they share one buffer, so a view given to the
 * callback holds only until it returns.
 */
#include "VeskCore/core/platform/file_pieces.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

namespace vesk::platform {

bool readPieces(int fd, const std::function<void(std::string_view)>& take) {
  std::vector<char> buffer(1 << 16);
  for (off_t at = 0;;) {
    ssize_t count = ::pread(fd, buffer.data(), buffer.size(), at);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return false;
    if (count == 0) return true;
    take(std::string_view(buffer.data(), static_cast<std::size_t>(count)));
    at += count;
  }
}

}  // namespace vesk::platform
