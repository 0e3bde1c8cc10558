#include "vesk-remote/io.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace vesk::remote {

int write_all(int fd, const void* bytes, std::size_t count) {
  const char* p = static_cast<const char*>(bytes);
  while (count > 0) {
    ssize_t n = write(fd, p, count);
    if (n > 0) {
      p += n;
      count -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd w{fd, POLLOUT, 0};
      int r;
      do {
        r = poll(&w, 1, 2000);
      } while (r < 0 && errno == EINTR);
      if (r <= 0) return -1;
      continue;
    }
    return -1;
  }
  return 0;
}

int connect_to(const char* path) {
  std::size_t length = std::strlen(path);
  if (length > kMaxSocketPath) {
    errno = ENAMETOOLONG;
    return -1;
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path, length);
  int r;
  do {
    r = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

void Output::put(const void* bytes, std::size_t count) {
  const char* p = static_cast<const char*>(bytes);
  if (count >= kSize) {
    flush();
    if (write_all(1, p, count) != 0) failed_ = true;
    return;
  }
  if (used_ + count > kSize) flush();
  std::memcpy(buffer_ + used_, p, count);
  used_ += count;
}

void Output::put(const char* text) { put(text, std::strlen(text)); }

void Output::put(char c) {
  if (used_ == kSize) flush();
  buffer_[used_++] = c;
}

void Output::putNumber(long long value) {
  char digits[24];
  int n = 0;
  unsigned long long magnitude =
      value < 0 ? 0ULL - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
  do {
    digits[n++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (value < 0) digits[n++] = '-';
  if (used_ + static_cast<std::size_t>(n) > kSize) flush();
  while (n > 0) buffer_[used_++] = digits[--n];
}

bool Output::flush() {
  if (used_ > 0) {
    if (write_all(1, buffer_, used_) != 0) failed_ = true;
    used_ = 0;
  }
  return !failed_;
}

Output& out() {
  static Output stream;
  return stream;
}

long long read_number(const char* text) {
  // strtoll already saturates, skips white space and ignores trailing text.
  return std::strtoll(text, nullptr, 10);
}

long long now_ms() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return time_ms(t.tv_sec, t.tv_nsec);
}

double monotonic_seconds() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

std::size_t join_path(char* buffer, std::size_t capacity, const char* parent, const char* name) {
  std::size_t parentLength = std::strlen(parent);
  std::size_t nameLength = std::strlen(name);
  bool root = parentLength == 1 && parent[0] == '/';
  std::size_t total = root ? 1 + nameLength : parentLength + 1 + nameLength;
  if (total >= capacity) return 0;
  if (root) {
    buffer[0] = '/';
    std::memcpy(buffer + 1, name, nameLength);
  } else {
    std::memcpy(buffer, parent, parentLength);
    buffer[parentLength] = '/';
    std::memcpy(buffer + parentLength + 1, name, nameLength);
  }
  buffer[total] = '\0';
  return total;
}

}  // namespace vesk::remote
