#include "support/process_guard.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <map>
#include <set>
#include <string>

namespace vesk::test {

namespace {

// A small file of /proc read whole; empty when it cannot be read.
std::string readProc(const std::string& path) {
  std::string text;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR);) {
    if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// What /proc tells of one running process.
struct Seen {
  pid_t parent = 0;
  unsigned long long started = 0;  // its start time, in clock ticks since boot
  bool marked = false;             // its environment carries the run's mark
};

// Every running process but the caller (one that ended and waits to be
// reaped runs no more, whoever reaps it).
std::map<pid_t, Seen> processes(const std::string& mark) {
  std::map<pid_t, Seen> seen;
  const pid_t self = ::getpid();
  DIR* proc = ::opendir("/proc");
  if (!proc) return seen;
  while (dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long id = std::strtol(entry->d_name, &end, 10);
    if (id <= 0 || *end != '\0' || id == self) continue;
    const std::string folder = std::string("/proc/") + entry->d_name;
    const std::string stat = readProc(folder + "/stat");
    const std::size_t name = stat.rfind(')');
    if (name == std::string::npos || name + 4 >= stat.size() || stat[name + 2] == 'Z' || stat[name + 2] == 'X') {
      continue;
    }
    Seen one;
    // After the name: state, parent, ... and the start time as the 20th field.
    const char* field = stat.c_str() + name + 2;
    for (int n = 0; n < 20 && *field; ++n) {
      if (n == 1) one.parent = static_cast<pid_t>(std::atol(field));
      if (n == 19) one.started = std::strtoull(field, nullptr, 10);
      field = std::strchr(field, ' ');
      if (!field) break;
      ++field;
    }
    // A program that writes its title over its environment (sshd) shows no mark.
    const std::string environment = readProc(folder + "/environ");
    one.marked = environment.find(mark + '\0') == 0 || environment.find('\0' + mark + '\0') != std::string::npos;
    seen[static_cast<pid_t>(id)] = one;
  }
  ::closedir(proc);
  return seen;
}

// Adds to `into` every process of `seen` below one already in it.
void addDescendants(const std::map<pid_t, Seen>& seen, std::map<pid_t, unsigned long long>& into) {
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [id, one] : seen) {
      if (!into.count(id) && into.count(one.parent)) grew = into.emplace(id, one.started).second;
    }
  }
}

// While the run lives: every process started below it, known by its id and
// start time (an id used again later is another process).
void noteDescendants(pid_t run, const std::string& mark, std::map<pid_t, unsigned long long>& known) {
  auto seen = processes(mark);
  std::map<pid_t, unsigned long long> below{{run, 0}};
  addDescendants(seen, below);
  below.erase(run);
  for (const auto& [id, started] : below) known[id] = started;
  // Those that ended are forgotten.
  for (auto it = known.begin(); it != known.end();) {
    auto now = seen.find(it->first);
    it = now == seen.end() || now->second.started != it->second ? known.erase(it) : std::next(it);
  }
}

// Ends the processes the run started, those that carry its mark and all
// they started, until none is left.
void endTheRun(const std::string& mark, std::map<pid_t, unsigned long long> known) {
  for (int round = 0; round < 200; ++round) {
    auto seen = processes(mark);
    std::map<pid_t, unsigned long long> doomed;
    for (const auto& [id, started] : known) {
      auto now = seen.find(id);
      if (now != seen.end() && now->second.started == started) doomed.emplace(id, started);
    }
    for (const auto& [id, one] : seen) {
      if (one.marked) doomed.emplace(id, one.started);
    }
    addDescendants(seen, doomed);
    if (doomed.empty()) return;
    for (const auto& [id, started] : doomed) {
      ::kill(id, SIGKILL);
      known[id] = started;
    }
    const timespec pause{0, 20 * 1000 * 1000};
    ::nanosleep(&pause, nullptr);
  }
}

// The watcher of this run, which lives as long as the run.
pid_t theWatcher = 0;

}  // namespace

void endProcessesBelow() {
  const pid_t self = ::getpid();
  for (int round = 0; round < 200; ++round) {
    const char* mark = std::getenv(kRunMark);
    const auto seen = processes(std::string(kRunMark) + "=" + (mark ? mark : ""));
    std::map<pid_t, unsigned long long> below{{self, 0}};
    for (const auto& [id, one] : seen) {
      if (one.marked) below.emplace(id, one.started);
    }
    addDescendants(seen, below);
    below.erase(self);
    below.erase(theWatcher);
    if (below.empty()) return;
    for (const auto& [id, started] : below) ::kill(id, SIGKILL);
    // Those that were this process's own children are reaped, so none is
    // seen again.
    for (const auto& [id, started] : below) {
      if (auto one = seen.find(id); one != seen.end() && one->second.parent == self) ::waitpid(id, nullptr, 0);
    }
    const timespec pause{0, 5 * 1000 * 1000};
    ::nanosleep(&pause, nullptr);
  }
}

void guardProcesses() {
  unsigned char bytes[12] = {};
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    const unsigned long long now = static_cast<unsigned long long>(std::time(nullptr));
    std::memcpy(bytes, &now, sizeof now);
  }
  char token[64];
  int at = std::snprintf(token, sizeof token, "%d-", static_cast<int>(::getpid()));
  for (unsigned char byte : bytes) at += std::snprintf(token + at, sizeof token - static_cast<std::size_t>(at), "%02x", byte);
  ::setenv(kRunMark, token, 1);
  const std::string mark = std::string(kRunMark) + "=" + token;

  int ended[2];
  if (::pipe2(ended, O_CLOEXEC) != 0) return;
  const pid_t watcher = ::fork();
  if (watcher < 0) {
    ::close(ended[0]);
    ::close(ended[1]);
    return;
  }
  if (watcher > 0) {
    // The write end stays open, unshared, for as long as this process lives.
    theWatcher = watcher;
    ::close(ended[0]);
    return;
  }
  // Out of the binary's session and group, and off its streams: a runner
  // that waits for the streams' end does not wait for the watcher.
  ::setsid();
  int null = ::open("/dev/null", O_RDWR);
  for (int stream = 0; stream <= 2; ++stream) ::dup2(null, stream);
  ::close_range(3, static_cast<unsigned>(ended[0]) - 1, 0);
  ::close_range(static_cast<unsigned>(ended[0]) + 1, ~0U, 0);
  ::signal(SIGINT, SIG_IGN);
  ::signal(SIGHUP, SIG_IGN);
  ::signal(SIGTERM, SIG_IGN);
  // The run's children leave it when it ends (to whichever process takes
  // in orphans): they are noted while it lives.
  const pid_t run = ::getppid();
  std::map<pid_t, unsigned long long> known;
  for (;;) {
    pollfd end{ended[0], POLLIN, 0};
    const int ready = ::poll(&end, 1, 100);
    if (ready > 0) break;
    if (ready < 0 && errno != EINTR) break;
    noteDescendants(run, mark, known);
  }
  endTheRun(mark, std::move(known));
  ::_exit(0);
}

}  // namespace vesk::test
