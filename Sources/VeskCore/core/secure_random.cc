/*
 * Fills a string of the asked size from getrandom, asking again after a short or interrupted read,
 * so the caller gets all the bytes or an error.
 */
#include "VeskCore/core/secure_random.h"

#include <sys/random.h>

#include <cerrno>

namespace vesk {

tl::expected<std::string, SystemError> secureRandomBytes(std::size_t count) {
  std::string bytes(count, '\0');
  std::size_t filled = 0;
  while (filled < count) {
    ssize_t got = ::getrandom(bytes.data() + filled, count - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(lastSystemError("getrandom"));
    }
    filled += static_cast<std::size_t>(got);
  }
  return bytes;
}

}  // namespace vesk
