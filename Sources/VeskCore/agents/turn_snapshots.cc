#include "VeskCore/agents/turn_snapshots.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <set>
#include <system_error>

#include "VeskCore/core/platform/sha256.h"
#include "VeskCore/core/remote_servers.h"
#include "VeskCore/core/shell_quote.h"
#include "VeskCore/core/unique_fd.h"
#include "VeskCore/core/utf8_text.h"
#include "VeskCore/git/git_output.h"

namespace vesk {

namespace {

namespace fs = std::filesystem;

std::string trimmedText(const std::string& output) { return std::string(GitOutput::trimmed(utf8::repaired(output))); }

// One lock per store of a server folder: two snapshots of one folder would
// take each other's index lock away.
std::mutex& serverStoreLock(const std::string& store) {
  static std::mutex tableLock;
  static std::map<std::string, std::unique_ptr<std::mutex>> table;
  std::lock_guard guard(tableLock);
  auto& entry = table[store];
  if (!entry) entry = std::make_unique<std::mutex>();
  return *entry;
}

// An alternate object folder as git reads it from its environment: a path
// holding the list separator is written in git's quoted form.
std::string alternateEntry(const std::string& path) {
  if (path.find(':') == std::string::npos && !path.starts_with('"')) return path;
  std::string quoted = "\"";
  for (char c : path) {
    if (c == '"' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  return quoted + "\"";
}

// Removes a folder on every way out of a scope.
class RemovedAtEnd {
 public:
  explicit RemovedAtEnd(fs::path folder) : folder_(std::move(folder)) {}
  ~RemovedAtEnd() {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
  RemovedAtEnd(const RemovedAtEnd&) = delete;
  RemovedAtEnd& operator=(const RemovedAtEnd&) = delete;

 private:
  fs::path folder_;
};

bool writeNewFile(const fs::path& path, std::string_view bytes) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  return fd && writeAll(fd.get(), bytes, path.string()).has_value();
}

}  // namespace

TurnSnapshots::TurnSnapshots(std::filesystem::path directory, TurnSnapshotOptions options)
    : directory_(std::move(directory)), options_(options) {}

std::mutex& TurnSnapshots::lock() {
  static std::mutex mutex;
  return mutex;
}

std::string TurnSnapshots::storeName(std::string_view root) {
  return platform::hexDigest(platform::sha256(root), 10);
}

bool TurnSnapshots::isStoreName(std::string_view name) {
  return name.size() == 20 && name.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

Git::RunOptions TurnSnapshots::run(double timeout, const Git::Environment& environment) const {
  Git::RunOptions options = Git::RunOptions::query(timeout, options_.servers);
  options.extraEnvironment = environment;
  return options;
}

std::shared_ptr<RemoteServer> TurnSnapshots::serverOf(const std::string& root) const {
  if (options_.servers == nullptr) return nullptr;
  return options_.servers->connection(root);
}

std::string TurnSnapshots::storeDirectory(const std::string& root) const {
  const std::string name = storeName(root);
  if (auto server = serverOf(root)) {
    if (auto base = server->baseDirectory()) return server->map().local(*base + "/snapshots/" + name);
  }
  return (directory_ / name).string();
}

std::optional<Git::Environment> TurnSnapshots::environment(const std::string& root, const std::string& store) const {
  auto objects = Git::ran({"rev-parse", "--path-format=absolute", "--git-path", "objects"}, root, run(options_.limits.query));
  if (!objects || objects->status != 0) return std::nullopt;
  std::string folder = trimmedText(objects->output);
  return Git::Environment{
      {"GIT_INDEX_FILE", store + "/index"},
      {"GIT_OBJECT_DIRECTORY", store + "/objects"},
      // A server's runner translates each path of the list, so only a local one is quoted.
      {"GIT_ALTERNATE_OBJECT_DIRECTORIES", serverOf(root) ? folder : alternateEntry(folder)},
  };
}

std::optional<std::string> TurnSnapshots::snapshot(const std::string& root) const {
  if (auto server = serverOf(root)) return snapshotOnServer(root, *server);
  return snapshotLocal(root);
}

std::map<std::string, std::string> TurnSnapshots::snapshotAll(const std::vector<std::string>& roots) const {
  std::map<std::string, std::string> trees;
  for (const std::string& root : std::set<std::string>(roots.begin(), roots.end())) {
    if (auto tree = snapshot(root)) trees.emplace(root, std::move(*tree));
  }
  return trees;
}

std::optional<std::string> TurnSnapshots::snapshotLocal(const std::string& root) const {
  const fs::path store = storeDirectory(root);
  std::lock_guard guard(lock());
  std::error_code ignored;
  fs::create_directories(store / "objects", ignored);
  auto env = environment(root, store.string());
  if (!env) return std::nullopt;

  // A second try starts from the repository's index: the store's index can
  // name blobs that only the repository held until its own gc pruned them,
  // and then no tree can be written from it.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt > 0) fs::remove(store / "index", ignored);
    // A lock left by an interrupted run would block every later snapshot.
    fs::remove(store / "index.lock", ignored);
    if (!fs::exists(store / "index", ignored)) {
      auto index = Git::ran({"rev-parse", "--path-format=absolute", "--git-path", "index"}, root,
                            run(options_.limits.query));
      if (index && index->status == 0) {
        const fs::path source = trimmedText(index->output);
        // The copy keeps the index's time: git re-reads an entry only when
        // it is not older than the index, so a fresh time would hide edits
        // made in the second the entry was recorded.
        if (fs::copy_file(source, store / "index", fs::copy_options::overwrite_existing, ignored)) {
          std::error_code timeError;
          const auto written = fs::last_write_time(source, timeError);
          if (!timeError) fs::last_write_time(store / "index", written, timeError);
          // Without the index's time, start from no index: slower, never stale.
          if (timeError) fs::remove(store / "index", ignored);
        }
      }
    }
    // A listing that ran out of time leaves a tree too large to take in time.
    Candidates changed = candidates(root, *env);
    if (changed.outcome == Candidates::Outcome::timedOut) return std::nullopt;
    // When status saw nothing, adding would take in nothing either.
    if (changed.outcome != Candidates::Outcome::listed || !changed.paths.empty()) {
      std::vector<std::string> exclusions = placeholders(root, *env, store.string(), changed.paths);
      std::vector<std::string> add{"add", "-A", "--ignore-errors", "--", "."};
      add.insert(add.end(), exclusions.begin(), exclusions.end());
      // Files git cannot read are skipped with a status of 1; a run stopped at
      // its limit leaves the index of the last snapshot, no picture of now.
      auto added = Git::ran(add, root, run(options_.limits.working, *env));
      if (!added || added->timedOut) return std::nullopt;
    }
    auto tree = Git::ran({"write-tree"}, root, run(options_.limits.query, *env));
    if (!tree || tree->timedOut) return std::nullopt;
    if (tree->status == 0) {
      std::string id = trimmedText(tree->output);
      if (id.empty()) return std::nullopt;
      return id;
    }
  }
  return std::nullopt;
}

std::optional<std::string> TurnSnapshots::snapshotOnServer(const std::string& root, RemoteServer& server) const {
  const std::string store = storeDirectory(root);
  std::lock_guard guard(serverStoreLock(store));
  auto env = environment(root, store);
  if (!env) return std::nullopt;
  auto storeOnServer = server.map().remote(store);
  if (!storeOnServer) return std::nullopt;
  std::string indexOnServer;
  if (auto index = Git::ran({"rev-parse", "--path-format=absolute", "--git-path", "index"}, root,
                            run(options_.limits.query))) {
    indexOnServer = server.map().remote(trimmedText(index->output)).value_or("");
  }
  const std::string s = ShellQuote::quote(*storeOnServer);
  const std::string prepare = "mkdir -p " + s + "/objects; rm -f " + s + "/index.lock; [ -e " + s + "/index ] || cp -p " +
                              ShellQuote::quote(indexOnServer) + " " + s + "/index 2>/dev/null; true";

  for (int attempt = 0; attempt < 2; ++attempt) {
    // The second try starts from the repository's index, as locally.
    server.run(attempt == 0 ? prepare : "rm -f " + s + "/index; " + prepare, std::nullopt, options_.limits.script);
    auto added = Git::ran({"add", "-A", "--ignore-errors", "--", "."}, root, run(options_.limits.working, *env));
    if (!added) return std::nullopt;
    auto tree = Git::ran({"write-tree"}, root, run(options_.limits.query, *env));
    if (!tree) return std::nullopt;
    if (tree->status == 0) {
      std::string id = trimmedText(tree->output);
      if (id.empty()) return std::nullopt;
      return id;
    }
  }
  return std::nullopt;
}

std::string TurnSnapshots::placeholder(std::int64_t size, std::int64_t seconds, std::int64_t nanoseconds) {
  return fmt::format("{}\nsize {}\nmodified {}.{}\n", placeholderLine, size, seconds, nanoseconds);
}

TurnSnapshots::Candidates TurnSnapshots::candidates(const std::string& root,
                                                   const Git::Environment& environment) const {
  // Status rather than a plain listing: it stats in parallel and keeps an
  // untracked cache in the store's index, which it may write (only the
  // store's, under the snapshot lock), so an unchanged tree costs little.
  Git::Environment writing = environment;
  writing["GIT_OPTIONAL_LOCKS"] = "1";
  auto status = Git::ran({"-c", "core.untrackedCache=true", "status", "--porcelain=v1", "-z", "--untracked-files=normal",
                          "--no-renames", "--ignore-submodules=dirty"},
                         root, run(options_.limits.working, writing));
  if (!status || status->timedOut) return {Candidates::Outcome::timedOut};
  if (status->status != 0) return {Candidates::Outcome::failed};

  Candidates found{Candidates::Outcome::listed};
  std::vector<std::string> newFolders;
  GitOutput::Records records(status->output);
  while (auto record = records.next()) {
    if (record->size() < 4) continue;
    const std::string_view path = record->substr(3);
    if (record->starts_with("??")) {
      (path.ends_with('/') ? newFolders : found.paths).emplace_back(path);
    } else if ((*record)[1] != ' ') {
      found.paths.emplace_back(path);  // changed in the working tree, not only against HEAD
    }
  }
  if (newFolders.empty()) return found;

  // A new folder is one line of status: its files, as git would add them.
  std::vector<std::string> listing{"ls-files", "-z", "--others", "--exclude-standard", "--"};
  for (const std::string& folder : newFolders) listing.push_back(GitOutput::literalPath(folder));
  auto inside = Git::ran(listing, root, run(options_.limits.working, environment));
  if (!inside || inside->timedOut) return {Candidates::Outcome::timedOut};
  if (inside->status != 0) return {Candidates::Outcome::failed};
  GitOutput::Records files(inside->output);
  while (auto file = files.next()) found.paths.emplace_back(*file);
  return found;
}

std::vector<std::string> TurnSnapshots::leaveOutLargeFiles(const std::string& root, const Git::Environment& environment,
                                                           const std::string& store) const {
  return placeholders(root, environment, store, candidates(root, environment).paths);
}

std::vector<std::string> TurnSnapshots::placeholders(const std::string& root, const Git::Environment& environment,
                                                     const std::string& store,
                                                     const std::vector<std::string>& paths) const {
  struct Taken {
    std::string path;
    std::string text;
  };
  std::vector<Taken> taken;
  std::set<std::string_view> seen;
  for (const std::string& path : paths) {
    if (!seen.insert(path).second) continue;
    struct stat st {};
    const std::string full = root + "/" + path;
    if (::lstat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= largestFile) continue;
    taken.push_back({path, placeholder(st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec)});
    if (taken.size() == largestLeftOut) break;
  }
  if (taken.empty()) return {};

  const fs::path folder = fs::path(store) / "placeholders";
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  fs::create_directories(folder, ignored);
  RemovedAtEnd removed(folder);
  std::vector<std::string> hash{"hash-object", "-w", "--no-filters", "--"};
  for (std::size_t i = 0; i < taken.size(); ++i) {
    const fs::path file = folder / std::to_string(i);
    writeNewFile(file, taken[i].text);
    hash.push_back(file.string());
  }
  auto hashed = Git::ran(hash, root, run(options_.limits.query, environment));
  if (!hashed || hashed->status != 0) return {};
  std::vector<std::string> blobs;
  std::string_view rest = hashed->output;
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (!line.empty()) blobs.emplace_back(line);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  if (blobs.size() != taken.size()) return {};

  std::vector<std::string> entry{"update-index", "--add"};
  std::vector<std::string> exclusions;
  for (std::size_t i = 0; i < taken.size(); ++i) {
    entry.push_back("--cacheinfo");
    entry.push_back("100644," + blobs[i] + "," + taken[i].path);
    exclusions.push_back(":(exclude,literal)" + taken[i].path);
  }
  Git::ran(entry, root, run(options_.limits.query, environment));
  return exclusions;
}

}  // namespace vesk
