/*
 * Wraps libc calls so that a failure ends with a readable message and a sleep survives signals.
 */
#include "vesk-remote/session/system.h"

#include <signal.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vesk-remote/io.h"

namespace vesk::session {

void write_text(int fd, const char* text) { remote::write_all(fd, text, std::strlen(text)); }

void die(const char* step) {
  char line[512];
  int n = std::snprintf(line, sizeof line, "vesk-session: %s: %s\n", step, std::strerror(errno));
  // snprintf returns the untruncated length, so a longer message is written as its first 511
  // bytes.
  if (n > 0) {
    remote::write_all(2, line, static_cast<std::size_t>(n) < sizeof line ? static_cast<std::size_t>(n) : sizeof line - 1);
  }
  exit(70);
}

void sleep_ms(int ms) {
  timespec t{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  // nanosleep leaves the unslept time in t, so the loop resumes with the rest.
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

void set_handler(int signal_number, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  sigaction(signal_number, &action, nullptr);
}

}  // namespace vesk::session
