#include "VeskCore/plugins/plugin_scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <atomic>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include "VeskCore/core/version.h"
#include "VeskCore/core/vesk_paths.h"
#include "VeskCore/plugins/plugin_cache.h"
#include "VeskCore/plugins/plugin_copies.h"
#include "VeskCore/plugins/plugin_file_read.h"
#include "VeskCore/plugins/plugin_tree.h"
#include "VeskCore/plugins/plugin_write_failure.h"

namespace vesk::PluginLibrary {

namespace {

// The names in the plugins folder, hidden ones left out, in the library's
// order. Every name listed is charged to the library's bounds before it is
// kept; past either the rest is left unlisted, and the plugins kept find the
// library's bounds used up.
std::vector<std::string> folderNames(const std::filesystem::path& folder, std::atomic<std::int64_t>& entriesLeft,
                                     std::atomic<std::int64_t>& nameBytesLeft, PluginPass::Counts* counts) {
  std::vector<std::string> names;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
  if (!dir) return names;
  while (dirent* entry = ::readdir(dir.get())) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (counts) ++counts->entries;
    const auto cost = static_cast<std::int64_t>(PluginTree::nameCost(name));
    if (--entriesLeft < 0 || nameBytesLeft.fetch_sub(cost) < cost) break;
    // Hidden names include the folders an install fills before moving them into place.
    if (!name.starts_with('.')) names.emplace_back(name);
  }
  return PluginTree::sortedPaths(std::move(names));
}

bool somethingAt(const std::filesystem::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0;
}

// What the scan learns of one name from the file system's status alone.
struct Look {
  bool isPlugin = false;
  std::string fingerprint;   // PluginTree::statusFingerprint of the listing
  struct timespec newest {};  // of the listing
  std::int64_t listed = 0;    // entries listed, charged to the library's bound
  std::int64_t nameBytes = 0;  // what their names cost, charged to the library's bound
  // Past a bound of the plugin's, or past what the library's scan had left to list: refused unread.
  std::optional<std::string> refused;
};

// What the scan may still list of all plugins together, shared by its walks.
struct LibraryBudget {
  std::atomic<std::int64_t> entries;
  std::atomic<std::int64_t> nameBytes;
};

std::int64_t asBudget(std::uint64_t most) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(most, std::numeric_limits<std::int64_t>::max()));
}

Look look(const std::filesystem::path& directory, bool cached, const ScanOptions& options, LibraryBudget& library) {
  Look out;
  // One look at the manifest tells the folder is one too (its path resolves through it):
  // what isn't a plugin is never listed, so it costs the library's bounds nothing.
  if (!somethingAt(PluginManifest::url(directory))) return out;
  out.isPlugin = true;
  // One walk of everything under the folder: whether anything changed since the cached pass.
  // Without a cached pass it will be read anyway.
  if (!cached) return out;
  PluginTree::Bounds bounds;
  bounds.mostEntries = options.mostEntries;
  bounds.mostNameBytes = options.mostNameBytes;
  bounds.entries = &library.entries;
  bounds.nameBytes = &library.nameBytes;
  const PluginTree::Listing listing = PluginTree::list(directory, bounds);
  const std::size_t listed = listing.stats.size() + listing.folders.size() + listing.covered.size() + listing.missed.size();
  if (options.counts) options.counts->entries += listed;
  out.listed = static_cast<std::int64_t>(listed);
  for (const auto* lines : {&listing.stats, &listing.folders, &listing.covered}) {
    for (const auto& [path, line] : *lines) out.nameBytes += static_cast<std::int64_t>(PluginTree::nameCost(path));
  }
  for (const std::string& path : listing.missed) out.nameBytes += static_cast<std::int64_t>(PluginTree::nameCost(path));
  if (listing.cut) {
    out.refused = PluginPass::boundSentence(listing.cutBy, options.mostEntries, options.mostNameBytes);
    return out;
  }
  out.fingerprint = PluginTree::statusFingerprint(listing);
  out.newest = listing.newest;
  return out;
}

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

// The copies the latest scan of this process names, held, so that no
// other process's prune removes one while this one may still show, approve
// or run it; at most kMostNamed, the rest unheld. Replaced by each scan.
constexpr std::size_t kMostNamed = 256;
std::mutex namedLock;
std::map<std::string, std::shared_ptr<PluginCopies::Held>> named;  // "plugin/copy" -> held; guarded by namedLock

