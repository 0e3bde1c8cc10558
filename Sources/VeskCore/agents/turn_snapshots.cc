#include "VeskCore/agents/turn_snapshots.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <set>
#include <system_error>

#include "VeskCore/core/guarded_file.h"
#include "VeskCore/core/platform/sha256.h"
#include "VeskCore/core/remote_servers.h"
#include "VeskCore/core/shell_quote.h"
#include "VeskCore/core/small_file.h"
#include "VeskCore/core/unique_fd.h"
#include "VeskCore/core/utf8_text.h"
#include "VeskCore/git/git_output.h"
#include "VeskCore/git/git_queries.h"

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

// Removes a folder of the store on every way out of a scope.
class RemovedAtEnd {
 public:
  RemovedAtEnd(const GuardedFile::Lock& lock, fs::path folder, const FileCalls& calls)
      : lock_(lock), folder_(std::move(folder)), calls_(calls) {}
  ~RemovedAtEnd() { (void)GuardedFile::removeTree(lock_, folder_, calls_); }
  RemovedAtEnd(const RemovedAtEnd&) = delete;
  RemovedAtEnd& operator=(const RemovedAtEnd&) = delete;

 private:
  const GuardedFile::Lock& lock_;
  fs::path folder_;
  const FileCalls& calls_;
};

// A list of 500 entries, each with a path of at most 4096 bytes, fits.
constexpr std::size_t kLargestLeftOutList = 4 << 20;

// A decimal integer of at most 18 digits, a minus sign allowed before them.
std::optional<std::int64_t> decimal(std::string_view text) {
  const bool negative = text.starts_with('-');
  if (negative) text.remove_prefix(1);
  if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  std::int64_t value = 0;
  for (char c : text) value = value * 10 + (c - '0');
  return negative ? -value : value;
}

}  // namespace

TurnSnapshots::TurnSnapshots(std::filesystem::path directory, TurnSnapshotOptions options)
    : directory_(std::move(directory)), options_(options) {}

std::optional<GuardedFile::Lock> TurnSnapshots::lockedStore(const fs::path& store) const {
  const auto wait = std::chrono::milliseconds(static_cast<std::int64_t>(options_.limits.lock * 1000));
  auto lock = GuardedFile::Lock::at(store.string() + ".lock", wait);
  if (!lock) return std::nullopt;
  return std::move(*lock);
}

