// An owned file descriptor, and read/write loops that survive EINTR and
// partial transfers. Any thread; a UniqueFd is not shared.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

#include "VeskCore/core/system_error.h"

namespace vesk {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Writes every byte, repeating after EINTR and partial writes. Sockets get MSG_NOSIGNAL
// through sendAll instead.
tl::expected<void, SystemError> writeAll(int fd, std::string_view data, const std::string& path = {});

// Sends every byte on a socket with MSG_NOSIGNAL, repeating after EINTR and partial sends.
tl::expected<void, SystemError> sendAll(int fd, std::string_view data);

// Reads to end of file, repeating after EINTR.
tl::expected<std::string, SystemError> readAll(int fd, const std::string& path = {});

}  // namespace vesk
