// remote_watch tree ROOT FOLDERS FILES: makes FOLDERS folders (groups of 100:
// ROOT/gNNN and ROOT/gNNN/fNN) holding FILES files in all, spread evenly.
// remote_watch ours PROGRAM ROOT WRITES / remote_watch peer ROOT WRITES:
// starts `vesk-remote watch ROOT` or `inotifywait -m -r ROOT`, measures the
// time until its watches are in place, then writes WRITES files one after
// another into folders across the tree and measures each delay from the
// write to the line or record that reports it. Prints
// "ready SECONDS", "median SECONDS" and "p99 SECONDS".
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Group folders count towards `folders` too. For 250, g000 and g001 take 100 each (the group
// itself and f01 to f99), and g002 takes the last 50, ending at f49. The root isn't counted and
// gets no files.
int makeTree(const fs::path& root, long folders, long files) {
  std::vector<fs::path> all;
  for (long made = 0, group = 0; made < folders; ++group) {
    char name[32];
    std::snprintf(name, sizeof name, "g%03ld", group);
    fs::path g = root / name;
    fs::create_directories(g);
    all.push_back(g);
    ++made;
    for (int i = 1; i < 100 && made < folders; ++i, ++made) {
      std::snprintf(name, sizeof name, "f%02d", i);
      fs::create_directory(g / name);
      all.push_back(g / name);
    }
  }
  for (long i = 0; i < files; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "file%06ld.txt", i);
    // Files go round the folders in turn, so two folders differ by at most one file. With files to
    // make, there must be at least one folder.
    fs::path p = all[static_cast<std::size_t>(i) % all.size()] / name;
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || write(fd, name, std::strlen(name)) < 0) return 1;
    close(fd);
  }
  return 0;
}

struct Watcher {
  pid_t pid = -1;
  int out = -1;
  int err = -1;
  int in = -1;
  std::string outText, errText;

  explicit Watcher(std::vector<std::string> args) {
    int o[2], e[2], i[2];
    // The pipe ends close by themselves when the child starts its program; the copies made by
    // adddup2 on 0, 1 and 2 don't inherit the flag and stay open.
    if (pipe2(o, O_CLOEXEC) || pipe2(e, O_CLOEXEC) || pipe2(i, O_CLOEXEC)) std::exit(2);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, i[0], 0);
    posix_spawn_file_actions_adddup2(&actions, o[1], 1);
    posix_spawn_file_actions_adddup2(&actions, e[1], 2);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
      std::fprintf(stderr, "cannot start %s\n", argv[0]);
      std::exit(2);
    }
    posix_spawn_file_actions_destroy(&actions);
    // The child's ends must be closed here, or our own copies of the write ends would keep reads
    // from seeing end of file after the watcher exits.
    close(o[1]);
    close(e[1]);
    close(i[0]);
    out = o[0];
    err = e[0];
    in = i[1];
  }
  // Runs on every return from measure() once the watcher is started, early ones included, so the
  // child is stopped and reaped there too.
  ~Watcher() {
    close(in);
    kill(pid, SIGTERM);
    int status;
    waitpid(pid, &status, 0);
    close(out);
    close(err);
  }

  // Reads until found(out, err) holds; false after 60 s.
  template <typename Found>
  bool until(Found found) {
    auto deadline = Clock::now() + std::chrono::seconds(60);
    while (!found()) {
      if (Clock::now() > deadline) return false;
      pollfd p[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
      // Waits at most a second at a time, so the deadline is checked even while the watcher is
      // silent. Both pipes are drained, as a full one would block the watcher.
      if (poll(p, 2, 1000) <= 0) continue;
      char buffer[65536];
      for (int k = 0; k < 2; ++k) {
        if (!p[k].revents) continue;
        ssize_t n = read(p[k].fd, buffer, sizeof buffer);
        // End of file or an error on either pipe ends the wait at once, with a last look at the
        // text received so far.
        if (n <= 0) return found();
        (k == 0 ? outText : errText).append(buffer, static_cast<std::size_t>(n));
      }
    }
    return true;
  }
};

int measure(std::vector<std::string> args, const fs::path& root, long writes, bool ours) {
  std::vector<fs::path> folders;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_directory()) folders.push_back(e.path());
  }
  // Directory order is unspecified; sorting makes runs on the same tree write to the same folders
  // in the same order.
  std::sort(folders.begin(), folders.end());
  auto start = Clock::now();
  Watcher w(std::move(args));
  bool ready = w.until([&] {
    // The NUL is added as a char, because a string literal would be cut off at it.
    return ours ? w.outText.find(std::string("!ready") + '\0') != std::string::npos
                : w.errText.find("Watches established.") != std::string::npos;
  });
  if (!ready) {
    std::fprintf(stderr, "the watcher never got ready: %s\n", w.errText.c_str());
    return 1;
  }
  double readySeconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> delays;
  for (long i = 0; i < writes; ++i) {
    // The stride scatters successive writes: with 1000 folders they go to 0, 919, 838, 757. The
    // tree must hold at least one folder.
    const fs::path& folder = folders[static_cast<std::size_t>(i * 7919) % folders.size()];
    std::string path = (folder / ("written-" + std::to_string(i))).string();
    // The terminator keeps written-1 from matching a report of written-10.
    std::string needle = ours ? "\t" + path + std::string(1, '\0') : path + "\n";
    // Searching from near the old end of the text keeps earlier reports from adding to the
    // measured delay.
    std::size_t from = w.outText.size();
    auto t0 = Clock::now();
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || write(fd, "x", 1) != 1) return 1;
    close(fd);
    if (!w.until([&] { return w.outText.find(needle, from > needle.size() ? from - needle.size() : 0) != std::string::npos; })) {
      std::fprintf(stderr, "no report of %s\n", path.c_str());
      return 1;
    }
    delays.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  std::sort(delays.begin(), delays.end());
  // Cuts q times the count to an index: of 200 delays, the median is at 100 and p99 at 198. At
  // least one write is needed, as size() - 1 wraps round for an empty list.
  auto at = [&](double q) { return delays[std::min(delays.size() - 1, static_cast<std::size_t>(q * static_cast<double>(delays.size())))]; };
  std::printf("ready %.4f\nmedian %.4f\np99 %.4f\n", readySeconds, at(0.5), at(0.99));
  // Recomputes the same paths to restore the tree, after the results are printed.
  for (long i = 0; i < writes; ++i) {
    const fs::path& folder = folders[static_cast<std::size_t>(i * 7919) % folders.size()];
    fs::remove(folder / ("written-" + std::to_string(i)));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 4 && a[0] == "tree") return makeTree(a[1], std::atol(a[2].c_str()), std::atol(a[3].c_str()));
  if (a.size() == 4 && a[0] == "ours") {
    return measure({a[1], "watch", a[2]}, a[2], std::atol(a[3].c_str()), true);
  }
  if (a.size() == 3 && a[0] == "peer") {
    // The format prints the bare path, so creating and closing a file give the same line, and the
    // first to arrive ends the wait.
    return measure({"inotifywait", "-m", "-r", "-e", "close_write,moved_to,moved_from,create,delete", "--format",
                    "%w%f", a[1]},
                   a[1], std::atol(a[2].c_str()), false);
  }
  std::fprintf(stderr, "usage: remote_watch tree ROOT FOLDERS FILES | ours PROGRAM ROOT WRITES | peer ROOT WRITES\n");
  return 2;
}
