#include "vesk-remote/versions.h"

#include <fcntl.h>
#include <sys/auxv.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "vesk-remote/io.h"

namespace vesk::remote {

bool hold_own_program() {
  // Close-on-exec: a program started from here holds its own lock, not ours.
  int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  // The descriptor stays open for good.
  if (flock(fd, LOCK_SH | LOCK_NB) == 0) return true;
  // Storage without locks: nothing can be held, nothing proved by the tidy either.
  if (errno != EWOULDBLOCK) return true;
  // A tidy holds the lock: it is judging this version. Once it lets go, this
  // run holds the lock too, and goes on only when the program is still at
  // the path it was started by, not taken aside to be removed.
  while (flock(fd, LOCK_SH) != 0) {
    if (errno != EINTR) return true;
  }
  const char* started = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
  struct stat running, there;
  if (started != nullptr && fstat(fd, &running) == 0 && stat(started, &there) == 0 &&
      running.st_dev == there.st_dev && running.st_ino == there.st_ino) {
    return true;
  }
  const char* line = "this version of vesk-remote was being removed as it started; try again\n";
  write_all(2, line, std::strlen(line));
  return false;
}

int run_tidy_version(int argc, char** argv) {
  if (argc != 2 || argv[1][0] == '\0' || std::strchr(argv[1], '/') != nullptr || argv[1][0] == '.') return 64;
  const char* folder = argv[1];
  struct stat judged;
  if (lstat(folder, &judged) != 0 || !S_ISDIR(judged.st_mode)) return 1;
  int dir = open(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return 1;
  int program = openat(dir, "vesk-remote", O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  struct stat opened;
  bool same = fstat(dir, &opened) == 0 && opened.st_dev == judged.st_dev && opened.st_ino == judged.st_ino;
  close(dir);
  if (program < 0 || !same) return 1;
  // Held by a run anywhere that shares the folder: in use.
  if (flock(program, LOCK_EX | LOCK_NB) != 0) return 1;
  char aside[64];
  std::snprintf(aside, sizeof aside, ".vesk-version-gone-%d", static_cast<int>(getpid()));
  if (syscall(SYS_renameat2, AT_FDCWD, folder, AT_FDCWD, aside, RENAME_NOREPLACE) != 0) return 1;
  struct stat moved;
  if (lstat(aside, &moved) != 0 || moved.st_dev != judged.st_dev || moved.st_ino != judged.st_ino) {
    // Another folder took the name after the judgement: it goes back.
    (void)syscall(SYS_renameat2, AT_FDCWD, aside, AT_FDCWD, folder, RENAME_NOREPLACE);
    return 1;
  }
  std::size_t length = std::strlen(aside);
  aside[length] = '\n';
  return write_all(1, aside, length + 1) == 0 ? 0 : 1;
}

int run_tidy_file(int argc, char** argv) {
  if (argc != 2 || argv[1][0] == '\0') return 64;
  struct stat judged;
  if (lstat(argv[1], &judged) != 0 || !S_ISREG(judged.st_mode)) return 1;
  return remove_judged(argv[1], judged.st_dev, judged.st_ino) ? 0 : 1;
}

}  // namespace vesk::remote