GuardedFile::Options TurnSnapshots::storeFiles() const {
  GuardedFile::Options options;
  options.mode = 0600;
  options.calls = options_.calls;
  return options;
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
  Git::Environment env{
      {"GIT_INDEX_FILE", store + "/index"},
      {"GIT_OBJECT_DIRECTORY", store + "/objects"},
  };
  const bool server = serverOf(root) != nullptr;
  // The repository's objects are in its common folder unless the person's
  // environment names them. Asked with the store's folders, git's answer to
  // where the repository is serves the snapshot's later runs as well.
  const char* named = std::getenv("GIT_OBJECT_DIRECTORY");
  const bool common = !server && (named == nullptr || named[0] == '\0');
  auto objects = common ? Git::asked({"rev-parse", "--path-format=absolute", "--git-common-dir"}, root,
                                   run(options_.limits.query, env))
                        : Git::asked({"rev-parse", "--path-format=absolute", "--git-path", "objects"}, root,
                                   run(options_.limits.query));
  if (!objects || objects->status != 0) return std::nullopt;
  std::string folder = trimmedText(objects->output);
  if (folder.empty()) return std::nullopt;
  if (common) folder += "/objects";
  // A server's runner translates each path of the list, so only a local one is quoted.
  env["GIT_ALTERNATE_OBJECT_DIRECTORIES"] = server ? folder : alternateEntry(folder);
  return env;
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
  const GuardedFile::Options files = storeFiles();
  if (!GuardedFile::makeFolders(store / "objects", 0755, files.system())) return std::nullopt;
  const std::optional<GuardedFile::Lock> lock = lockedStore(store);
  if (!lock) return std::nullopt;
  sweepLeftovers(*lock, store);
  auto found = environment(root, store.string());
  if (!found) return std::nullopt;
  const Git::Environment env = std::move(*found);

  // A second try starts from the repository's index: the store's index can
  // name blobs that only the repository held until its own gc pruned them,
  // and then no tree can be written from it.
  // A failure on the store's own index (one that does not read, or an
  // add or a tree that cannot be made from it) is a reason to start again
  // from the repository's index: the store's index is only a cache.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt > 0 && !GuardedFile::remove(*lock, store / "index", files.system())) return std::nullopt;
    // Every git run on the store's index holds the store's lock, as this
    // one does: an index lock there now was left by a run that was killed.
    if (!GuardedFile::remove(*lock, store / "index.lock", files.system())) return std::nullopt;
    std::error_code ignored;
    if (!fs::exists(store / "index", ignored)) {
      // The list of left-out files belongs to the index it was written with.
      if (!GuardedFile::remove(*lock, store / leftOutList, files.system())) return std::nullopt;
      auto index = Git::asked({"rev-parse", "--path-format=absolute", "--git-path", "index"}, root,
                            run(options_.limits.query));
      if (index && index->status == 0) {
        const fs::path source = trimmedText(index->output);
        // The copy keeps the index's time: git re-reads an entry only when
        // it is not older than the index, so a fresh time would hide edits
        // made in the second the entry was recorded. It is put in place only
        // whole: a copy cut short (a full disk) leaves no index, and the
        // snapshot starts from none, slower but never wrong.
        if (auto copy = GuardedFile::stageCopy(*lock, source, store / "index", /*keepTimes=*/true, files)) {
          auto placed = GuardedFile::place(*lock, *copy, files);
          if ((placed || placed.error().committed) && !unskipPresentFiles(root, env) &&
              !GuardedFile::remove(*lock, store / "index", files.system())) {
            return std::nullopt;
          }
        }
      }
    }
    // Files left out before are looked at here, not by git: their index
    // entries are marked unchanged, so status never reads them again.
    std::vector<LeftOut> listed = leftOut(root, env, store.string());
    // A listing that ran out of time leaves a tree too large to take in time.
    Candidates changed = candidates(root, env);
    if (changed.outcome == Candidates::Outcome::timedOut || changed.outcome == Candidates::Outcome::refused) {
      return std::nullopt;
    }
    LargeFiles large = placeholders(*lock, root, env, store.string(), listed, changed.paths);
    bool released = large.released;
    if (large.released) {
      // Files whose mark was just taken off were hidden from that listing,
      // and so was what stands in their place now (a folder of large
      // files): the candidates are listed again, without the marks.
      listed = leftOut(root, env, store.string());
      changed = candidates(root, env);
      if (changed.outcome == Candidates::Outcome::timedOut || changed.outcome == Candidates::Outcome::refused) {
        return std::nullopt;
      }
      large = placeholders(*lock, root, env, store.string(), listed, changed.paths);
    }
    // When status saw nothing, adding would take in nothing either.
    if (changed.outcome != Candidates::Outcome::listed || !changed.paths.empty() || released || large.released) {
      // What status listed is all that differs from the index: git takes in
      // those paths alone, without walking the tree again. Anything it
      // refuses (a file it cannot read, a path in a form it won't take) goes
      // to `git add`, which judges the whole tree.
      bool updated = false;
      if (auto paths = updatable(changed, released || large.released, large.placed)) {
        std::vector<std::string> update{"update-index", "--add", "--remove", "--"};
        update.insert(update.end(), std::make_move_iterator(paths->begin()), std::make_move_iterator(paths->end()));
        auto done = Git::changed(update, root, run(options_.limits.working, env));
        if (!done || done->timedOut) return std::nullopt;
        updated = done->status == 0;
      }
      if (!updated) {
        std::vector<std::string> add{"add", "-A", "--ignore-errors", "--", "."};
        for (std::string& exclusion : large.exclusions()) add.push_back(std::move(exclusion));
        // Files git cannot read are skipped with a status of 1. Anything else
        // (an object or the index not written: a full disk, another writer)
        // leaves the index of the last snapshot, no picture of now; so does a
        // run stopped at its limit.
        auto added = Git::changed(add, root, run(options_.limits.working, env));
        if (!added || added->timedOut) return std::nullopt;
        if (added->status != 0 && added->status != 1) continue;
      }
    }
    auto tree = Git::changed({"write-tree"}, root, run(options_.limits.query, env));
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
  // Snapshots of one store in this process queue here rather than on the server.
  std::lock_guard guard(serverStoreLock(store));
  auto found = environment(root, store);
  if (!found) return std::nullopt;
  const Git::Environment env = std::move(*found);
  auto storeOnServer = server.map().remote(store);
  auto program = server.programPath();
  if (!storeOnServer || !program) return std::nullopt;
  std::string indexOnServer;
  if (auto index = Git::asked({"rev-parse", "--path-format=absolute", "--git-path", "index"}, root,
                            run(options_.limits.query))) {
    indexOnServer = server.map().remote(trimmedText(index->output)).value_or("");
  }
  auto add = Git::changingCommand({"add", "-A", "--ignore-errors", "--", "."}, server, root,
                                run(options_.limits.working, env));
  auto tree = Git::changingCommand({"write-tree"}, server, root, run(options_.limits.query, env));
  auto listed = Git::askingCommand({"ls-files", "-z"}, server, root, run(options_.limits.working, env));
  if (!add || !tree || !listed) return std::nullopt;

  // Every step runs as one command under the store's lock on the server,
  // which every snapshot of the store from any process holds: an index lock
  // found under it was left by a run that was killed. An add that fails
  // (other than for files it could not read) fails the snapshot; a tree that
  // cannot be written is tried once more from the repository's index.
  const std::string s = ShellQuote::quote(*storeOnServer);
  // The repository's index is copied whole by the remote program, which
  // waits on no pipe and takes only a regular file. A copy that names a path
  // git itself refuses is no start: from no index then.
  const std::string fresh = ShellQuote::quote(*program) + " copy-file " + ShellQuote::quote(indexOnServer) + " " + s +
                            "/index 2>/dev/null && { " + *listed + " | " + ShellQuote::quote(*program) +
                            " git-paths || rm -f " + s + "/index; }";
  const std::string steps = "rm -f " + s + "/index.lock; [ -e " + s + "/index ] || " + fresh +
                            "; for attempt in 1 2; do"
                            " if [ $attempt = 2 ]; then rm -f " + s + "/index; " + fresh + "; fi;"
                            " (" + *add + ") >/dev/null; added=$?;"
                            " [ $added -le 1 ] || exit 3;"
                            " tree=$(" + *tree + ") && { printf '%s\\n' \"$tree\"; exit 0; };"
                            " done; exit 4";
  const double wait = std::ceil(std::max(0.0, options_.limits.lock));
  const std::string command = "mkdir -p " + s + "/objects && exec " +
                              ShellQuote::quote(*program) + " locked " +
                              ShellQuote::quote(*storeOnServer + ".lock") + " " + fmt::format("{}", wait) +
                              " sh -c " + ShellQuote::quote(steps);
  const double limit = wait + options_.limits.script + options_.limits.working + 2 * options_.limits.query;
  auto ran = server.run(command, std::nullopt, limit);
  if (!ran || ran->status != 0) return std::nullopt;
  std::string id = trimmedText(ran->output);
  if (id.empty() || id.find_first_not_of("0123456789abcdef") != std::string::npos) return std::nullopt;
  return id;
}

