/*
 * Supplies the jobs with complete writes, Unix socket connections, renames that do not overwrite,
 * number parsing, clocks and path joining. Output gathers small pieces and passes them to
 * write_all when its buffer fills or flush is called. send_start writes to descriptor 1 directly,
 * so text still buffered for that descriptor must be flushed first to keep its place. A failed
 * write is remembered in failed_, so the result of a later flush also covers earlier puts.
 */
#include "vesk-remote/io.h"

#include <fcntl.h>
#include <poll.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace vesk::remote {

// Returns 0 once all bytes are written and -1 on failure, when part of them may already be out. On
// a non-blocking descriptor it waits up to 2 s for room, counted anew after progress.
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
    // close may change errno, so the reason for the failed connect is kept for the caller.
    int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

// Connects without blocking and returns an ordinary blocking descriptor, or -1 with errno set, to
// ETIMEDOUT when the time runs out.
int connect_within(const char* path, int timeout_ms) {
  std::size_t length = std::strlen(path);
  if (length > kMaxSocketPath) {
    errno = ENAMETOOLONG;
    return -1;
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path, length);
  int r = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  if (r < 0 && (errno == EINPROGRESS || errno == EAGAIN || errno == EINTR)) {
    // A unix socket whose queue is full answers EAGAIN at once; a later
    // attempt within the time may find room.
    const double until = monotonic_seconds() + timeout_ms / 1000.0;
    for (;;) {
      // The attempt is still under way here, so it is awaited rather than started again; EAGAIN
      // instead falls through to a new connect after a 10 ms pause.
      if (errno == EINPROGRESS || errno == EINTR) {
        pollfd w{fd, POLLOUT, 0};
        double left = until - monotonic_seconds();
        // Rounding up by 1 ms keeps a remainder below a millisecond from becoming a wait of zero.
        int p = left > 0 ? poll(&w, 1, static_cast<int>(left * 1000) + 1) : 0;
        if (p > 0) {
          int error = 0;
          socklen_t size = sizeof error;
          // Being writable only says that the attempt has finished; SO_ERROR tells whether it
          // succeeded.
          if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
          r = error == 0 ? 0 : -1;
          errno = error;
          break;
        }
        if (p == 0 || errno != EINTR) {
          r = -1;
          errno = p == 0 ? ETIMEDOUT : errno;
          break;
        }
        continue;
      }
      if (monotonic_seconds() >= until) {
        r = -1;
        errno = ETIMEDOUT;
        break;
      }
      timespec pause{0, 10 * 1000 * 1000};
      nanosleep(&pause, nullptr);
      r = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
      if (r == 0 || (errno != EAGAIN && errno != EINPROGRESS && errno != EINTR)) break;
    }
  }
  if (r < 0) {
    int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

int rename_no_replace(const char* from, const char* to) {
  return static_cast<int>(syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE));
}

// Builds an unused name in the same folder, so the rename stays within one file system. For
// "/run/a/s", process 12 and a first call, that is "/run/a/.vesk-gone-12-0"; the counter separates
// later calls.
bool remove_judged(const char* path, unsigned long long device, unsigned long long inode) {
  static unsigned taken = 0;
  const char* slash = std::strrchr(path, '/');
  const int folder = slash ? static_cast<int>(slash - path) + 1 : 0;
  char aside[4200];
  int n = snprintf(aside, sizeof aside, "%.*s.vesk-gone-%d-%u", folder, path, static_cast<int>(getpid()), taken++);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof aside) return false;
  return remove_judged_through(path, aside, device, inode);
}

bool remove_judged_through(const char* path, const char* aside, unsigned long long device, unsigned long long inode) {
  // Moving the file first and checking it afterwards means that the file compared is the one
  // unlinked, even if path is given to another file meanwhile.
  if (rename_no_replace(path, aside) != 0) return false;
  struct stat status;
  if (lstat(aside, &status) == 0 && status.st_dev == device && status.st_ino == inode) {
    unlink(aside);
    return true;
  }
  // Another file took the name after the judgement: it goes back. When yet
  // another holds the name by now, it stays aside rather than be lost.
  (void)rename_no_replace(aside, path);
  errno = ESTALE;
  return false;
}

void Output::put(const void* bytes, std::size_t count) {
  const char* p = static_cast<const char*>(bytes);
  // A piece as large as the buffer is written directly, after a flush that keeps the bytes in
  // order.
  if (count >= kSize) {
    flush();
    if (write_all(fd_, p, count) != 0) failed_ = true;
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
  // Digits are stored last first: -120 is held as "021-" and copied out backwards.
  if (value < 0) digits[n++] = '-';
  if (used_ + static_cast<std::size_t>(n) > kSize) flush();
  while (n > 0) buffer_[used_++] = digits[--n];
}

bool Output::flush() {
  if (used_ > 0) {
    if (write_all(fd_, buffer_, used_) != 0) failed_ = true;
    used_ = 0;
  }
  return !failed_;
}

Output& out() {
  static Output stream;
  return stream;
}

Output& errors_out() {
  static Output stream(2);
  return stream;
}

// Copies at most the given number of bytes to descriptor 1. A file that ends sooner still counts
// as success; false means that a read or write failed.
bool send_start(int fd, long long most) {
  char buffer[65536];
  long long left = most;
  while (left > 0) {
    const std::size_t ask = left < static_cast<long long>(sizeof buffer) ? static_cast<std::size_t>(left) : sizeof buffer;
    const ssize_t n = read(fd, buffer, ask);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    if (write_all(1, buffer, static_cast<std::size_t>(n)) != 0) return false;
    left -= n;
  }
  return true;
}

long long read_number(const char* text) {
  // strtoll already saturates, skips white space and ignores trailing text.
  return std::strtoll(text, nullptr, 10);
}

long long whole_number(const char* text) {
  // At most 15 digits keeps the value below 10^15, so the sum cannot overflow. "007" gives 7,
  // while "", "-1" and "5s" give -1.
  if (text[0] == '\0' || std::strlen(text) > 15) return -1;
  long long value = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return -1;
    value = value * 10 + (*c - '0');
  }
  return value;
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

// Returns the joined length, or 0 with the buffer untouched when the path and its NUL do not fit.
// "/" and "etc" give "/etc" (4), "/srv" and "a" give "/srv/a" (6).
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
