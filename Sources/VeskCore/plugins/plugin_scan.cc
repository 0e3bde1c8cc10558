#include "VeskCore/plugins/plugin_scan.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <set>
#include <system_error>
#include <thread>
#include <ctime>

#include "VeskCore/core/version.h"
#include "VeskCore/plugins/plugin_cache.h"
#include "VeskCore/plugins/plugin_file_read.h"
#include "VeskCore/plugins/plugin_tree.h"

namespace vesk::PluginLibrary {

namespace {

// The names in the plugins folder, hidden ones left out, in the library's order.
std::vector<std::string> folderNames(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
  if (!dir) return names;
  while (dirent* entry = ::readdir(dir.get())) {
    std::string_view name = entry->d_name;
    // Hidden names include "." and "..", and the folders an install fills before moving them into place.
    if (!name.starts_with('.')) names.emplace_back(name);
  }
  return PluginTree::sortedPaths(std::move(names));
}

bool isFolder(const std::filesystem::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

bool somethingAt(const std::filesystem::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0;
}

// What the scan learns of one name from the file system's status alone.
struct Look {
  bool isPlugin = false;
  PluginTree::Listing listing;
  std::string fingerprint;  // PluginTree::statusFingerprint of the listing
};

Look look(const std::filesystem::path& directory) {
  Look out;
  if (!isFolder(directory) || !somethingAt(PluginManifest::url(directory))) return out;
  out.isPlugin = true;
  // One walk of everything under the folder: what is hashed and what status covers.
  out.listing = PluginTree::list(directory);
  out.fingerprint = PluginTree::statusFingerprint(out.listing);
  return out;
}

// The threads a scan uses at most, the calling one included.
unsigned mostWorkers() { return std::clamp(std::thread::hardware_concurrency(), 1u, 8u); }

// Runs `work(i)` for every i below `count` on up to `workers` threads, the
// calling thread among them; with no more threads to be had it does all.
template <class Work>
void inParallel(std::size_t count, unsigned workers, Work work) {
  std::atomic<std::size_t> next{0};
  const auto run = [&] {
    for (std::size_t i = next++; i < count; i = next++) work(i);
  };
  std::vector<std::thread> threads;
  const std::size_t wanted = std::min<std::size_t>(workers, count);
  try {
    for (std::size_t i = 1; i < wanted; ++i) threads.emplace_back(run);
  } catch (const std::system_error&) {
  }
  run();
  for (std::thread& thread : threads) thread.join();
}

// Whether a file's status is the one recorded and settled now.
bool sameStatus(const std::string& line, const std::string& recorded, const struct timespec& settled) {
  return statDigest(line) == recorded && !PluginTree::isRecent(line, settled);
}

// Hashes the listed files, those of the covered places too, reading only
// those whose status is the one `previous` hashed them at and settled now.
// A file changed so lately that a later change could keep its status keeps
// no stat line, and a listing with such a file no fingerprint: it is read
// again next time.
CachedTree freshTree(const std::filesystem::path& folder, const PluginTree::Listing& listing,
                     const std::string& fingerprint, const CachedTree* previous, const struct timespec& settled,
                     unsigned workers) {
  CachedTree tree;
  tree.fingerprint = PluginTree::isRecent(listing, settled) ? std::string() : fingerprint;
  const auto reuse = [&](const std::string& path, const std::string& line,
                         const std::map<std::string, std::string>& hashes, std::map<std::string, std::string>& into) {
    if (!previous) return false;
    const auto stat = previous->stats.find(path);
    const auto hash = hashes.find(path);
    if (stat == previous->stats.end() || hash == hashes.end() || !sameStatus(line, stat->second, settled)) return false;
    into.emplace(path, hash->second);
    return true;
  };
  std::vector<std::string> reading;
  for (const auto& [path, line] : listing.stats) {
    if (!reuse(path, line, previous ? previous->files : tree.files, tree.files)) reading.push_back(path);
  }
  const std::size_t hashedPlaces = reading.size();
  for (const std::string& path : PluginTree::coveredFiles(listing)) {
    if (!reuse(path, listing.covered.at(path), previous ? previous->covered : tree.covered, tree.covered)) {
      reading.push_back(path);
    }
  }
  // Read where the listing was made, even if the folder is a link pointed elsewhere since.
  std::map<std::string, std::string> read =
      PluginTree::hashes(listing.base.empty() ? folder : std::filesystem::path(listing.base), reading, workers);
  for (std::size_t i = 0; i < reading.size(); ++i) {
    auto found = read.find(reading[i]);
    if (found == read.end()) continue;
    (i < hashedPlaces ? tree.files : tree.covered).emplace(reading[i], std::move(found->second));
  }
  tree.hash = PluginTree::treeHash(tree.files);
  tree.dependencies = PluginTree::dependencyFingerprint(listing, tree.covered);
  for (const auto* lines : {&listing.stats, &listing.covered}) {
    for (const auto& [path, line] : *lines) {
      const bool hashed = tree.files.contains(path) || tree.covered.contains(path);
      if (hashed && !PluginTree::isRecent(line, settled)) tree.stats.emplace(path, statDigest(line));
    }
  }
  return tree;
}

// The manifest and the validator's findings, from the bytes the tree's
// hashes were made from and the listing they were made from, and nothing
// else: whether a file read differed.
bool check(CachedTree& tree, const std::filesystem::path& directory, const PluginTree::Listing& listing,
           const ScanOptions& options) {
  PluginFileRead::HashedReads reads(directory, tree.files);
  const auto bytes = PluginFileRead::bytes(PluginManifest::url(directory), PluginManifest::maxFileSize);
  if (!bytes) return reads.changed();
  auto manifest = PluginManifest::decode(*bytes);
  if (!manifest) return reads.changed();
  tree.issues = PluginValidator::validate(*manifest, directory, &listing, kVersion, options.validation);
  tree.manifest = std::move(*manifest);
  tree.checkedBy = checkVersion();
  return reads.changed();
}

// Files whose status changed this close to a scan's start are not trusted by status later.
struct timespec settledBefore(std::chrono::nanoseconds settle) {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(settle);
  now.tv_sec -= static_cast<time_t>(seconds.count());
  now.tv_nsec -= static_cast<long>((settle - seconds).count());
  if (now.tv_nsec < 0) {
    now.tv_nsec += 1'000'000'000;
    now.tv_sec -= 1;
  }
  return now;
}

// Hex SHA-256.
constexpr std::size_t kFingerprintLength = 64;

// How many times a plugin whose files change while it is read is read again.
constexpr int kReadings = 3;

InstalledPlugin::State broken(std::vector<PluginIssue>& issues, std::string reason) {
  issues.push_back({PluginIssue::Severity::error, reason});
  return InstalledPlugin::Broken{std::move(reason)};
}

// The plugin as the library sees it, from its cache entry and the approvals.
InstalledPlugin examine(const std::filesystem::path& directory, const std::string& entry, CachedTree& tree,
                        const std::map<std::string, Approval>& approved) {
  const std::string& dependencies = tree.dependencies;
  InstalledPlugin plugin;
  plugin.name = entry;
  plugin.folder = directory;
  plugin.hash = tree.hash;
  plugin.files = std::move(tree.files);
  if (!tree.manifest) {
    // Read again for the words of the failure; cached issues are not carried over.
    auto loaded = PluginManifest::load(directory);
    plugin.state = broken(plugin.issues, loaded ? "Couldn't read it" : PluginManifest::explain(loaded.error()));
    return plugin;
  }
  plugin.manifest = tree.manifest;
  plugin.issues = tree.issues.value_or(std::vector<PluginIssue>{});
  if (tree.manifest->name != entry) {
    plugin.state =
        broken(plugin.issues, "its folder is " + entry + ", and its manifest says it's called " + tree.manifest->name);
    return plugin;
  }
  const auto firstError = std::find_if(plugin.issues.begin(), plugin.issues.end(), [](const PluginIssue& issue) {
    return issue.severity == PluginIssue::Severity::error;
  });
  if (firstError != plugin.issues.end()) {
    plugin.state = InstalledPlugin::Broken{firstError->message};
    return plugin;
  }
  const auto approval = approved.find(tree.manifest->name);
  if (approval == approved.end() || !approval->second.enabled) {
    plugin.state = InstalledPlugin::Off{};
    return plugin;
  }
  const std::string approvedDependencies = approval->second.dependencies.value_or("");
  if (approval->second.hash == tree.hash && approvedDependencies == dependencies) {
    plugin.state = InstalledPlugin::On{};
  } else {
    PluginChanges changes(approval->second.files, plugin.files);
    changes.dependencies = approvedDependencies != dependencies;
    plugin.state = InstalledPlugin::Changed{std::move(changes)};
  }
  return plugin;
}

}  // namespace

std::vector<InstalledPlugin> scan(bool trustingCache, const ScanOptions& options) {
  const std::filesystem::path plugins = folder();
  const std::vector<std::string> names = folderNames(plugins);

  // Every folder is looked at by a few threads while this one decodes the
  // approvals and then the cache (one after the other: the cache reuses the
  // memory the approvals' text had): an unchanged library costs only these.
  std::vector<Look> looks(names.size());
  std::atomic<std::size_t> nextLook{0};
  const auto lookAll = [&] {
    for (std::size_t i = nextLook++; i < names.size(); i = nextLook++) looks[i] = look(plugins / names[i]);
  };
  std::map<std::string, Approval> approved;
  CachedTrees cache;
  {
    std::vector<std::thread> helpers;
    try {
      const unsigned lookers = std::min<unsigned>(mostWorkers(), 4);
      for (unsigned i = 1; i < lookers && i < names.size(); ++i) helpers.emplace_back(lookAll);
    } catch (const std::system_error&) {
      // Without more threads the caller's own thread does the rest.
    }
    approved = approvals();
    cache = readCache();
    lookAll();
    for (std::thread& helper : helpers) helper.join();
  }

  const struct timespec settled = settledBefore(options.settle);
  // What each plugin needs beyond its look: hashing what changed, validating.
  struct Work {
    std::size_t index = 0;
    const CachedTree* previous = nullptr;
    bool fresh = false;  // the tree is still to be made
    CachedTree tree;
  };
  std::vector<Work> work;
  std::vector<const CachedTree*> reused(names.size(), nullptr);
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!looks[i].isPlugin) continue;
    const auto cached = cache.find(names[i]);
    const CachedTree* previous = trustingCache && cached != cache.end() ? &cached->second : nullptr;
    const bool unchanged = previous && !previous->fingerprint.empty() &&
                           previous->fingerprint == looks[i].fingerprint &&
                           !PluginTree::isRecent(looks[i].listing, settled);
    if (unchanged && previous->checkedBy == checkVersion() && previous->manifest) {
      reused[i] = previous;
    } else {
      work.push_back({i, previous, !unchanged, unchanged ? *previous : CachedTree{}});
    }
  }

