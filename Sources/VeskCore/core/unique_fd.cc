/*
 * Closes an owned descriptor when it is replaced, and moves whole buffers through system calls
 * that may transfer only part of them.
 */
#include "VeskCore/core/unique_fd.h"

#include <sys/socket.h>
#include <unistd.h>

namespace vesk {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

tl::expected<void, SystemError> writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // An interrupted call wrote nothing, so data is unchanged and the same bytes are tried
      // again.
      if (errno == EINTR) continue;
      return tl::unexpected(lastSystemError("write", path));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

tl::expected<void, SystemError> sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // With MSG_NOSIGNAL a closed peer shows up as an EPIPE error rather than a SIGPIPE signal.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(lastSystemError("send"));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

tl::expected<std::string, SystemError> readAll(int fd, const std::string& path) {
  std::string out;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      // On an error the bytes gathered so far are discarded; the caller gets only the error.
      return tl::unexpected(lastSystemError("read", path));
    }
    if (n == 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace vesk
