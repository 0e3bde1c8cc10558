/*
 * Watches folder trees through inotify and prints changed paths in batches. run_watch sets a watch
 * on each folder with watch_tree, then loops on poll over the inotify descriptor and standard
 * input. handle_events turns a watch descriptor back into its folder path and queues the changed
 * path, and report_batch prints the queue once things are quiet. They all share the one global
 * state. The run ends when standard input closes, the heartbeat lapses or output fails.
 */
#include "vesk-remote/watch.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "vesk-remote/heartbeat.h"
#include "vesk-remote/io.h"
#include "vesk-remote/listing.h"

namespace vesk::remote {

namespace {

constexpr uint32_t kFolderMask =
    IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_DELETE_SELF | IN_ONLYDIR;
// Git replaces HEAD by renaming a lock file over it, seen as a move, and appends to logs/HEAD,
// seen as a close after writing.
constexpr uint32_t kRepositoryMask = IN_CLOSE_WRITE | IN_MOVED_TO | IN_ONLYDIR;
constexpr std::size_t kMaxPending = 4096;
// Only this many of the newest pending paths are searched for a repeat, which keeps a burst cheap;
// an older repeat may be printed twice in a batch.
constexpr std::size_t kRecentWindow = 64;
constexpr std::size_t kMaxWatchedPath = 7000;
constexpr int kQuietMs = 80;
constexpr double kBatchLimitSeconds = 0.5;

struct WatchState {
  int inotify = -1;
  // Indexed by watch descriptor; owns its strings. A null slot means that events for the
  // descriptor are skipped.
  char** slots = nullptr;  // folder path per watch descriptor
  std::size_t slotCount = 0;
  char* pending[kMaxPending];
  std::size_t pendingCount = 0;
  // Monotonic time at which the current batch began, or 0 when no batch is open.
  double firstPending = 0;
  // Set when changes were lost, so the pending list is incomplete and the marker is printed in its
  // place.
  bool rescan = false;
  bool git = false;
  bool limitedReported = false;
  Heartbeat heartbeat;
};

WatchState state;
// Events are read into one fixed buffer.
alignas(inotify_event) char events[64 * 1024];

void report_limited() {
  if (state.limitedReported) return;
  state.limitedReported = true;
  print_marker("!limited");
}

// A descriptor of 1500 grows the table from 1024 to 2048 slots. Adding a folder that is already
// watched returns the same descriptor, so the old path is freed and replaced.
void remember_watch(int descriptor, const char* path) {
  if (descriptor < 0) return;
  std::size_t index = static_cast<std::size_t>(descriptor);
  if (index >= state.slotCount) {
    std::size_t grown = state.slotCount == 0 ? 1024 : state.slotCount;
    while (grown <= index) grown *= 2;
    void* more = std::realloc(state.slots, grown * sizeof(char*));
    if (more == nullptr) return;
    state.slots = static_cast<char**>(more);
    for (std::size_t i = state.slotCount; i < grown; ++i) state.slots[i] = nullptr;
    state.slotCount = grown;
  }
  std::free(state.slots[index]);
  state.slots[index] = strdup(path);
}

void watch_tree(const char* path) {
  if (std::strlen(path) > kMaxWatchedPath) return;
  // The watch is set before the folder is read, so a child created meanwhile is found by the
  // listing, by an event or by both. The other order would leave a gap.
  int descriptor = inotify_add_watch(state.inotify, path, kFolderMask);
  if (descriptor < 0) {
    // These errors mean the system's watch limit or memory is used up; other failures, such as a
    // folder already gone, are passed over.
    if (errno == ENOSPC || errno == ENOMEM) report_limited();
    return;
  }
  remember_watch(descriptor, path);
  DIR* dir = opendir(path);
  if (dir == nullptr) return;
  // On the heap because the function calls itself for each level, and a buffer this size per level
  // would eat up the stack.
  char* child = static_cast<char*>(std::malloc(kPathBuffer));
  if (child == nullptr) {
    closedir(dir);
    return;
  }
  int dirFd = dirfd(dir);
  while (dirent* entry = readdir(dir)) {
    const char* name = entry->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    if (entry->d_type != DT_UNKNOWN && entry->d_type != DT_DIR) continue;
    if (is_excluded(name)) continue;
    if (join_path(child, kPathBuffer, path, name) == 0) continue;
    // The listing's own type is the no-follow type; only unknown types cost a status call.
    struct stat own;
    if (entry->d_type == DT_DIR || (fstatat(dirFd, name, &own, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(own.st_mode))) {
      watch_tree(child);
    }
  }
  std::free(child);
  closedir(dir);
}

bool ends_with(const char* text, const char* suffix) {
  std::size_t t = std::strlen(text);
  std::size_t s = std::strlen(suffix);
  return t >= s && std::memcmp(text + t - s, suffix, s) == 0;
}

// With 100 paths pending, the search for a repeat starts at 36. A full list or a failed copy asks
// for a rescan instead of dropping the path unnoticed.
void add_pending(const char* path) {
  std::size_t from = state.pendingCount > kRecentWindow ? state.pendingCount - kRecentWindow : 0;
  for (std::size_t i = from; i < state.pendingCount; ++i) {
    if (std::strcmp(state.pending[i], path) == 0) return;
  }
  if (state.pendingCount == kMaxPending) {
    state.rescan = true;
    return;
  }
  char* copy = strdup(path);
  if (copy == nullptr) {
    state.rescan = true;
    return;
  }
  state.pending[state.pendingCount++] = copy;
}

void discard_pending() {
  for (std::size_t i = 0; i < state.pendingCount; ++i) std::free(state.pending[i]);
  state.pendingCount = 0;
}

// Writes the batch; answers false when standard output failed.
bool report_batch() {
  if (state.rescan) {
    print_marker("!rescan");
  } else {
    for (std::size_t i = 0; i < state.pendingCount; ++i) print_entry(state.pending[i]);
  }
  discard_pending();
  state.rescan = false;
  if (state.git) {
    print_marker("!git");
    state.git = false;
  }
  bool ok = out().flush();
  state.firstPending = 0;
  return ok;
}

// Answers false when standard output failed.
bool handle_events(std::size_t length) {
  char child[kPathBuffer];
  std::size_t offset = 0;
  while (offset + sizeof(inotify_event) <= length) {
    const auto* event = reinterpret_cast<const inotify_event*>(events + offset);
    // Records vary in length: the name, padded with NUL bytes, follows the fixed part and len
    // counts it.
    offset += sizeof(inotify_event) + event->len;
    // An overflow event carries descriptor -1, so it must be handled before the check that skips
    // negative descriptors.
    if (event->mask & IN_Q_OVERFLOW) {
      state.rescan = true;
      continue;
    }
    if (event->wd < 0 || static_cast<std::size_t>(event->wd) >= state.slotCount) continue;
    char* folder = state.slots[event->wd];
    if (folder == nullptr) continue;
    const char* name = event->len > 0 ? event->name : "";
    // In these folders only HEAD counts, and it raises a marker; no path from them is queued here.
    if (ends_with(folder, "/.git") || ends_with(folder, "/.git/logs")) {
      if (std::strcmp(name, "HEAD") == 0) state.git = true;
      continue;
    }
    // The kernel has dropped this watch, so the slot is emptied and the descriptor no longer leads
    // to a path.
    if (event->mask & IN_IGNORED) {
      std::free(folder);
      state.slots[event->wd] = nullptr;
      continue;
    }
    if ((event->mask & IN_DELETE_SELF) || name[0] == '\0' || is_excluded(name)) continue;
    if (join_path(child, kPathBuffer, folder, name) == 0) continue;
    add_pending(child);
    // Files put into the new folder before its watch existed raise no event, so they are listed by
    // a scan, with both budgets set back to their defaults each time.
    if ((event->mask & (IN_CREATE | IN_MOVED_TO)) && (event->mask & IN_ISDIR)) {
      // A folder that arrived with contents: watch it and list it whole now.
      watch_tree(child);
      listing().budget = kDefaultBudget;
      listing().byteBudget = kDefaultByteBudget;
      scan_directory(child, 0);
      if (!out().flush()) return false;
    }
  }
  return true;
}

// Without inotify: only wait for input to end or the heartbeat to lapse.
int wait_without_watching() {
  print_marker("!limited");
  out().flush();
  char scratch[256];
  while (true) {
    pollfd input{0, POLLIN, 0};
    int r = poll(&input, 1, heartbeat_wait_ms(state.heartbeat));
    if (r < 0 && errno != EINTR) return 0;
    if (r > 0) {
      ssize_t n = read(0, scratch, sizeof scratch);
      if (n <= 0) return 0;
      // What was read doesn't matter: any input counts as a sign of life.
      state.heartbeat.lastInput = monotonic_seconds();
    }
    if (heartbeat_lapsed(state.heartbeat)) return 0;
  }
}

}  // namespace

int run_watch(int argc, char** argv) {
  bool heartbeatOn = false;
  // Excludes are gathered in a pass of their own before any tree is walked, so an --exclude given
  // after a root still applies to it.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--exclude") == 0 && i + 1 < argc) {
      add_excludes(argv[++i]);
    } else if (std::strcmp(argv[i], "--heartbeat") == 0) {
      heartbeatOn = true;
    }
  }
  heartbeat_start(state.heartbeat, heartbeatOn);
  state.inotify = inotify_init1(IN_CLOEXEC);
  if (state.inotify < 0) return wait_without_watching();

