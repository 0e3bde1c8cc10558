// Upkeep of the local snapshot stores: measuring loose objects, pruning a
// store down to the trees still needed, and deleting stores no longer in use.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "VeskCore/agents/turn_snapshots.h"
#include "VeskCore/core/guarded_file.h"
#include "VeskCore/core/utf8_text.h"
#include "VeskCore/git/git_output.h"

namespace vesk {

namespace {

namespace fs = std::filesystem;

bool isObjectID(std::string_view id) {
  return (id.size() == 40 || id.size() == 64) && id.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The non-empty lines of a text.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty()) out.push_back(line);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return out;
}

// The configuration that makes a store a bare repository of the repository's
// object format, which never collects its own garbage.
std::string storeConfig(std::string_view objectFormat) {
  if (objectFormat == "sha1") return "[core]\n\trepositoryformatversion = 0\n\tbare = true\n[gc]\n\tauto = 0\n";
  return "[core]\n\trepositoryformatversion = 1\n\tbare = true\n[extensions]\n\tobjectformat = " +
         std::string(objectFormat) + "\n[gc]\n\tauto = 0\n";
}

std::string packedRefs(const std::vector<std::string>& trees) {
  std::string text = "# pack-refs with: peeled fully-peeled sorted \n";
  for (std::size_t i = 0; i < trees.size(); ++i) {
    text += fmt::format("{} refs/turns/{:06}\n", trees[i], i);
  }
  return text;
}

}  // namespace

std::int64_t TurnSnapshots::looseSize(const std::string& root) const {
  if (serverOf(root)) return 0;
  auto env = environment(root, storeDirectory(root));
  if (!env) return 0;
  auto counted = Git::asked({"count-objects", "-v"}, root, run(options_.limits.query, *env));
  if (!counted || counted->status != 0) return 0;
  const std::string text = utf8::repaired(counted->output);
  for (std::string_view line : lines(text)) {
    if (!line.starts_with("size: ")) continue;
    std::string_view digits = line.substr(6);
    std::int64_t kib = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), kib);
    if (digits.empty() || error != std::errc{} || end != digits.data() + digits.size() || kib < 0 ||
        kib > INT64_MAX / 1024) {
      return 0;
    }
    return kib * 1024;
  }
  return 0;
}

bool TurnSnapshots::prune(const std::string& root, const std::set<std::string>& keeping,
                          const std::string& expire) const {
  if (serverOf(root)) return false;
  const fs::path store = storeDirectory(root);
  std::error_code error;
  if (!fs::is_directory(store / "objects", error)) return false;
  const std::optional<GuardedFile::Lock> lock = lockedStore(store);
  if (!lock) return false;
  sweepLeftovers(*lock, store);
  auto env = environment(root, store.string());
  if (!env) return false;
  const Git::RunOptions query = run(options_.limits.query, *env);

  // The tree of the private index is always kept: the next snapshot builds on it.
  std::set<std::string> wanted = keeping;
  std::optional<std::string> current;
  if (fs::exists(store / "index", error)) {
    auto written = Git::changed({"write-tree"}, root, query);
    if (!written || written->status != 0) return false;
    current = std::string(GitOutput::trimmed(utf8::repaired(written->output)));
    wanted.insert(*current);
  }

  std::vector<std::string> trees;  // ascending, as the set holds them
  for (const std::string& id : wanted) {
    if (!isObjectID(id)) continue;
    auto check = Git::asked({"cat-file", "-e", "--end-of-options", id + "^{tree}"}, root, query);
    if (check && check->status == 0) trees.push_back(id);
  }
  if (current && std::find(trees.begin(), trees.end(), *current) == trees.end()) return false;

  // Only trees whose every object is at hand may become refs: a ref to a
  // broken tree would make repacking fail.
  auto whole = [&](const std::vector<std::string>& ids) {
    if (ids.empty()) return true;
    std::vector<std::string> arguments{"rev-list", "--objects", "--no-object-names", "--missing=print",
                                       "--end-of-options"};
    arguments.insert(arguments.end(), ids.begin(), ids.end());
    auto listed = Git::asked(arguments, root, run(options_.limits.upkeep, *env));
    if (!listed || listed->status != 0) return false;
    for (std::string_view line : lines(listed->output)) {
      if (line.starts_with('?')) return false;
    }
    return true;
  };
  if (!whole(trees)) {
    std::vector<std::string> kept;
    for (const std::string& id : trees) {
      if (whole({id})) kept.push_back(id);
    }
    if (current && std::find(kept.begin(), kept.end(), *current) == kept.end()) return false;
    trees = std::move(kept);
  }

  // The store's configuration must speak the repository's object format.
  auto format = Git::asked({"rev-parse", "--show-object-format"}, root, run(options_.limits.query));
  if (!format || format->status != 0) return false;
  const std::string objectFormat(GitOutput::trimmed(format->output));
  if (objectFormat != "sha1" && objectFormat != "sha256") return false;

  const GuardedFile::Options files = storeFiles();
  if (!GuardedFile::makeFolders(store / "refs", 0755, files.system())) return false;
  if (!fs::exists(store / "HEAD", error) && !GuardedFile::replace(*lock, store / "HEAD", "ref: refs/heads/main\n", files)) {
    return false;
  }
  if (!GuardedFile::replace(*lock, store / "config", storeConfig(objectFormat), files)) return false;
  if (!GuardedFile::replace(*lock, store / "packed-refs", packedRefs(trees), files)) return false;

  Git::Environment bare = *env;
  bare["GIT_DIR"] = store.string();
  const std::string gitDir = "--git-dir=" + store.string();
  auto repacked = Git::changed({gitDir, "repack", "-a", "-d", "-l", "-q", "--no-write-bitmap-index"}, store.string(),
                           run(options_.limits.upkeep, bare));
  if (!repacked || repacked->status != 0) return false;
  auto pruned = Git::changed({gitDir, "prune", "--expire=" + expire}, store.string(), run(options_.limits.upkeep, bare));
  return pruned && pruned->status == 0;
}

void TurnSnapshots::removeStores(const std::set<std::string>& roots) const {
  std::set<std::string> inUse;
  for (const std::string& root : roots) inUse.insert(storeName(root));
  std::error_code error;
  fs::directory_iterator entries(directory_, error);
  if (error) return;
  std::set<fs::path> doomed;
  for (const auto& entry : entries) {
    std::string name = entry.path().filename().string();
    // A store's lock file names its store.
    if (name.ends_with(".lock")) name.resize(name.size() - 5);
    // Only what a snapshot made: the folder may hold the app's other files.
    if (isStoreName(name) && !inUse.contains(name)) doomed.insert(directory_ / name);
  }
  for (const fs::path& store : doomed) {
    // A store in use by a snapshot or prune, here or in another process,
    // stays for the next round. Its lock file goes with it, while held:
    // a waiter finds the file gone and takes the new one.
    const fs::path lockFile = store.string() + ".lock";
    auto lock = GuardedFile::Lock::at(lockFile, std::chrono::milliseconds(0));
    if (!lock) continue;
    const FileCalls& calls = storeFiles().system();
    if (GuardedFile::removeTree(*lock, store, calls)) (void)GuardedFile::remove(*lock, lockFile, calls);
  }
}

}  // namespace vesk
