/*
 * Stores unsent requests as lines in a file beside the relay socket. spool_append takes the lock
 * through spool_open, makes room with spool_drop_front when the file would grow too big, then
 * writes at the end. Both steps need that lock held, and closing the descriptor gives it up.
 */
#include "vesk-remote/spool.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vesk-remote/io.h"

namespace vesk::remote {

namespace {

constexpr std::size_t kMaxSpooledRequest = 256 * 1024;
// The size check leaves out the time prefix of at most 21 bytes; the 32 bytes cover it, as 1048544
// + 21 is 1048565.
constexpr long long kSpoolLimit = 1048544;  // 1 MiB less 32
constexpr long long kSpoolKeep = 512 * 1024;

}  // namespace

int spool_open(const char* path, int access) {
  int fd = open(path, access | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  struct stat status;
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != getuid()) {
    close(fd);
    return -1;
  }
  while (flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      close(fd);
      return -1;
    }
  }
  return fd;
}

// With size 100 and count 30, the 70 bytes from offset 30 are written at 0 and the file is cut to
// 70.
void spool_drop_front(int fd, long long count) {
  struct stat status;
  if (fstat(fd, &status) != 0) return;
  long long size = status.st_size;
  if (count >= size) {
    if (ftruncate(fd, 0) != 0) return;
    return;
  }
  if (count <= 0) return;
  std::size_t rest = static_cast<std::size_t>(size - count);
  char* bytes = static_cast<char*>(std::malloc(rest));
  if (bytes == nullptr) return;
  ssize_t got = pread(fd, bytes, rest, count);
  if (got == static_cast<ssize_t>(rest)) {
    ssize_t put = pwrite(fd, bytes, rest, 0);
    if (put == static_cast<ssize_t>(rest) && ftruncate(fd, static_cast<off_t>(rest)) != 0) {
      // The old tail stays; the next drop sees it again.
    }
  }
  std::free(bytes);
}

void spool_append(const char* socketPath, const char* request, std::size_t length, long long at) {
  if (length > kMaxSpooledRequest) return;
  char path[kSpoolPathBuffer];
  int n = std::snprintf(path, sizeof path, "%s.spool", socketPath);
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof path) return;
  int fd = spool_open(path, O_RDWR | O_CREAT);
  if (fd < 0) return;
  fchmod(fd, 0600);
  struct stat status;
  // A 1,000,000-byte file and a 100,000-byte request pass the limit: the search starts at
  // 1,000,000 - 524,288 = 475,712 and cuts after the first newline found there.
  if (fstat(fd, &status) == 0 && status.st_size + static_cast<long long>(length) > kSpoolLimit) {
    // Keep about the newest 512 KiB of whole lines.
    long long from = status.st_size - kSpoolKeep;
    if (from < 0) from = 0;
    long long cut = -1;
    char chunk[4096];
    for (long long at_offset = from; cut < 0;) {
      ssize_t got = pread(fd, chunk, sizeof chunk, at_offset);
      if (got <= 0) break;
      const void* newline = std::memchr(chunk, '\n', static_cast<std::size_t>(got));
      if (newline != nullptr) {
        cut = at_offset + (static_cast<const char*>(newline) - chunk) + 1;
      }
      at_offset += got;
    }
    // Without a newline no line start is known, so the whole file goes.
    spool_drop_front(fd, cut < 0 ? status.st_size : cut);
  }
  char prefix[32];
  int prefixLength = std::snprintf(prefix, sizeof prefix, "%lld ", at);
  if (lseek(fd, 0, SEEK_END) >= 0 && write_all(fd, prefix, static_cast<std::size_t>(prefixLength)) == 0) {
    write_all(fd, request, length);
  }
  close(fd);
}

}  // namespace vesk::remote
