// workspace_store prepare DIR: saves 30 workspaces of 200 tabs in 20 panes
// into a new store at DIR.
// workspace_store unchanged DIR: loads the store, saves it, then saves the
// same snapshot again and prints how many files that second save wrote and
// the seconds it took.
// workspace_store load DIR: prints the best seconds of five loads (a damaged
// store loads too, and must say so: "damaged" after the seconds).
// workspace_store save DIR: loads the store, then changes every workspace and
// saves it, five times; prints the best seconds of those saves.
// workspace_store versus DIR COPY PEER: five rounds in turn of a save that
// changes every workspace of the store at DIR and of the peer command (run
// by /bin/sh with COPY in its environment, COPY removed before each run).
// Both are timed by the wall clock around them. Before the rounds, checks
// that both sides did the same work: the save rewrote every file of the store,
// and the peer left the same files, of the same names and sizes, in COPY.
// Prints the best seconds of each: "OURS PEER".
#include "VeskCore/workspace/workspace_store.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>

#include "VeskCore/workspace/vesk_id.h"

extern char** environ;

namespace {

using namespace vesk;
namespace fs = std::filesystem;

std::string path(std::mt19937_64& rng) {
  static const char* parts[] = {"src", "lib", "tests", "docs", "app", "core", "ui", "net"};
  std::string p = "/Users/me/work/project";
  for (int depth = 0; depth < 3; ++depth) p += std::string("/") + parts[rng() % 8];
  return p + "/file" + std::to_string(rng() % 500) + (rng() % 2 ? ".ts" : ".md");
}

Item item(std::mt19937_64& rng) {
  std::string id = VeskID::make("i");
  switch (rng() % 5) {
    case 0: {
      TerminalSpec t{.command = rng() % 2 ? std::optional<std::string>("claude --model opus") : std::nullopt,
                     .cwd = "/Users/me/work/project"};
      if (rng() % 2) t.sessionID = "0F8FAD5B-D9CB-469F-A165-70867728950E";
      return Item{id, t, false};
    }
    case 1:
      return Item{id, WebSpec{.url = "http://localhost:3000/page/" + std::to_string(rng() % 50)}, false};
    case 2:
      return Item{id, DiffSpec{.path = path(rng), .commit = "4f2a9c1e"}, rng() % 4 == 0};
    default:
      return Item{id, FileSpec{.path = path(rng), .line = std::int64_t(rng() % 900), .col = std::int64_t(rng() % 80)},
                  rng() % 5 == 0};
  }
}

// 20 groups of 10 tabs: a horizontal split of four vertical splits of five groups.
Workspace built(std::mt19937_64& rng, int n) {
  Workspace w("w-" + std::to_string(n), "project " + std::to_string(n), {"/Users/me/work/project" + std::to_string(n)});
  std::vector<PaneNode> columns;
  for (int c = 0; c < 4; ++c) {
    std::vector<PaneNode> rows;
    for (int r = 0; r < 5; ++r) {
      std::vector<std::string> tabs;
      for (int t = 0; t < 10; ++t) {
        w.items.push_back(item(rng));
        tabs.push_back(w.items.back().id);
      }
      rows.emplace_back(TabGroup(VeskID::make("g"), tabs, tabs[rng() % 10]));
    }
    columns.emplace_back(PaneSplit(VeskID::make("s"), SplitAxis::vertical, std::move(rows)));
  }
  w.layout = PaneNode(PaneSplit(VeskID::make("s"), SplitAxis::horizontal, std::move(columns)));
  w.normalize();
  for (int k = 0; k < 30; ++k) w.closed.push_back(item(rng));
  for (int k = 0; k < 20; ++k) w.expandedFolders.push_back(path(rng));
  for (int k = 0; k < 50; ++k) w.recentFiles.push_back(path(rng));
  for (int k = 0; k < 10; ++k) {
    w.review.push_back(ReviewComment::made({.id = VeskID::make("c"),
                                            .path = path(rng),
                                            .firstLine = 10 + k,
                                            .excerpt = "let value = compute(input);",
                                            .text = "Why not cache this?",
                                            .created = SecondsSince2001{7.5e8 + k * 61.25}}));
  }
  w.starts = std::vector<StartEntry>{{VeskID::make("s"), "web", "npm run dev", "/Users/me/work/project/web"}};
  return w;
}

double seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool saved(const WorkspaceStore& store, const WorkspaceStore::Snapshot& snapshot) {
  auto result = store.save(snapshot);
  if (!result) std::fprintf(stderr, "workspace_store: %s\n", result.error().description().c_str());
  return result.has_value();
}

std::optional<WorkspaceStore::Snapshot> loaded(const WorkspaceStore& store) {
  auto snapshot = store.load();
  if (!snapshot || snapshot->workspaces.size() != 30) std::fprintf(stderr, "workspace_store: the store did not load\n");
  return snapshot;
}

// Each file's identity and date: a write through a new file changes both.
std::map<std::string, std::pair<ino_t, std::int64_t>> stamps(const fs::path& folder) {
  std::map<std::string, std::pair<ino_t, std::int64_t>> out;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    out[entry.path().string()] = {st.st_ino, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec};
  }
  return out;
}