std::optional<std::vector<std::string>> TurnSnapshots::updatable(const Candidates& changed, bool released,
                                                                 const std::set<std::string>& placed) {
  // Files whose mark was taken off are not among the candidates, an
  // unfinished listing names only part of what changed, and in a folder
  // below the top git would read the paths from there: `git add` then.
  if (changed.outcome != Candidates::Outcome::listed || released || !changed.fromTop) return std::nullopt;
  if (changed.paths.size() > mostUpdated) return std::nullopt;
  std::vector<std::string> paths;
  std::size_t bytes = 0;
  for (const std::string& path : changed.paths) {
    // A folder listed whole (a repository inside) is git add's to judge.
    if (path.ends_with('/')) return std::nullopt;
    if (placed.count(path) != 0) continue;
    bytes += path.size() + 1;
    if (bytes > mostUpdatedBytes) return std::nullopt;
    paths.push_back(path);
  }
  if (paths.empty()) return std::nullopt;
  return paths;
}

std::vector<std::string> TurnSnapshots::LargeFiles::exclusions() const {
  std::vector<std::string> pathspecs;
  for (const std::string& path : placed) pathspecs.push_back(":(exclude,literal)" + path);
  return pathspecs;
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
  auto status = Git::changed({"-c", "core.untrackedCache=true", "status", "--porcelain=v1", "-z", "--untracked-files=normal",
                          "--no-renames", "--ignore-submodules=dirty"},
                         root, run(options_.limits.working, writing));
  if (!status || status->timedOut) return {Candidates::Outcome::timedOut};
  if (status->status != 0) return {Candidates::Outcome::failed};

  Candidates found{Candidates::Outcome::listed};
  std::error_code unknown;
  found.fromTop = status->workTree && fs::equivalent(*status->workTree, root, unknown);
  std::vector<std::string> newFolders;
  GitOutput::Records records(status->output);
  while (auto record = records.next()) {
    if (record->size() < 4) continue;
    const std::string_view path = record->substr(3);
    // A listing that names a path git itself refuses names nothing of this
    // folder: no snapshot is made from it.
    if (!Git::isListedPath(path)) return {Candidates::Outcome::refused};
    if (record->starts_with("??")) {
      (path.ends_with('/') ? newFolders : found.paths).emplace_back(path);
    } else if ((*record)[1] != ' ') {
      found.paths.emplace_back(path);  // changed in the working tree, not only against HEAD
      // A folder in the place of a file the index holds: status shows the
      // file deleted and not the new files, which are listed as a new folder's.
      auto st = Git::statBeneath(root, std::string(path));
      if ((*record)[1] == 'D' && st && S_ISDIR(st->st_mode)) newFolders.push_back(std::string(path) + "/");
    }
  }
  if (newFolders.empty()) return found;

  // A new folder is one line of status: its files, as git would add them.
  std::vector<std::string> listing{"ls-files", "-z", "--others", "--exclude-standard", "--"};
  for (const std::string& folder : newFolders) listing.push_back(GitOutput::literalPath(folder));
  auto inside = Git::asked(listing, root, run(options_.limits.working, environment));
  if (!inside || inside->timedOut) return {Candidates::Outcome::timedOut};
  if (inside->status != 0) return {Candidates::Outcome::failed};
  GitOutput::Records files(inside->output);
  while (auto file = files.next()) {
    if (!Git::isListedPath(*file)) return {Candidates::Outcome::refused};
    found.paths.emplace_back(*file);
  }
  return found;
}

