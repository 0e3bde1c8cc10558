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
  std::string fingerprint;   // of the listing's hashed part
  std::string dependencies;  // of its covered part
};

Look look(const std::filesystem::path& directory) {
  Look out;
  if (!isFolder(directory) || !somethingAt(PluginManifest::url(directory))) return out;
  out.isPlugin = true;
  // One walk of everything under the folder: what is hashed and what status covers.
  out.listing = PluginTree::list(directory);
  out.fingerprint = PluginTree::fingerprint(out.listing);
  out.dependencies = PluginTree::dependencyFingerprint(out.listing);
  return out;
}

// Looks at every folder, several at once and while the caller reads the
// approvals and the cache: an unchanged library costs only these walks,
// whose time is mostly spent waiting on the file system.
class Looking {
 public:
  Looking(const std::filesystem::path& plugins, const std::vector<std::string>& names)
      : plugins_(plugins), names_(names), looks_(names.size()) {
    const unsigned workers = std::min<unsigned>(
        {std::max(1u, std::thread::hardware_concurrency()), 8u, static_cast<unsigned>(names.size())});
    try {
      for (unsigned i = 1; i < workers; ++i) threads_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      // Without more threads the caller's own thread does the rest.
    }
  }
  ~Looking() { finish(); }
  Looking(const Looking&) = delete;
  Looking& operator=(const Looking&) = delete;

  // Every look, once all are made; the calling thread helps.
  const std::vector<Look>& finish() {
    work();
    for (auto& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
    return looks_;
  }

 private:
  void work() {
    for (std::size_t i = next_++; i < names_.size(); i = next_++) looks_[i] = look(plugins_ / names_[i]);
  }

  const std::filesystem::path& plugins_;
  const std::vector<std::string>& names_;
  std::vector<Look> looks_;
  std::atomic<std::size_t> next_{0};
  std::vector<std::thread> threads_;
};

// Hashes the listed files, reading only those whose status differs from the
// one `previous` hashed them at. A file changed so lately that a later change
// could keep its status keeps no stat line: it is read again next time.
CachedTree freshTree(const std::filesystem::path& folder, const PluginTree::Listing& listing,
                     const std::string& fingerprint, const CachedTree* previous, const struct timespec& settled) {
  CachedTree tree;
  tree.fingerprint = fingerprint;
  PluginTree::Listing reading;
  for (const auto& [path, line] : listing.stats) {
    if (previous) {
      const auto stat = previous->stats.find(path);
      const auto hash = previous->files.find(path);
      if (stat != previous->stats.end() && stat->second == line && hash != previous->files.end()) {
        tree.files.emplace(path, hash->second);
        continue;
      }
    }
    reading.stats.emplace(path, line);
  }
  tree.files.merge(PluginTree::hashes(folder, reading));
  tree.hash = PluginTree::treeHash(tree.files);
  for (const auto& [path, line] : listing.stats) {
    if (tree.files.contains(path) && !PluginTree::isRecent(line, settled)) tree.stats.emplace(path, line);
  }
  return tree;
}

// The manifest and the validator's findings, from the bytes the tree's
// hashes were made from and nothing else: whether a file read differed.
bool check(CachedTree& tree, const std::filesystem::path& directory, const ScanOptions& options) {
  PluginFileRead::HashedReads reads(directory, tree.files);
  const auto bytes = PluginFileRead::bytes(PluginManifest::url(directory), PluginManifest::maxFileSize);
  if (!bytes) return reads.changed();
  auto manifest = PluginManifest::decode(*bytes);
  if (!manifest) return reads.changed();
  tree.issues = PluginValidator::validate(*manifest, directory, kVersion, options.validation);
  tree.manifest = std::move(*manifest);
  tree.checkedBy = checkVersion();
  return reads.changed();
}

// Files whose status changed this close to a scan's start are not trusted by status later.
struct timespec settledBefore() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  now.tv_sec -= 2;
  return now;
}

// How many times a plugin whose files change while it is read is read again.
constexpr int kReadings = 3;

InstalledPlugin::State broken(std::vector<PluginIssue>& issues, std::string reason) {
  issues.push_back({PluginIssue::Severity::error, reason});
  return InstalledPlugin::Broken{std::move(reason)};
}

// The plugin as the library sees it, from its cache entry and the approvals.
InstalledPlugin examine(const std::filesystem::path& directory, const std::string& entry, const CachedTree& tree,
                        const std::map<std::string, Approval>& approved, const std::string& dependencies) {
  InstalledPlugin plugin;
  plugin.name = entry;
  plugin.folder = directory;
  plugin.hash = tree.hash;
  plugin.files = tree.files;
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
    PluginChanges changes(approval->second.files, tree.files);
    changes.dependencies = approvedDependencies != dependencies;
    plugin.state = InstalledPlugin::Changed{std::move(changes)};
  }
  return plugin;
}

}  // namespace

std::vector<InstalledPlugin> scan(bool trustingCache, const ScanOptions& options) {
  const std::filesystem::path plugins = folder();
  const std::vector<std::string> names = folderNames(plugins);
  Looking looking(plugins, names);
  const auto approved = approvals();
  CachedTrees cache = readCache();
  bool changed = false;

  const struct timespec settled = settledBefore();
  const std::vector<Look>& looks = looking.finish();
  std::vector<InstalledPlugin> found;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    Look seen = looks[i];
    if (!seen.isPlugin) continue;
    const std::filesystem::path directory = plugins / name;
    const auto cached = cache.find(name);
    const CachedTree* previous = trustingCache && cached != cache.end() ? &cached->second : nullptr;
    CachedTree tree = previous && previous->fingerprint == seen.fingerprint
                          ? *previous
                          : freshTree(directory, seen.listing, seen.fingerprint, previous, settled);

    if (tree.checkedBy != checkVersion() || !tree.manifest) {
      // Changed while being read: looked at, hashed and read again, a few times.
      for (int reading = 1; check(tree, directory, options) && reading < kReadings; ++reading) {
        const CachedTree before = tree;
        seen = look(directory);
        if (!seen.isPlugin) break;
        tree = freshTree(directory, seen.listing, seen.fingerprint, &before, settled);
      }
      cache.insert_or_assign(name, tree);
      changed = true;
    }

    InstalledPlugin plugin = examine(directory, name, tree, approved, seen.dependencies);
    plugin.fingerprint = seen.fingerprint + "|" + seen.dependencies;
    found.push_back(std::move(plugin));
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
  return found;
}

}  // namespace vesk::PluginLibrary
