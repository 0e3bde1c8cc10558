#include "support/process_guard.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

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

// What /proc tells of one process while it runs (one that ended and waits
// to be reaped runs no more, whoever reaps it).
std::optional<Seen> lookAt(const char* id, const std::string& mark) {
  const std::string folder = std::string("/proc/") + id;
  const std::string stat = readProc(folder + "/stat");
  const std::size_t name = stat.rfind(')');
  if (name == std::string::npos || name + 4 >= stat.size() || stat[name + 2] == 'Z' || stat[name + 2] == 'X') {
    return std::nullopt;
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
  return one;
}

// Every running process but the caller.
std::map<pid_t, Seen> processes(const std::string& mark) {
  std::map<pid_t, Seen> seen;
  const pid_t self = ::getpid();
  DIR* proc = ::opendir("/proc");
  if (!proc) return seen;
  while (dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long id = std::strtol(entry->d_name, &end, 10);
    if (id <= 0 || *end != '\0' || id == self) continue;
    if (auto one = lookAt(entry->d_name, mark)) seen[static_cast<pid_t>(id)] = *one;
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
  const char* mark = std::getenv(kRunMark);
  // Each round ends what it found and waits for each to end; a round that
  // finds none is the last (one found may have started more meanwhile).
  for (int round = 0; round < 200; ++round) {
    const auto seen = processes(std::string(kRunMark) + "=" + (mark ? mark : ""));
    std::map<pid_t, unsigned long long> below{{self, 0}};
    for (const auto& [id, one] : seen) {
      if (one.marked) below.emplace(id, one.started);
    }
    addDescendants(seen, below);
    below.erase(self);
    below.erase(theWatcher);
    if (below.empty()) return;
    std::vector<pollfd> ending;
    for (const auto& [id, started] : below) {
      // Held by a descriptor, then checked to be the process seen: an id
      // used again since is another process, left alone.
      const int handle = static_cast<int>(::syscall(SYS_pidfd_open, id, 0));
      if (handle < 0) continue;
      const auto now = lookAt(std::to_string(id).c_str(), "");
      if (now && now->started == started && ::syscall(SYS_pidfd_send_signal, handle, SIGKILL, nullptr, 0) == 0) {
        ending.push_back({handle, POLLIN, 0});
      } else {
        ::close(handle);
      }
    }
    // Readable once its process has ended; bounded, so a process the
    // kernel holds can't stop the run.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (pollfd& one : ending) {
      for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0 || ::poll(&one, 1, static_cast<int>(left.count())) != 0) break;
      }
      ::close(one.fd);
    }
    // Those that were this process's own children are reaped.
    for (const auto& [id, started] : below) {
      if (auto one = seen.find(id); one != seen.end() && one->second.parent == self) ::waitpid(id, nullptr, WNOHANG);
    }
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