std::vector<std::string> TurnSnapshots::leaveOutLargeFiles(const std::string& root, const Git::Environment& environment,
                                                           const std::string& store) const {
  const std::optional<GuardedFile::Lock> lock = lockedStore(store);
  if (!lock) return {};
  const std::vector<LeftOut> listed = leftOut(root, environment, store);
  return placeholders(*lock, root, environment, store, listed, candidates(root, environment).paths).exclusions();
}

std::vector<TurnSnapshots::LeftOut> TurnSnapshots::leftOut(const std::string& root,
                                                           const Git::Environment& environment,
                                                           const std::string& store) const {
  auto bytes = readSmallFile(fs::path(store) / leftOutList, kLargestLeftOutList);
  if (bytes) {
    std::vector<LeftOut> entries;
    bool whole = bytes->empty() || bytes->back() == '\0';
    GitOutput::Records records(*bytes);
    while (whole) {
      auto record = records.next();
      if (!record) break;
      // Three numbers, then the path, which may hold spaces.
      std::string_view rest = *record;
      std::optional<std::int64_t> numbers[3];
      for (auto& number : numbers) {
        const std::size_t space = rest.find(' ');
        if (space == std::string_view::npos) break;
        number = decimal(rest.substr(0, space));
        rest.remove_prefix(space + 1);
      }
      if (!numbers[0] || !numbers[1] || !numbers[2] || rest.empty() || entries.size() == largestLeftOut) {
        whole = false;
        break;
      }
      entries.push_back({std::string(rest), *numbers[0], *numbers[1], *numbers[2]});
    }
    if (whole) return entries;
  }
  // Without a whole list, every entry the index marks unchanged is looked at
  // again: a mark of the repository's own index included, which would hide
  // that file's changes from every snapshot.
  std::vector<LeftOut> marked;
  auto listing = Git::asked({"ls-files", "-v", "-z"}, root, run(options_.limits.working, environment));
  if (!listing || listing->status != 0) return marked;
  GitOutput::Records records(listing->output);
  while (auto record = records.next()) {
    // A lower-case tag is a file marked unchanged; "s" is also outside a
    // sparse checkout, which is left as it is.
    if (record->size() < 3 || (*record)[1] != ' ' || (*record)[0] < 'a' || (*record)[0] > 'z' ||
        (*record)[0] == 's') {
      continue;
    }
    marked.push_back({std::string(record->substr(2)), 0, -1, 0});
  }
  return marked;
}