// The plugin's copy, held: the one this process holds already, else taken now; none when it isn't there.
std::shared_ptr<PluginCopies::Held> holdCopy(const std::string& name, const std::string& copy) {
  if (copy.empty()) return nullptr;
  {
    std::lock_guard hold(namedLock);
    if (const auto found = named.find(name + "/" + copy); found != named.end()) return found->second;
  }
  auto held = std::make_shared<PluginCopies::Held>(PluginCopies::hold(name, copy));
  return *held ? held : nullptr;
}

// The manifest, the validator's findings and the report, from the plugin's
// copy (the bytes the pass hashed) and the pass's listing, and nothing else.
void check(CachedTree& tree, const std::filesystem::path& directory, const std::filesystem::path& copy,
           const PluginTree::Listing& listing, const PluginValidator::Options& validation) {
  tree.checkedBy = checkVersion();
  auto manifest = PluginManifest::load(copy);
  if (!manifest) {
    // Its words name the plugin's own file, not the copy it was read from.
    PluginManifestError error = manifest.error();
    if (error.kind == PluginManifestError::Kind::unreadable) error.system.path = PluginManifest::url(directory).string();
    tree.problem = PluginManifest::explain(error);
    return;
  }
  tree.issues = PluginValidator::validate(*manifest, copy, &listing, kVersion, validation);
  tree.report = PluginSummary::report(*manifest, copy);
  tree.manifest = std::move(*manifest);
}

}  // namespace

std::string reportNote(const PluginSummary::Report& report) { return checkVersion() + " " + report.digest(); }

namespace {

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

bool atOrAfter(const struct timespec& time, const struct timespec& since) {
  return time.tv_sec > since.tv_sec || (time.tv_sec == since.tv_sec && time.tv_nsec >= since.tv_nsec);
}

InstalledPlugin::State broken(std::vector<PluginIssue>& issues, std::string reason) {
  issues.push_back({PluginIssue::Severity::error, reason});
  return InstalledPlugin::Broken{std::move(reason)};
}

// The plugin as the library sees it, from its cache entry and the approvals
// (`approvedFiles` gives an approval's files, which a summary lacks).
template <class ApprovedFiles>
InstalledPlugin examine(const std::filesystem::path& directory, const std::string& entry, CachedTree& tree,
                        const std::map<std::string, Approval>& approved, ApprovedFiles approvedFiles) {
  const std::string& dependencies = tree.dependencies;
  InstalledPlugin plugin;
  plugin.name = entry;
  plugin.folder = directory;
  plugin.hash = tree.hash;
  plugin.files = std::move(tree.files);
  plugin.copy = tree.copy;
  if (tree.problem || !tree.manifest) {
    plugin.state = broken(plugin.issues, tree.problem.value_or("Couldn't read it"));
    return plugin;
  }
  // The entry is written: what it holds moves into the plugin.
  plugin.manifest = std::move(tree.manifest);
  plugin.report = std::move(tree.report);
  plugin.issues = std::move(tree.issues).value_or(std::vector<PluginIssue>{});
  if (plugin.manifest->name != entry) {
    plugin.state =
        broken(plugin.issues, "its folder is " + entry + ", and its manifest says it's called " + plugin.manifest->name);
    return plugin;
  }
  const auto firstError = std::find_if(plugin.issues.begin(), plugin.issues.end(), [](const PluginIssue& issue) {
    return issue.severity == PluginIssue::Severity::error;
  });
  if (firstError != plugin.issues.end()) {
    plugin.state = InstalledPlugin::Broken{firstError->message};
    return plugin;
  }
  const auto approval = approved.find(plugin.manifest->name);
  if (approval == approved.end() || !approval->second.enabled) {
    plugin.state = InstalledPlugin::Off{};
    return plugin;
  }
  const std::string approvedDependencies = approval->second.dependencies.value_or("");
  // The report approved must be the one these bytes give.
  const bool sameReport = plugin.report && approval->second.report == plugin.report->digest();
  if (approval->second.hash == tree.hash && approvedDependencies == dependencies && sameReport &&
      approval->second.copy == tree.copy) {
    plugin.state = InstalledPlugin::On{};
    plugin.runsFrom = PluginCopies::runRoot(entry, tree.copy);
  } else {
    PluginChanges changes(approvedFiles(approval->first, approval->second), plugin.files);
    changes.dependencies = approvedDependencies != dependencies;
    changes.report = !sameReport;
    plugin.state = InstalledPlugin::Changed{std::move(changes)};
  }
  return plugin;
}

// Removes the copies nothing names now: neither an approval (read again
// under its lock, so that one made meanwhile counts; the summary stands while
// the file's bytes are those of `summarised`) nor the cache (plugin folder
// name -> the copy its entry names).
void pruneCopies(const std::map<std::string, std::string>& cached, const std::string& summarised,
                 const std::map<std::string, Approval>& summary) {
  ApprovalsLock lock;
  const ApprovalsNow now = approvalsUnless(summarised);
  const auto& approved = now.approvals ? *now.approvals : summary;
  for (const std::string& name : PluginCopies::plugins()) {
    std::set<std::string> keep;
    if (const auto entry = cached.find(name); entry != cached.end() && !entry->second.empty()) {
      keep.insert(entry->second);
    }
    if (const auto approval = approved.find(name); approval != approved.end() && approval->second.copy) {
      keep.insert(*approval->second.copy);
    }
    PluginCopies::prune(name, keep);
  }
}

}  // namespace

