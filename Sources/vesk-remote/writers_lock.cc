#include "vesk-remote/writers_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "vesk-remote/io.h"

namespace vesk::remote {

namespace {

constexpr long long kLockSeconds = 60;

// The folder `name` in `parent` (made 0700 where missing), opened without
// following a link, this user's own and closed to others (the app keeps its
// folders 0700, and so does this). -1 with errno.
int private_folder(int parent, const char* name) {
  if (mkdirat(parent, name, 0700) != 0 && errno != EEXIST) return -1;
  int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat status;
  if (fstat(fd, &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != geteuid() ||
      ((status.st_mode & 077) != 0 && fchmod(fd, 0700) != 0)) {
    close(fd);
    errno = ENOLCK;
    return -1;
  }
  return fd;
}

}  // namespace

int WritersLock::open(dev_t device, ino_t inode) {
  if (folder_ < 0) {
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/') {
      errno = ENOLCK;
      return -1;
    }
    int top = ::open(home, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (top < 0) {
      errno = ENOLCK;
      return -1;
    }
    int base = private_folder(top, ".vesk");
    ::close(top);
    if (base < 0) {
      errno = ENOLCK;
      return -1;
    }
    folder_ = private_folder(base, "locks");
    ::close(base);
    if (folder_ < 0) {
      errno = ENOLCK;
      return -1;
    }
  }
  std::snprintf(name_, sizeof name_, "%llx-%llx", static_cast<unsigned long long>(device),
                static_cast<unsigned long long>(inode));
  int fd = openat(folder_, name_, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  struct stat status;
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(fd);
    errno = ENOLCK;
    return -1;
  }
  return fd;
}

bool WritersLock::current(int fd) const {
  struct stat locked, named;
  return fstat(fd, &locked) == 0 && fstatat(folder_, name_, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         locked.st_dev == named.st_dev && locked.st_ino == named.st_ino;
}

void WritersLock::drop() {
  if (held_ < 0) return;
  // Removed while held: a writer that opened it meanwhile finds it no longer current.
  (void)unlinkat(folder_, name_, 0);
  ::close(held_);
  held_ = -1;
}

long long writers_lock_seconds() {
  const char* given = std::getenv("VESK_REMOTE_LOCK_SECONDS");
  if (given == nullptr) return kLockSeconds;
  long long seconds = whole_number(given);
  return seconds >= 1 ? seconds : kLockSeconds;
}

}  // namespace vesk::remote
