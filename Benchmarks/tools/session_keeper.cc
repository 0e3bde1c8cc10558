// session_keeper generate FILE MEGABYTES: writes coloured terminal text.
// session_keeper drain -- PROGRAM ARGS...: runs the program on a new pty,
//   reads its output to nothing until it ends, prints the seconds it took and
//   the bytes it read.
// session_keeper echo COUNT -- PROGRAM ARGS...: runs the program (which must
//   print READY and then echo every byte it reads) on a new pty, types COUNT
//   single bytes one at a time and prints the median and 99th percentile of
//   the time each took to come back, in microseconds; then one more byte.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

int generate(const char* path, long megabytes) {
  FILE* out = std::fopen(path, "wb");
  if (!out) {
    std::perror(path);
    return 1;
  }
  static const char* words[] = {"compiling", "src/main.cc", "warning:", "unused", "variable", "ok", "passed",
                                "FAILED", "0x7ffd3c", "linking", "target", "\xE6\xB5\x8B\xE8\xAF\x95", "done"};
  std::mt19937_64 rng(7);
  const long total = megabytes * 1000000L;
  long written = 0;
  std::string line;
  while (written < total) {
    line.clear();
    int count = 4 + static_cast<int>(rng() % 10);
    for (int i = 0; i < count; ++i) {
      char colour[32];
      std::snprintf(colour, sizeof colour, "\x1b[38;5;%dm", static_cast<int>(rng() % 256));
      line += colour;
      if (rng() % 5 == 0) line += "\x1b[1m";
      line += words[rng() % (sizeof words / sizeof *words)];
      line += "\x1b[0m ";
    }
    line += "\n";
    std::fwrite(line.data(), 1, line.size(), out);
    written += static_cast<long>(line.size());
  }
  return std::fclose(out) == 0 ? 0 : 1;
}

pid_t start(char** argv, int* master) {
  winsize size{};
  size.ws_row = 50;
  size.ws_col = 200;
  pid_t pid = forkpty(master, nullptr, nullptr, &size);
  if (pid == 0) {
    execvp(argv[0], argv);
    std::perror(argv[0]);
    _exit(127);
  }
  return pid;
}

int drain(char** argv) {
  char buffer[65536];
  int master = -1;
  long long total = 0;
  auto begin = Clock::now();
  pid_t pid = start(argv, &master);
  if (pid < 0) return 1;
  for (;;) {
    ssize_t n = read(master, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    total += n;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  std::printf("%.3f %lld\n", seconds, total);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}

// Reads what comes within the time; answers the bytes read (0 on time-out, -1 at end).
ssize_t read_within(int fd, char* buffer, std::size_t size, int ms) {
  pollfd p{fd, POLLIN, 0};
  int r = poll(&p, 1, ms);
  if (r <= 0) return 0;
  ssize_t n = read(fd, buffer, size);
  return n <= 0 ? -1 : n;
}

int echo(long count, char** argv) {
  int master = -1;
  pid_t pid = start(argv, &master);
  if (pid < 0) return 1;
  std::string seen;
  char buffer[4096];
  auto deadline = Clock::now() + std::chrono::seconds(10);
  while (seen.find("READY") == std::string::npos) {
    if (Clock::now() > deadline) {
      std::fprintf(stderr, "echo: the program never said READY\n");
      return 1;
    }
    ssize_t n = read_within(master, buffer, sizeof buffer, 100);
    if (n < 0) return 1;
    seen.append(buffer, static_cast<std::size_t>(n));
  }
  // Let any replay settle, and drain what it printed.
  while (read_within(master, buffer, sizeof buffer, 300) > 0) {
  }
  std::vector<double> times;
  times.reserve(static_cast<std::size_t>(count));
  for (long i = 0; i < count; ++i) {
    char byte = static_cast<char>('a' + i % 26);
    auto begin = Clock::now();
    if (write(master, &byte, 1) != 1) return 1;
    ssize_t n = read_within(master, buffer, sizeof buffer, 5000);
    if (n <= 0) {
      std::fprintf(stderr, "echo: byte %ld never came back\n", i);
      return 1;
    }
    times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
  }
  char last = 'z';
  if (write(master, &last, 1) != 1) return 1;
  while (read_within(master, buffer, sizeof buffer, 2000) > 0) {
  }
  std::sort(times.begin(), times.end());
  double median = times[times.size() / 2];
  double p99 = times[std::min(times.size() - 1, times.size() * 99 / 100)];
  std::printf("%.1f %.1f\n", median, p99);
  close(master);
  int status = 0;
  waitpid(pid, &status, 0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "generate") == 0) return generate(argv[2], std::atol(argv[3]));
  if (argc >= 4 && std::strcmp(argv[1], "drain") == 0 && std::strcmp(argv[2], "--") == 0) return drain(argv + 3);
  if (argc >= 5 && std::strcmp(argv[1], "echo") == 0 && std::strcmp(argv[3], "--") == 0) {
    return echo(std::atol(argv[2]), argv + 4);
  }
  std::fprintf(stderr,
               "usage: session_keeper generate FILE MB | drain -- PROGRAM ARGS... | echo COUNT -- PROGRAM ARGS...\n");
  return 2;
}
