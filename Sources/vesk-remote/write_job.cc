#include "write_job.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "io.h"

namespace vesk::remote {

namespace {

constexpr int kConflict = 9;
constexpr std::size_t kPieceSize = 64 * 1024;

char target[8192];
char temporary[8192 + 16];
char piece[kPieceSize];

void say(const char* text) { write_all(2, text, std::strlen(text)); }

int fail_with_errno(int code, bool removeTemporary) {
  int saved = code;
  if (removeTemporary) unlink(temporary);
  say(std::strerror(saved));
  say("\n");
  return 1;
}

int conflict(bool removeTemporary) {
  if (removeTemporary) unlink(temporary);
  say("changed on the server\n");
  return kConflict;
}

// True when the file no longer is the version the caller saw: gone, or with
// another modification time.
bool changed_since(long long baseTime) {
  if (baseTime <= 0) return false;
  struct stat now;
  if (stat(target, &now) != 0) return errno == ENOENT || errno == ENOTDIR;
  return time_ms(now.st_mtim.tv_sec, now.st_mtim.tv_nsec) != baseTime;
}

}  // namespace

int run_write(int argc, char** argv) {
  if (argc != 3 && argc != 5) return 64;
  long long size = read_number(argv[2]);
  if (size < 0) return 64;
  if (argc == 5 && std::strcmp(argv[3], "--if-modified") != 0) return 64;
  long long baseTime = argc == 5 ? read_number(argv[4]) : 0;

  std::size_t given = std::strlen(argv[1]);
  if (given >= sizeof target) return fail_with_errno(ENAMETOOLONG, false);
  std::memcpy(target, argv[1], given + 1);
  char resolved[PATH_MAX];
  if (realpath(target, resolved) != nullptr && std::strlen(resolved) < sizeof target) {
    std::memcpy(target, resolved, std::strlen(resolved) + 1);
  }

  struct stat old;
  bool exists = stat(target, &old) == 0;
  bool missing = !exists && (errno == ENOENT || errno == ENOTDIR);
  // A file deleted since the caller's version is a conflict too: writing it
  // again would bring back what someone removed.
  if (baseTime > 0 && ((exists && time_ms(old.st_mtim.tv_sec, old.st_mtim.tv_nsec) != baseTime) || missing)) {
    return conflict(false);
  }

  std::snprintf(temporary, sizeof temporary, "%s.vesk-XXXXXX", target);
  int fd = mkostemp(temporary, O_CLOEXEC);
  bool inPlace = false;
  char* content = nullptr;
  if (fd < 0) {
    if (errno != EPERM && errno != EACCES && errno != ENAMETOOLONG) return fail_with_errno(errno, false);
    inPlace = true;
    content = static_cast<char*>(std::malloc(size > 0 ? static_cast<std::size_t>(size) : 1));
    if (content == nullptr) return 1;
  }

  long long received = 0;
  while (received < size) {
    std::size_t want = size - received < static_cast<long long>(kPieceSize) ? static_cast<std::size_t>(size - received)
                                                                             : kPieceSize;
    char* into = inPlace ? content + received : piece;
    ssize_t n = read(0, into, want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (!inPlace && write_all(fd, piece, static_cast<std::size_t>(n)) != 0) {
      int saved = errno;
      close(fd);
      return fail_with_errno(saved, true);
    }
    received += n;
  }
  if (received < size) {
    if (!inPlace) {
      close(fd);
      unlink(temporary);
    }
    std::free(content);
    say("the connection dropped part-way, so the file wasn't changed\n");
    return 1;
  }

  if (inPlace) {
    if (changed_since(baseTime)) {
      std::free(content);
      return conflict(false);
    }
    // The old content stays until the new content is complete: no truncation
    // before the write, only after it.
    fd = open(target, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
      int saved = errno;
      std::free(content);
      return fail_with_errno(saved, false);
    }
    int written = write_all(fd, content, static_cast<std::size_t>(size));
    int saved = errno;
    std::free(content);
    if (written != 0 || ftruncate(fd, size) != 0) {
      if (written == 0) saved = errno;
      close(fd);
      return fail_with_errno(saved, false);
    }
  } else {
    mode_t mode;
    if (exists) {
      mode = old.st_mode & 07777;
      // Set-id bits belong to the old owner; the new file is ours.
      struct stat fresh;
      if (fstat(fd, &fresh) == 0) {
        if (fresh.st_uid != old.st_uid) mode &= ~static_cast<mode_t>(S_ISUID);
        if (fresh.st_gid != old.st_gid) mode &= ~static_cast<mode_t>(S_ISGID);
      }
    } else {
      mode_t mask = umask(0);
      umask(mask);
      mode = 0666 & ~mask;
    }
    fchmod(fd, mode);
  }

  if (fsync(fd) != 0 && errno != EINVAL && errno != EOPNOTSUPP) {
    int saved = errno;
    close(fd);
    return fail_with_errno(saved, !inPlace);
  }
  if (close(fd) != 0) return fail_with_errno(errno, !inPlace);
  if (!inPlace) {
    if (changed_since(baseTime)) return conflict(true);
    if (rename(temporary, target) != 0) return fail_with_errno(errno, true);
  }

  struct stat now;
  if (stat(target, &now) != 0) return 1;
  char line[64];
  int length = std::snprintf(line, sizeof line, "%lld %lld\n", time_ms(now.st_mtim.tv_sec, now.st_mtim.tv_nsec),
                             static_cast<long long>(now.st_size));
  return write_all(1, line, static_cast<std::size_t>(length)) == 0 ? 0 : 1;
}

}  // namespace vesk::remote