TurnSnapshots::LargeFiles TurnSnapshots::placeholders(const GuardedFile::Lock& lock, const std::string& root,
                                                      const Git::Environment& environment, const std::string& store,
                                                      const std::vector<LeftOut>& listed,
                                                      const std::vector<std::string>& paths) const {
  // The file at a path now, when it is a regular file over the limit.
  const auto large = [&](const std::string& path) -> std::optional<LeftOut> {
    auto st = Git::statBeneath(root, path);
    if (!st || !S_ISREG(st->st_mode) || st->st_size <= largestFile) return std::nullopt;
    return LeftOut{path, st->st_size, st->st_mtim.tv_sec, st->st_mtim.tv_nsec};
  };

  // Files left out before: unchanged ones keep their entry, changed ones get
  // a new placeholder, and those no longer large go back to git.
  std::vector<LeftOut> kept;
  std::vector<LeftOut> taken;
  std::vector<std::string> released;
  std::map<std::string, std::size_t> keptAt;
  std::set<std::string> seen;
  for (const LeftOut& entry : listed) {
    if (!seen.insert(entry.path).second) continue;
    auto now = large(entry.path);
    if (!now) {
      released.push_back(entry.path);
    } else if (*now == entry) {
      keptAt[entry.path] = kept.size();
      kept.push_back(entry);
    } else {
      taken.push_back(std::move(*now));
    }
  }
  // New large files among the candidates, while the store holds fewer than
  // largestLeftOut; paths not visited go into the snapshot in full. A listed
  // file that git still saw has lost its mark and is taken again.
  std::size_t holding = kept.size() + taken.size();
  std::set<std::size_t> unmarked;
  for (const std::string& path : paths) {
    if (auto at = keptAt.find(path); at != keptAt.end()) {
      unmarked.insert(at->second);
      continue;
    }
    if (holding >= largestLeftOut || !seen.insert(path).second) continue;
    if (auto now = large(path)) {
      taken.push_back(std::move(*now));
      ++holding;
    }
  }
  for (auto at = unmarked.rbegin(); at != unmarked.rend(); ++at) {
    taken.push_back(kept[*at]);
    kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(*at));
  }

  LargeFiles result;
  std::vector<LeftOut> unreleased;
  if (!released.empty()) {
    std::vector<std::string> unmark{"update-index", "--no-assume-unchanged", "--"};
    unmark.insert(unmark.end(), released.begin(), released.end());
    auto done = Git::changed(unmark, root, run(options_.limits.query, environment));
    if (done && done->status == 0) {
      result.released = true;
    } else {
      // Still marked: looked at again next time.
      for (const std::string& path : released) unreleased.push_back({path, 0, -1, 0});
    }
  }
  const auto listWith = [&](bool timesKnown) {
    std::vector<LeftOut> entries = kept;
    for (LeftOut entry : taken) {
      if (!timesKnown) entry.seconds = -1;
      entries.push_back(std::move(entry));
    }
    entries.insert(entries.end(), unreleased.begin(), unreleased.end());
    return entries;
  };
  // "<size> <seconds> <nanoseconds> <path>" and a NUL per file.
  const fs::path listFile = fs::path(store) / leftOutList;
  const auto written = [&](const std::vector<LeftOut>& entries) {
    std::string text;
    for (const LeftOut& entry : entries) {
      text += fmt::format("{} {} {} ", entry.size, entry.seconds, entry.nanoseconds);
      text += entry.path;
      text += '\0';
    }
    return GuardedFile::replace(lock, listFile, text, storeFiles()).has_value();
  };
  if (taken.empty()) {
    const std::vector<LeftOut> entries = listWith(true);
    std::error_code ignored;
    if (entries != listed || !fs::exists(listFile, ignored)) (void)written(entries);
    return result;
  }

  // A placeholder not written whole would be taken in as the file's content:
  // then no blob is made, and the large files go in whole.
  const fs::path folder = fs::path(store) / "placeholders";
  const FileCalls& calls = storeFiles().system();
  RemovedAtEnd removed(lock, folder, calls);
  bool placed = GuardedFile::removeTree(lock, folder, calls) && GuardedFile::makeFolders(folder, 0700, calls);
  std::vector<std::string> hash{"hash-object", "-w", "--no-filters", "--"};
  for (std::size_t i = 0; placed && i < taken.size(); ++i) {
    const fs::path file = folder / std::to_string(i);
    placed = GuardedFile::writeNew(lock, file, placeholder(taken[i].size, taken[i].seconds, taken[i].nanoseconds),
                                   0600, calls)
                 .has_value();
    hash.push_back(file.string());
  }
  std::vector<std::string> blobs;
  if (auto hashed = placed ? Git::changed(hash, root, run(options_.limits.query, environment)) : std::nullopt;
      hashed && hashed->status == 0) {
    std::string_view rest = hashed->output;
    while (!rest.empty()) {
      std::size_t end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      if (!line.empty()) blobs.emplace_back(line);
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
  }
  if (blobs.size() != taken.size()) {
    // The large files go into the snapshot in full: those marked before lose
    // their mark and their place in the list, so that git reads them.
    std::vector<std::string> unmark{"update-index", "--no-assume-unchanged", "--"};
    for (const LeftOut& entry : taken) unmark.push_back(entry.path);
    Git::changed(unmark, root, run(options_.limits.query, environment));
    taken.clear();
    (void)written(listWith(true));
    result.released = true;
    return result;
  }

  // The list names the files before their entries are marked, with times
  // not yet known, so that whatever stops this run leaves no mark unlisted
  // and no entry taken for one it is not.
  const bool inList = written(listWith(false));
  // "--replace": a large file that took a folder's place (or a file's under
  // a new folder) takes the place of the entries in its way.
  std::vector<std::string> entry{"update-index", "--add", "--replace"};
  for (std::size_t i = 0; i < taken.size(); ++i) {
    entry.push_back("--cacheinfo");
    entry.push_back("100644," + blobs[i] + "," + taken[i].path);
  }
  if (inList) {
    entry.push_back("--assume-unchanged");
    entry.push_back("--");
    for (const LeftOut& file : taken) entry.push_back(file.path);
  }
  auto done = Git::changed(entry, root, run(options_.limits.query, environment));
  if (!done || done->status != 0) {
    // No entry was made: keeping `git add` away from these paths would keep
    // whatever the index held there, in this snapshot and every later one.
    // They go in whole, as when their placeholders cannot be written.
    std::vector<std::string> unmark{"update-index", "--no-assume-unchanged", "--"};
    for (const LeftOut& file : taken) unmark.push_back(file.path);
    Git::changed(unmark, root, run(options_.limits.query, environment));
    taken.clear();
    (void)written(listWith(true));
    result.released = true;
    return result;
  }
  for (const LeftOut& file : taken) result.placed.insert(file.path);
  if (inList) (void)written(listWith(true));
  return result;
}

