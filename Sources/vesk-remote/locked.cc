#include "vesk-remote/locked.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "vesk-remote/io.h"

namespace vesk::remote {

namespace {

volatile sig_atomic_t waited_out = 0;

void on_alarm(int) { waited_out = 1; }

int failed(const char* what, int code) {
  const char* reason = std::strerror(errno);
  write_all(2, what, std::strlen(what));
  write_all(2, ": ", 2);
  write_all(2, reason, std::strlen(reason));
  write_all(2, "\n", 1);
  return code;
}

}  // namespace

int run_locked(int argc, char** argv) {
  if (argc < 4 || argv[1][0] == '\0' || argv[3][0] == '\0') return 64;
  long long seconds = read_number(argv[2]);
  if (seconds < 0) return 64;
  if (seconds > 86400) seconds = 86400;
  int fd = open(argv[1], O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return failed(argv[1], 1);

  // The wait ends by an alarm that only interrupts flock.
  struct sigaction alarm_action {};
  alarm_action.sa_handler = on_alarm;
  sigemptyset(&alarm_action.sa_mask);
  struct sigaction previous {};
  sigaction(SIGALRM, &alarm_action, &previous);
  if (seconds > 0) alarm(static_cast<unsigned>(seconds));
  int locked = flock(fd, seconds > 0 ? LOCK_EX : LOCK_EX | LOCK_NB);
  while (locked != 0 && errno == EINTR && !waited_out) locked = flock(fd, LOCK_EX);
  alarm(0);
  sigaction(SIGALRM, &previous, nullptr);
  if (locked != 0) {
    if (errno == EINTR || errno == EWOULDBLOCK) {
      const char* text = "the lock is held by another run\n";
      write_all(2, text, std::strlen(text));
      return 75;
    }
    return failed(argv[1], 1);
  }

  // Handed on: the program and its children hold the lock through this descriptor.
  int flags = fcntl(fd, F_GETFD);
  if (flags < 0 || fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC) != 0) return failed(argv[1], 1);
  execvp(argv[3], argv + 3);
  return failed(argv[3], 127);
}

}  // namespace vesk::remote