std::vector<InstalledPlugin> scan(bool trustingCache, const ScanOptions& options) {
  const std::filesystem::path plugins = folder();
  // Entries every walk of this scan may still list, together, the plugins folder's own first.
  LibraryBudget library{asBudget(options.mostLibraryEntries), asBudget(options.mostLibraryNameBytes)};
  const std::vector<std::string> names = folderNames(plugins, library.entries, library.nameBytes, options.counts);

  // Every folder is looked at by a few threads while this one reads the
  // cache (its entries found in place, none decoded) and then the approvals
  // (decoded only when their file's bytes are neither those this process
  // last decoded nor those the cache's summary was made of): an unchanged
  // library costs only these.
  std::vector<Look> looks(names.size());
  std::atomic<std::size_t> nextLook{0};
  ApprovalsNow now;
  CacheFile cache;
  // Set once the cache is read: a name it lacks is read whole anyway, so its walk is spared.
  std::atomic<const CacheFile*> decoded{nullptr};
  // The check version, made once per process, is made by one walking
  // thread beside the reading of approvals and cache.
  std::atomic_flag versionMade;
  const auto lookAll = [&] {
    if (!versionMade.test_and_set()) (void)checkVersion();
    for (std::size_t i = nextLook++; i < names.size(); i = nextLook++) {
      const CacheFile* known = decoded.load();
      const bool cached = trustingCache && (!known || known->contains(names[i]));
      looks[i] = look(plugins / names[i], cached, options, library);
    }
  };
  {
    std::vector<std::thread> helpers;
    try {
      const unsigned lookers = std::min<unsigned>(PluginTree::mostWorkers(), 4);
      for (unsigned i = 1; i < lookers && i < names.size(); ++i) helpers.emplace_back(lookAll);
    } catch (const std::system_error&) {
      // Without more threads the caller's own thread does the rest.
    }
    // The cache this scan's bounds let it write, and no larger.
    cache = CacheFile::read(cacheBound(options.mostLibraryEntries, options.mostLibraryNameBytes, names.size()));
    decoded = &cache;
    now = approvalsUnless(trustingCache ? cache.approvalsDigest() : std::string());
    lookAll();
    for (std::thread& helper : helpers) helper.join();
  }

  // The approvals judged by: decoded, or the cache's summary of the same bytes.
  const std::map<std::string, Approval>& approved = now.approvals ? *now.approvals : cache.approvals();
  // A summary lacks the approvals' files: only a plugin changed since it was approved needs them.
  std::optional<std::map<std::string, Approval>> whole;
  const auto approvedFiles = [&](const std::string& name, const Approval& approval) {
    if (now.approvals) return approval.files;
    if (!whole) whole = approvals();
    const auto found = whole->find(name);
    return found == whole->end() ? std::map<std::string, std::string>() : found->second.files;
  };

  const struct timespec settled = settledBefore(options.settle);
  // A plugin whose status is as cached, settled, checked by this program and
  // whose copy is there costs the decoding of what it is shown with; one
  // past its bound of entries is refused unread; every other one gets a pass.
  std::vector<std::size_t> work;
  std::vector<std::optional<CachedTree>> reused(names.size());
  std::vector<std::shared_ptr<PluginCopies::Held>> copies(names.size());
  std::vector<std::optional<CachedTree>> refused(names.size());
  // Several plugins at once: what is decoded of each and its copy's hold are its own.
  inParallel(names.size(), PluginTree::mostWorkers(), [&](std::size_t i) {
    if (!looks[i].isPlugin) return;
    if (looks[i].refused) {
      CachedTree& tree = refused[i].emplace();
      tree.checkedBy = checkVersion();
      tree.problem = looks[i].refused;
      return;
    }
    // Whether it changed is told by the entry's fingerprint, read in place; only one that didn't is decoded.
    const CacheFile::Frame* frame = trustingCache ? cache.find(names[i]) : nullptr;
    const bool unchanged = frame && !frame->fingerprint.empty() && frame->fingerprint == looks[i].fingerprint &&
                           !atOrAfter(looks[i].newest, settled);
    std::optional<CachedTree> previous;
    if (unchanged && frame->checkedBy == std::string_view(checkVersion())) previous = cache.shown(names[i]);
    const bool checked = previous && (previous->problem || (previous->manifest && previous->report));
    // A plugin refused by its listing has no copy; any other needs one.
    if (checked && !previous->problem) copies[i] = holdCopy(names[i], previous->copy);
    if (checked && (previous->problem || copies[i])) reused[i] = std::move(previous);
  });
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (looks[i].isPlugin && !looks[i].refused && !reused[i]) work.push_back(i);
  }

  // A plugin read again is charged to the library's bound by its pass alone.
  for (const std::size_t i : work) {
    library.entries += looks[i].listed;
    library.nameBytes += looks[i].nameBytes;
  }

  // Plugins are read and checked several at once; a lone one is read on several threads.
  std::vector<CachedTree> made(work.size());
  // A byte each, not packed bits: threads set their own plugin's at once.
  std::vector<char> copyFailed(work.size(), 0);
  // Why what was made of a plugin couldn't be kept: its note, or later the cache.
  std::vector<std::optional<std::string>> unkept(names.size());
  // The fingerprint of the hashed part of each listing the plugins were read by.
  std::vector<std::string> hashedFingerprints(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (reused[i]) hashedFingerprints[i] = reused[i]->fingerprint.substr(0, kFingerprintLength);
  }
  const unsigned readers =
      std::max<unsigned>(1, PluginTree::mostWorkers() / static_cast<unsigned>(std::max<std::size_t>(work.size(), 1)));
  inParallel(work.size(), PluginTree::mostWorkers(), [&](std::size_t at) {
    const std::string& name = names[work[at]];
    const std::filesystem::path directory = plugins / name;
    // What the last pass left, or the approved copy: files read again that it holds are linked from it.
    PluginPass::Previous previous;
    const std::optional<CachedTree> cached = cache.tree(name);
    if (cached && !cached->copy.empty() && holdCopy(name, cached->copy)) {
      if (trustingCache) previous.stats = &cached->stats;
      previous.hashes = cached->files;
      previous.hashes.insert(cached->covered.begin(), cached->covered.end());
      previous.copy = cached->copy;
    } else if (const auto approval = approved.find(name); approval != approved.end() && approval->second.copy) {
      if (const auto record = PluginCopies::record(PluginCopies::hold(name, *approval->second.copy))) {
        previous.hashes = *record;
        previous.copy = *approval->second.copy;
      }
    }
    const PluginPass::Hook hook = [&](PluginPass::Phase phase, const std::string& path) {
      options.hook(name,
                   phase == PluginPass::Phase::listed   ? Phase::listed
                   : phase == PluginPass::Phase::opened ? Phase::opened
                                                        : Phase::hashed,
                   path);
    };
    PluginPass::Options passing;
    passing.mostFileBytes = options.mostFileBytes;
    passing.mostPluginBytes = options.mostPluginBytes;
    passing.mostEntries = options.mostEntries;
    passing.libraryEntries = &library.entries;
    passing.mostNameBytes = options.mostNameBytes;
    passing.libraryNameBytes = &library.nameBytes;
    passing.settled = settled;
    passing.workers = readers;
    passing.hook = options.hook ? &hook : nullptr;
    passing.counts = options.counts;
    PluginPass::Result pass = PluginPass::read(directory, name, previous, passing);

    hashedFingerprints[work[at]] = std::move(pass.hashedFingerprint);
    CachedTree& tree = made[at];
    tree.fingerprint = std::move(pass.fingerprint);
    tree.hash = std::move(pass.hash);
    tree.files = std::move(pass.files);
    tree.stats = std::move(pass.stats);
    tree.covered = std::move(pass.covered);
    tree.dependencies = std::move(pass.dependencies);
    copyFailed[at] = pass.copyFailed;
    if (pass.problem) {
      tree.checkedBy = checkVersion();
      tree.problem = std::move(pass.problem);
      return;
    }
    tree.copy = std::move(pass.copy);
    PluginValidator::Options validation = options.validation;
    if (options.hook) validation.midway = [&] { options.hook(name, Phase::validating, {}); };
    // The copy stays held, so that no other scan removes it, until its report is made and noted beside it.
    check(tree, directory, pass.held.root, pass.listing, validation);
    if (tree.report) {
      if (auto kept = PluginCopies::keepNote(pass.held, reportNote(*tree.report)); !kept) {
        unkept[work[at]] = PluginWriteFailure::sentence(kept.error(), PluginCopies::folder());
      }
    }
    copies[work[at]] = std::make_shared<PluginCopies::Held>(std::move(pass.held));
  });

  // The cache as it is now: new entries in, entries of folders no longer
  // there out, every other entry kept as its bytes were read. A plugin
  // whose copy couldn't be kept keeps its entry, so that the copy it had
  // stays named.
  bool changed = false;
  std::vector<CachedTree*> trees(names.size(), nullptr);
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (reused[i]) trees[i] = &*reused[i];
    if (refused[i]) trees[i] = &*refused[i];
  }
  std::map<std::string_view, const CachedTree*> renewed;
  for (std::size_t at = 0; at < work.size(); ++at) {
    trees[work[at]] = &made[at];
    if (copyFailed[at]) continue;
    renewed.emplace(names[work[at]], &made[at]);
    changed = true;
  }
  const std::set<std::string_view> listed(names.begin(), names.end());
  for (const auto& [name, frame] : cache.frames()) {
    if (!listed.contains(name)) changed = true;
  }
  // Approvals decoded from other bytes than those summarised are summarised anew.
  const bool summarising = now.approvals && !now.digest.empty() && now.digest != cache.approvalsDigest();
  if (summarising) changed = true;
  // Only a cache that now names what it should lets copies it no longer names go.
  if (changed) {
    CacheText text = summarising ? CacheText(now.digest, *now.approvals) : CacheText(cache);
    std::map<std::string, std::string> cachedCopies;
    auto kept = cache.frames().begin();
    auto fresh = renewed.begin();
    while (kept != cache.frames().end() || fresh != renewed.end()) {
      if (kept != cache.frames().end() && (fresh == renewed.end() || kept->first < fresh->first)) {
        if (listed.contains(kept->first)) {
          text.keep(kept->first, kept->second);
          cachedCopies.emplace(kept->first, cache.copyOf(kept->first));
        }
        ++kept;
        continue;
      }
      // A new entry in the place of the one read.
      if (kept != cache.frames().end() && kept->first == fresh->first) ++kept;
      const std::string name(fresh->first);
      text.add(name, *fresh->second);
      cachedCopies.emplace(name, fresh->second->copy);
      ++fresh;
    }
    if (auto written = writeCache(text)) {
      pruneCopies(cachedCopies, summarising ? now.digest : cache.approvalsDigest(),
                  summarising ? *now.approvals : cache.approvals());
    } else {
      // What this scan made of the plugins it read isn't kept for their approval.
      const std::string why = PluginWriteFailure::sentence(written.error(), VeskPaths::supportDirectory());
      for (std::size_t at = 0; at < work.size(); ++at) {
        if (!copyFailed[at] && !unkept[work[at]]) unkept[work[at]] = why;
      }
    }
  }

  // Written: the entries' hashes move into the plugins.
  std::vector<InstalledPlugin> found;
  std::map<std::string, std::shared_ptr<PluginCopies::Held>> naming;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!looks[i].isPlugin || !trees[i]) continue;
    const std::filesystem::path directory = plugins / names[i];
    InstalledPlugin plugin = examine(directory, names[i], *trees[i], approved, approvedFiles);
    plugin.fingerprint = hashedFingerprints[i] + "|" + trees[i]->dependencies;
    plugin.unkept = std::move(unkept[i]);
    if (copies[i] && !plugin.copy.empty() && naming.size() < kMostNamed) {
      naming.emplace(names[i] + "/" + plugin.copy, std::move(copies[i]));
    }
    found.push_back(std::move(plugin));
  }
  // What this scan names is held until the next one names its own.
  {
    std::lock_guard hold(namedLock);
    named.swap(naming);
  }
  return found;
}

}  // namespace vesk::PluginLibrary