  // Plugins are hashed and checked several at once; a lone one hashes its files on several threads.
  const unsigned hashing =
      std::max<unsigned>(1, mostWorkers() / static_cast<unsigned>(std::max<std::size_t>(work.size(), 1)));
  inParallel(work.size(), mostWorkers(), [&](std::size_t at) {
    Work& job = work[at];
    const std::filesystem::path directory = plugins / names[job.index];
    Look& seen = looks[job.index];
    if (job.fresh) {
      job.tree = freshTree(directory, seen.listing, seen.fingerprint, job.previous, settled, hashing);
    }
    // Changed while being read: looked at, hashed and read again, a few times.
    for (int reading = 1; check(job.tree, directory, seen.listing, options) && reading < kReadings; ++reading) {
      const CachedTree before = job.tree;
      seen = look(directory);
      if (!seen.isPlugin) break;
      job.tree = freshTree(directory, seen.listing, seen.fingerprint, &before, settled, hashing);
    }
  });

  // The cache as it is now: new entries in, entries of folders no longer there out.
  bool changed = !work.empty();
  std::vector<CachedTree*> trees(names.size(), nullptr);
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (reused[i]) trees[i] = &cache.at(names[i]);
  }
  for (Work& job : work) {
    trees[job.index] = &cache.insert_or_assign(names[job.index], std::move(job.tree)).first->second;
  }
  const std::set<std::string> listed(names.begin(), names.end());
  for (auto it = cache.begin(); it != cache.end();) {
    if (listed.contains(it->first)) {
      ++it;
    } else {
      it = cache.erase(it);
      changed = true;
    }
  }
  if (changed) writeCache(cache);

  // Written: the entries' hashes move into the plugins.
  std::vector<InstalledPlugin> found;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!looks[i].isPlugin || !trees[i]) continue;
    const std::filesystem::path directory = plugins / names[i];
    InstalledPlugin plugin = examine(directory, names[i], *trees[i], approved);
    // The hashed part's fingerprint leads the status fingerprint.
    plugin.fingerprint = looks[i].fingerprint.substr(0, kFingerprintLength) + "|" + trees[i]->dependencies;
    found.push_back(std::move(plugin));
  }
  return found;
}

}  // namespace vesk::PluginLibrary