int prepare(const fs::path& dir) {
  fs::remove_all(dir);
  std::mt19937_64 rng(42);
  WorkspaceStore::Snapshot snapshot;
  for (int n = 0; n < 30; ++n) snapshot.workspaces.push_back(built(rng, n));
  snapshot.activeID = "w-0";
  snapshot.windows = {{"main", "w-0", std::vector<double>{0, 0, 1440, 900}}};
  return saved(WorkspaceStore(dir), snapshot) ? 0 : 1;
}

// The store's own files (the index and the layouts), by name below the folder, with their sizes.
std::map<std::string, std::uintmax_t> storeFiles(const fs::path& folder) {
  std::map<std::string, std::uintmax_t> out;
  if (fs::is_regular_file(folder / "workspaces.json")) out["workspaces.json"] = fs::file_size(folder / "workspaces.json");
  if (!fs::is_directory(folder / "layouts")) return out;
  for (const auto& entry : fs::directory_iterator(folder / "layouts")) {
    if (entry.is_regular_file()) out["layouts/" + entry.path().filename().string()] = entry.file_size();
  }
  return out;
}

// Runs the peer's command line; its wall time, or -1 when it failed.
double peerRun(const std::string& command, const fs::path& copy) {
  fs::remove_all(copy);
  setenv("COPY", copy.c_str(), 1);
  const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  const double took = seconds(start);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? took : -1;
}

int versus(const fs::path& dir, const fs::path& copy, const std::string& peer) {
  WorkspaceStore store(dir);
  auto snapshot = loaded(store);
  if (!snapshot) return 1;
  double ours = 1e9, theirs = 1e9;
  for (int round = 0; round < 5; ++round) {
    // A new name too, so that the index changes with the layouts; new in
    // every run of this program as well.
    const std::string mark = VeskID::make("r");
    for (auto& w : snapshot->workspaces) {
      w.recentFiles.insert(w.recentFiles.begin(), "/round/" + mark);
      w.name = "project " + w.id + " " + mark;
    }
    auto before = stamps(dir);
    auto start = std::chrono::steady_clock::now();
    if (!saved(store, *snapshot)) return 1;
    ours = std::min(ours, seconds(start));
    const double took = peerRun(peer, copy);
    if (took < 0) {
      std::fprintf(stderr, "workspace_store: the peer failed\n");
      return 1;
    }
    theirs = std::min(theirs, took);
    if (round > 0) continue;
    auto after = stamps(dir);
    const auto files = storeFiles(dir);
    for (const auto& [name, size] : files) {
      const std::string full = (dir / name).string();
      if (before.contains(full) && before[full] == after[full]) {
        std::fprintf(stderr, "workspace_store: the changed save left %s as it was\n", name.c_str());
        return 1;
      }
    }
    if (files.size() != 31 || storeFiles(copy) != files) {
      std::fprintf(stderr, "workspace_store: the peer's copy differs from the saved store\n");
      return 1;
    }
  }
  std::printf("%.4f %.4f\n", ours, theirs);
  return 0;
}

int unchanged(const fs::path& dir) {
  WorkspaceStore store(dir);
  auto snapshot = loaded(store);
  if (!snapshot || !saved(store, *snapshot)) return 1;
  auto before = stamps(dir);
  auto start = std::chrono::steady_clock::now();
  if (!saved(store, *snapshot)) return 1;
  double took = seconds(start);
  auto after = stamps(dir);
  int writes = 0;
  for (const auto& [name, stamp] : after) writes += before.contains(name) && before[name] == stamp ? 0 : 1;
  std::printf("%d %.4f\n", writes, took);
  return 0;
}

int load(const fs::path& dir) {
  double best = 1e9;
  bool damaged = false;
  for (int round = 0; round < 5; ++round) {
    auto start = std::chrono::steady_clock::now();
    auto result = WorkspaceStore(dir).loadRecovering();
    best = std::min(best, seconds(start));
    if (!result.snapshot || result.snapshot->workspaces.size() != 30) {
      std::fprintf(stderr, "workspace_store: the store did not load\n");
      return 1;
    }
    damaged = result.damaged;
  }
  std::printf("%.4f%s\n", best, damaged ? " damaged" : "");
  return 0;
}

int save(const fs::path& dir) {
  WorkspaceStore store(dir);
  auto snapshot = loaded(store);
  if (!snapshot) return 1;
  double best = 1e9;
  for (int round = 0; round < 5; ++round) {
    for (auto& w : snapshot->workspaces) w.recentFiles.insert(w.recentFiles.begin(), "/round/" + std::to_string(round));
    auto start = std::chrono::steady_clock::now();
    if (!saved(store, *snapshot)) return 1;
    best = std::min(best, seconds(start));
  }
  std::printf("%.4f\n", best);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "versus" && argc == 5) return versus(argv[2], argv[3], argv[4]);
  if (argc == 3) {
    if (mode == "prepare") return prepare(argv[2]);
    if (mode == "unchanged") return unchanged(argv[2]);
    if (mode == "load") return load(argv[2]);
    if (mode == "save") return save(argv[2]);
  }
  std::fprintf(stderr, "usage: workspace_store prepare|unchanged|load|save DIR | versus DIR COPY PEER\n");
  return 2;
}
