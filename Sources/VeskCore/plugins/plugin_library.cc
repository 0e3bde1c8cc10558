#include "VeskCore/plugins/plugin_library.h"

#include <unistd.h>

#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <tuple>

#include "VeskCore/core/guarded_file.h"
#include "VeskCore/core/l10n.h"
#include "VeskCore/core/platform/sha256.h"
#include "VeskCore/core/vesk_paths.h"
#include "VeskCore/core/visible_text.h"
#include "VeskCore/plugins/plugin_cache.h"
#include "VeskCore/plugins/plugin_copies.h"
#include "VeskCore/plugins/plugin_damaged_files.h"
#include "VeskCore/plugins/plugin_scan.h"
#include "VeskCore/plugins/plugin_tree.h"
#include "VeskCore/plugins/plugin_write_failure.h"

namespace vesk {

namespace {

constexpr std::size_t kShownPaths = 8;
// Far above any real approvals file; a larger one is treated as damaged.
constexpr std::size_t kMostApprovalBytes = 256u << 20;

// Serialises the approvals within the process; the outermost holder also
// holds the lock file, which serialises them between processes.
std::recursive_mutex approvalsLock;
int lockDepth = 0;                                 // guarded by approvalsLock
std::optional<GuardedFile::Lock> lockFile;         // guarded by approvalsLock
std::optional<GuardedFile::Failure> lockFailure;   // guarded by approvalsLock: why lockFile is missing
bool approvalsStuck = false;                       // guarded by approvalsLock

using Approvals = std::map<std::string, PluginLibrary::Approval>;

// The approvals last decoded in this process, and which file they were
// decoded from (its name, its identity when it was read, and its bytes'
// digest): while the same file stands there as it was, they are not read again.
struct Decoded {
  std::filesystem::path file;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  struct timespec modified {};
  struct timespec statusChanged {};
  // Its change time was older than kSettle when it was read: a later change
  // can't keep every part of its identity, so the identity alone tells.
  bool settled = false;
  std::string digest;
  Approvals approvals;
};
std::optional<Decoded> lastDecoded;                // guarded by approvalsLock
std::atomic<std::uint64_t> approvalDecodes{0};

// The file system's time granularity, with a margin: a file whose status
// changed more recently than this may change again within the same tick,
// keeping its size and times (and, replaced, its inode, reused).
constexpr auto kSettle = std::chrono::seconds(2);

bool sameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool settledNow(const struct timespec& changed) {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return changed.tv_sec < now.tv_sec - kSettle.count() ||
         (changed.tv_sec == now.tv_sec - kSettle.count() && changed.tv_nsec < now.tv_nsec);
}

std::string digestOf(std::string_view bytes) { return platform::hexDigest(platform::sha256(bytes)); }

// The approvals as last decoded, when the file at their name is still the
// one they were decoded from: the same identity, and while it hadn't
// settled when read, the same bytes.
const Decoded* undecodedSince() {
  if (!lastDecoded) return nullptr;
  const std::filesystem::path file = PluginLibrary::approvalsFile();
  struct stat status {};
  if (file != lastDecoded->file || ::stat(file.c_str(), &status) != 0) return nullptr;
  const Decoded& last = *lastDecoded;
  const bool same = status.st_dev == last.device && status.st_ino == last.inode && status.st_size == last.size &&
                    sameTime(status.st_mtim, last.modified) && sameTime(status.st_ctim, last.statusChanged);
  if (!same) return nullptr;
  if (last.settled) return &last;
  const GuardedFile::Found again = GuardedFile::read(file, kMostApprovalBytes);
  return again.state == GuardedFile::Found::State::read && digestOf(again.bytes) == last.digest ? &last : nullptr;
}

// Called with approvalsLock held, by the outermost holder.
void takeLockFile(bool creatingFolder) {
  lockFile.reset();
  lockFailure.reset();
  if (creatingFolder) {
    if (auto made = GuardedFile::makeFolders(VeskPaths::supportDirectory(), 0755); !made) {
      lockFailure = made.error();
      return;
    }
  }
  // Without it nothing is written: a holder that never lets go costs a change, never another's edit.
  auto taken = GuardedFile::Lock::at(PluginLibrary::approvalsLockFile(),
                                     std::chrono::milliseconds(PluginLibrary::kLockWaitMilliseconds));
  if (taken) {
    lockFile.emplace(std::move(*taken));
  } else {
    lockFailure = taken.error();
  }
}

void enter(bool creatingFolder) {
  approvalsLock.lock();
  if (lockDepth++ == 0) takeLockFile(creatingFolder);
}

void leave() {
  if (--lockDepth == 0) lockFile.reset();
  approvalsLock.unlock();
}

class Held {
 public:
  explicit Held(bool creatingFolder = false) { enter(creatingFolder); }
  ~Held() { leave(); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
};

std::optional<PluginLibrary::Approval> decodeApproval(JSONValue& value) {
  const JSONValue* hash = value["hash"];
  const JSONValue* version = value["version"];
  const JSONValue* enabled = value["enabled"];
  const JSONValue* dependencies = value["dependencies"];
  JSONValue::Object* files = nullptr;
  if (auto* object = value.mutableObject(); object && object->contains("files")) {
    files = object->find("files")->second.mutableObject();
  }
  if (!hash || !hash->stringValue() || !version || !version->stringValue() || !files || !enabled ||
      !enabled->boolValue()) {
    return std::nullopt;
  }
  PluginLibrary::Approval approval;
  approval.hash = *hash->stringValue();
  approval.version = *version->stringValue();
  approval.enabled = *enabled->boolValue();
  // The texts are moved out of the decoded value: an approval's files are most of the file.
  while (!files->empty()) {
    auto node = files->extract(files->begin());
    std::string* fileHash = node.mapped().mutableString();
    if (!fileHash) return std::nullopt;
    approval.files.emplace_hint(approval.files.end(), std::move(node.key()), std::move(*fileHash));
  }
  if (dependencies && !dependencies->isNull()) {
    if (!dependencies->stringValue()) return std::nullopt;
    approval.dependencies = *dependencies->stringValue();
  }
  for (auto [key, into] : {std::pair{"copy", &approval.copy}, std::pair{"report", &approval.report}}) {
    const JSONValue* member = value[key];
    if (!member || member->isNull()) continue;
    if (!member->stringValue()) return std::nullopt;
    *into = *member->stringValue();
  }
  return approval;
}

JSONValue encodeApproval(const PluginLibrary::Approval& approval) {
  JSONValue::Object files;
  for (const auto& [path, hash] : approval.files) files.emplace(path, JSONValue(hash));
  JSONValue::Object out{
      {"hash", JSONValue(approval.hash)},
      {"version", JSONValue(approval.version)},
      {"files", JSONValue(std::move(files))},
      {"enabled", JSONValue(approval.enabled)},
  };
  if (approval.dependencies) out.emplace("dependencies", JSONValue(*approval.dependencies));
  if (approval.copy) out.emplace("copy", JSONValue(*approval.copy));
  if (approval.report) out.emplace("report", JSONValue(*approval.report));
  return JSONValue(std::move(out));
}

// Every entry of the file's bytes that decodes, and whether any didn't (or the whole didn't).
std::pair<Approvals, bool> decodedApprovals(std::string_view bytes) {
  auto value = JSONValue::decode(bytes);
  if (!value || value->kind() != JSONValue::Kind::object) return {{}, true};
  Approvals salvaged;
  bool damaged = false;
  for (auto& [name, entry] : *value->mutableObject()) {
    if (auto approval = decodeApproval(entry)) {
      salvaged.emplace(name, std::move(*approval));
    } else {
      damaged = true;
    }
  }
  return {std::move(salvaged), damaged};
}

// What a read found: the approvals that decode, and whether the file is
// damaged. One that can't be read isn't damaged: it has no approvals here.
std::pair<Approvals, bool> judged(const GuardedFile::Found& found) {
  using State = GuardedFile::Found::State;
  if (found.state == State::missing || found.state == State::unreadable) return {{}, false};
  if (found.state != State::read) return {{}, true};
  ++approvalDecodes;
  return decodedApprovals(found.bytes);
}

GuardedFile::Options approvalsOptions() {
  GuardedFile::Options options;
  options.largest = kMostApprovalBytes;
  return options;
}

// Called with the lock held: makes `edit` to the approvals the file holds
// now, read under the lock file. Why the file doesn't hold the edit, or
// nothing when it does.
std::optional<std::string> write(const std::function<void(Approvals&)>& edit) {
  if (approvalsStuck) return "its approvals file is damaged and couldn't be set aside";
  if (!lockFile) return lockFailure ? lockFailure->description() : std::string("its lock isn't held");
  std::optional<std::string> refused;
  auto changed = GuardedFile::change(*lockFile, PluginLibrary::approvalsFile(), approvalsOptions(),
                                     [&](const GuardedFile::Found& found) {
    refused.reset();
    // Not damaged, only unread: never written over.
    if (found.state == GuardedFile::Found::State::unreadable) {
      refused = "its approvals file can't be read: " + found.error.description();
      return GuardedFile::Decision::keep();
    }
    auto [all, damaged] = judged(found);
    // Damaged since it was read, by a writer that doesn't take the lock: never written over.
    if (damaged) {
      refused = "its approvals file was damaged meanwhile";
      return GuardedFile::Decision::keep();
    }
    edit(all);
    JSONValue::Object encoded;
    for (const auto& [name, approval] : all) encoded.emplace(name, encodeApproval(approval));
    auto bytes = JSONValue(std::move(encoded)).encode(JSONWriteOptions{.pretty = true});
    if (!bytes) {
      refused = bytes.error().description();
      return GuardedFile::Decision::keep();
    }
    return GuardedFile::Decision::write(std::move(*bytes));
  });
  // What this process wrote is read again, not taken for the file it replaced.
  lastDecoded.reset();
  if (refused) return refused;
  // Once in place the approvals stand, even when the flush of their folder failed.
  if (!changed && !changed.error().committed) {
    const GuardedFile::Failure& failure = changed.error();
    return failure.sentence.empty()
               ? PluginWriteFailure::sentence(failure.system, VeskPaths::supportDirectory())
               : failure.description();
  }
  return std::nullopt;
}

// A list of paths for a summary line: the first eight, then " and N more".
std::string shownList(const std::vector<std::string>& paths, bool translating) {
  std::string first;
  for (std::size_t i = 0; i < paths.size() && i < kShownPaths; ++i) first += (i == 0 ? "" : ", ") + paths[i];
  if (paths.size() <= kShownPaths) return first;
  const std::string others = std::to_string(paths.size() - kShownPaths);
  if (translating) return L10n::display("%@ and %@ more", {first, others});
  return first + " and " + others + " more";
}

std::string summaryText(const PluginChanges& changes, bool translating) {
  std::vector<std::string> lines;
  const std::pair<const char*, const std::vector<std::string>*> lists[] = {
      {"Changed: %@", &changes.changed}, {"Added: %@", &changes.added}, {"Removed: %@", &changes.removed}};
  for (const auto& [key, paths] : lists) {
    if (paths->empty()) continue;
    const std::string list = shownList(*paths, translating);
    if (translating) {
      lines.push_back(L10n::display(key, {list}));
    } else {
      std::string line = key;
      line.replace(line.find("%@"), 2, list);
      lines.push_back(std::move(line));
    }
  }
  if (changes.dependencies) {
    const char* line = "Its installed dependencies changed";
    lines.push_back(translating ? L10n::display(line) : line);
  }
  if (changes.report) {
    const char* line = "What it runs or reaches isn't what was shown when it was approved";
    lines.push_back(translating ? L10n::display(line) : line);
  }
  std::string out;
  for (const std::string& line : lines) out += (out.empty() ? "" : "\n") + line;
  return out;
}

}  // namespace

PluginChanges::PluginChanges(const std::map<std::string, std::string>& approved,
                             const std::map<std::string, std::string>& present) {
  for (const auto& [path, hash] : present) {
    auto old = approved.find(path);
    if (old == approved.end()) {
      added.push_back(path);
    } else if (old->second != hash) {
      changed.push_back(path);
    }
  }
  for (const auto& [path, hash] : approved) {
    if (!present.contains(path)) removed.push_back(path);
  }
  added = PluginTree::sortedPaths(std::move(added));
  changed = PluginTree::sortedPaths(std::move(changed));
  removed = PluginTree::sortedPaths(std::move(removed));
}

std::string PluginChanges::summary() const { return summaryText(*this, false); }

std::string PluginChanges::shownSummary() const { return summaryText(*this, true); }

std::string InstalledPlugin::title() const {
  if (!manifest) return name;
  return manifest->title ? *manifest->title : manifest->name;
}

namespace PluginLibrary {

std::filesystem::path folder() { return VeskPaths::configDirectory() / "plugins"; }

std::filesystem::path approvalsFile() { return VeskPaths::supportDirectory() / "plugin-approvals.json"; }

std::filesystem::path approvalsLockFile() { return VeskPaths::supportDirectory() / "plugin-approvals.lock"; }

std::map<std::string, Approval> approvals() { return std::move(*approvalsUnless({}).approvals); }

ApprovalsNow approvalsUnless(std::string_view summarised) {
  // Read once per change of the file: the same file as it was is not read again, nor is its lock taken.
  {
    std::lock_guard memo(approvalsLock);
    if (const Decoded* known = undecodedSince()) {
      if (!summarised.empty() && known->digest == summarised) return {std::nullopt, known->digest};
      return {known->approvals, known->digest};
    }
  }
  Held held;
  const std::filesystem::path file = approvalsFile();
  const GuardedFile::Found onDisk = GuardedFile::read(file, kMostApprovalBytes);
  std::string digest;
  if (onDisk.state == GuardedFile::Found::State::read) {
    digest = digestOf(onDisk.bytes);
  } else if (onDisk.state == GuardedFile::Found::State::missing) {
    digest = "none";
  }
  // Bytes a summary was made of were whole and decoded whole then.
  if (!digest.empty() && digest == summarised) return {std::nullopt, std::move(digest)};
  auto [salvaged, damaged] = judged(onDisk);
  if (!damaged && onDisk.state == GuardedFile::Found::State::read) {
    lastDecoded = Decoded{file,   onDisk.device,
                          onDisk.inode, onDisk.size,
                          onDisk.modified, onDisk.statusChanged,
                          settledNow(onDisk.statusChanged), digest,
                          salvaged};
  } else {
    lastDecoded.reset();
  }
  if (!damaged) return {std::move(salvaged), std::move(digest)};
  if (approvalsStuck) return {std::move(salvaged), {}};

  // The damaged file is kept for the person under another name, never
  // overwritten: judged again under the lock file, and moved only while it
  // is the file judged.
  std::optional<std::filesystem::path> keptAt;
  bool moved = false;
  if (lockFile) {
    GuardedFile::Options options = approvalsOptions();
    PluginDamagedFiles::nameCopies(options, approvalsFile());
    auto changed = GuardedFile::change(*lockFile, approvalsFile(), options, [&](const GuardedFile::Found& found) {
      std::tie(salvaged, damaged) = judged(found);
      return damaged ? GuardedFile::Decision::movedAside() : GuardedFile::Decision::keep();
    });
    if (!damaged) return {std::move(salvaged), {}};
    if (changed) keptAt = changed->setAside;
    // Only the flush of its folder failed: it lies aside all the same.
    moved = changed ? keptAt.has_value() : changed.error().committed;
  }
  if (!moved) {
    approvalsStuck = true;
  } else if (!salvaged.empty()) {
    (void)write([&](Approvals& all) { all.insert(salvaged.begin(), salvaged.end()); });
  }
  PluginDamagedFiles::Notice notice;
  notice.kind = PluginDamagedFiles::Notice::Kind::approvals();
  if (keptAt) notice.keptAt = keptAt->string();
  PluginDamagedFiles::report(std::move(notice));
  return {std::move(salvaged), {}};
}

std::string ApprovalRefusal::description() const {
  if (unkept) return plugin + " isn't turned on: Vesk couldn't keep what it found of it (" + *unkept + ").";
  if (unsaved) return plugin + " isn't turned on: Vesk couldn't save its plugin approvals (" + *unsaved + ").";
  return plugin + " changed since it was shown to you, or it has no copy to run from: look at it again before "
                  "turning it on.";
}

std::string ApprovalsUnsaved::description() const {
  return plugin + " is as it was: Vesk couldn't save its plugin approvals (" + why + ").";
}

tl::expected<void, ApprovalRefusal> approve(const InstalledPlugin& plugin, const PluginSummary::Report& shown) {
  // The dependency fingerprint the scan saw, so that what is approved is what was shown.
  const std::size_t bar = plugin.fingerprint.find('|');
  const std::string dependencies = bar == std::string::npos ? std::string() : plugin.fingerprint.substr(bar + 1);
  const std::string digest = shown.digest();
  Held held(true);
  // What was shown must be the report the scan made of these bytes, and their copy still there to run.
  const PluginCopies::Held copy = PluginCopies::hold(plugin.name, plugin.copy);
  const bool noted = copy && PluginCopies::note(copy) == reportNote(shown);
  const auto asCached = [&] {
    const auto entry = CacheFile::read().shown(plugin.name);
    return entry && entry->copy == plugin.copy && entry->report && entry->report->digest() == digest &&
           !entry->problem;
  };
  // The copy there with its note is not enough: another process's look may hold an older one there.
  if (!copy || !noted || !asCached()) {
    // What the scan couldn't keep, it says, rather than that the plugin changed.
    return tl::unexpected(ApprovalRefusal{VisibleText::marked(plugin.title()), std::nullopt, plugin.unkept});
  }
  // What runs survives a crash once it is approved.
  ::syncfs(copy.fd.get());
  (void)approvals();  // a damaged file set aside first
  Approval approval;
  approval.hash = plugin.hash;
  approval.version = plugin.manifest ? plugin.manifest->version : std::string();
  approval.files = plugin.files;
  approval.enabled = true;
  approval.dependencies = dependencies;
  approval.copy = plugin.copy;
  approval.report = digest;
  if (auto failed = write([&](Approvals& all) { all[plugin.name] = approval; })) {
    return tl::unexpected(ApprovalRefusal{VisibleText::marked(plugin.title()), std::move(failed), std::nullopt});
  }
  // The copies it ran from before are named by nothing now.
  PluginCopies::prune(plugin.name, {plugin.copy});
  return {};
}

tl::expected<void, ApprovalsUnsaved> turnOff(const std::string& name) {
  Held held(true);
  (void)approvals();  // a damaged file set aside first
  const auto off = [&](Approvals& all) {
    if (auto entry = all.find(name); entry != all.end()) entry->second.enabled = false;
  };
  if (auto failed = write(off)) return tl::unexpected(ApprovalsUnsaved{VisibleText::marked(name), std::move(*failed)});
  return {};
}

tl::expected<void, ApprovalsUnsaved> forget(const std::string& name) {
  Held held(true);
  (void)approvals();  // a damaged file set aside first
  if (auto failed = write([&](Approvals& all) { all.erase(name); })) return tl::unexpected(ApprovalsUnsaved{VisibleText::marked(name), std::move(*failed)});
  // Only the copy the last scan made of its folder, if it is still there, stays.
  const std::string copy = CacheFile::read().copyOf(name);
  std::set<std::string> keep;
  if (!copy.empty()) keep.insert(copy);
  PluginCopies::prune(name, keep);
  return {};
}

std::uint64_t approvalsDecoded() { return approvalDecodes.load(); }

ApprovalsLock::ApprovalsLock(bool creatingFolder) { enter(creatingFolder); }

ApprovalsLock::~ApprovalsLock() { leave(); }

const GuardedFile::Lock* ApprovalsLock::file() const { return lockFile ? &*lockFile : nullptr; }

GuardedFile::Failure ApprovalsLock::failure() const {
  if (lockFailure) return *lockFailure;
  return GuardedFile::Failure{SystemError{"flock", approvalsLockFile().string(), ENOLCK}};
}

}  // namespace PluginLibrary
}  // namespace vesk