  char repository[kPathBuffer];
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--exclude") == 0) {
      if (i + 1 < argc) ++i;  // its value is not a root
      continue;
    }
    if (std::strcmp(argv[i], "--heartbeat") == 0) continue;
    const char* root = argv[i];
    watch_tree(root);
    static const char* const kRepositoryFolders[] = {"/.git", "/.git/logs"};
    for (const char* suffix : kRepositoryFolders) {
      std::size_t rootLength = std::strlen(root);
      std::size_t suffixLength = std::strlen(suffix);
      if (rootLength + suffixLength >= kPathBuffer) continue;
      std::memcpy(repository, root, rootLength);
      std::memcpy(repository + rootLength, suffix, suffixLength + 1);
      // A root without these folders makes the call answer -1, which remember_watch ignores.
      remember_watch(inotify_add_watch(state.inotify, repository, kRepositoryMask), repository);
    }
  }
  // Printed only once the roots are watched, so a reader that lists the trees after this marker
  // misses no change in between.
  print_marker("!ready");
  out().flush();

  char scratch[256];
  while (true) {
    bool somethingPending = state.pendingCount > 0 || state.rescan || state.git;
    int timeout;
    if (!somethingPending) {
      state.firstPending = 0;
      timeout = heartbeat_wait_ms(state.heartbeat);
    } else {
      if (state.firstPending == 0) state.firstPending = monotonic_seconds();
      // Each new event restarts this short wait, so a batch goes out after 80 ms without any.
      timeout = kQuietMs;
    }
    pollfd fds[2] = {{state.inotify, POLLIN, 0}, {0, POLLIN, 0}};
    int ready = poll(fds, 2, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    if (fds[1].revents != 0) {
      ssize_t n = read(0, scratch, sizeof scratch);
      if (n <= 0) return 0;
      state.heartbeat.lastInput = monotonic_seconds();
    }
    if (heartbeat_lapsed(state.heartbeat)) return 0;
    // Changes every 50 ms would never leave a quiet gap, so a batch older than half a second goes
    // out anyway. It is written before new events are read, which then open the next batch.
    if (somethingPending &&
        (ready == 0 || monotonic_seconds() - state.firstPending > kBatchLimitSeconds)) {
      if (!report_batch()) return 0;
      if (ready == 0) continue;
    }
    if (fds[0].revents & POLLIN) {
      ssize_t n = read(state.inotify, events, sizeof events);
      if (n > 0 && !handle_events(static_cast<std::size_t>(n))) return 0;
    }
  }
}

}  // namespace vesk::remote