void TurnSnapshots::sweepLeftovers(const GuardedFile::Lock& lock, const fs::path& store) const {
  // What a snapshot or a prune killed while writing a file left behind: the
  // temporary names of the store's own files, nothing else.
  for (std::string_view file : {leftOutList, std::string_view("index"), std::string_view("config"),
                                std::string_view("packed-refs"), std::string_view("HEAD")}) {
    (void)GuardedFile::sweep(lock, store / file, storeFiles().system());
  }
}

bool TurnSnapshots::unskipPresentFiles(const std::string& root, const Git::Environment& environment) const {
  // The person's skip-worktree marks, copied with the index, would hide their
  // files' changes from every snapshot; a mark stays only where the work tree
  // holds nothing (a sparse checkout's files), so that the snapshot keeps
  // what the index holds for them. A copy that names a path git itself
  // refuses is no start: the snapshot starts from no index.
  auto listing = Git::asked({"ls-files", "-t", "-z"}, root, run(options_.limits.working, environment));
  if (!listing || listing->status != 0) return false;
  std::vector<std::string> present;
  GitOutput::Records records(listing->output);
  while (auto record = records.next()) {
    if (record->size() < 3 || (*record)[1] != ' ' || !Git::isGitPath(record->substr(2))) return false;
    if ((*record)[0] != 'S' && (*record)[0] != 's') continue;
    const std::string path(record->substr(2));
    if (Git::statBeneath(root, path)) present.push_back(path);
  }
  if (present.empty()) return true;
  std::vector<std::string> unmark{"update-index", "--no-skip-worktree", "--"};
  unmark.insert(unmark.end(), present.begin(), present.end());
  auto done = Git::changed(unmark, root, run(options_.limits.query, environment));
  return done && done->status == 0;
}

}  // namespace vesk
