#include "vesk-remote/locked.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/time.h>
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

// Whole seconds written in decimal digits only; -1 for anything else. Large
// values stop at a day.
long long wait_seconds(const char* text) {
  constexpr long long day = 86400;
  if (text[0] == '\0') return -1;
  long long seconds = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return -1;
    if (seconds < day) seconds = seconds * 10 + (*c - '0');
  }
  return seconds < day ? seconds : day;
}

}  // namespace

int run_locked(int argc, char** argv) {
  if (argc < 4 || argv[1][0] == '\0' || argv[3][0] == '\0') return 64;
  const long long seconds = wait_seconds(argv[2]);
  if (seconds < 0) return 64;
  int fd = open(argv[1], O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return failed(argv[1], 1);

  // The wait ends by an alarm that only interrupts flock. It comes again
  // every second after the first, so a wait begun just after one is cut too,
  // and it is let through whatever signals the job was started with blocked.
  struct sigaction alarm_action {};
  alarm_action.sa_handler = on_alarm;
  sigemptyset(&alarm_action.sa_mask);
  struct sigaction previous {};
  sigaction(SIGALRM, &alarm_action, &previous);
  sigset_t alarm_only, started_with;
  sigemptyset(&alarm_only);
  sigaddset(&alarm_only, SIGALRM);
  sigprocmask(SIG_UNBLOCK, &alarm_only, &started_with);
  struct itimerval timer {};
  timer.it_value.tv_sec = static_cast<time_t>(seconds);
  timer.it_interval.tv_sec = 1;
  if (seconds > 0) setitimer(ITIMER_REAL, &timer, nullptr);
  int locked = flock(fd, seconds > 0 ? LOCK_EX : LOCK_EX | LOCK_NB);
  while (locked != 0 && errno == EINTR && !waited_out) locked = flock(fd, LOCK_EX);
  const int lock_error = errno;
  const struct itimerval stopped {};
  setitimer(ITIMER_REAL, &stopped, nullptr);
  sigaction(SIGALRM, &previous, nullptr);
  sigprocmask(SIG_SETMASK, &started_with, nullptr);
  errno = lock_error;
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
