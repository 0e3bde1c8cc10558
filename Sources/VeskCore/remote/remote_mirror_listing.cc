// The mirror's listings: roots and excludes, full and one-level listings with
// removal of what the server no longer has, watch events, case collisions,
// placeholders, polling while the watch is limited, and the questions the
// app asks about the mirror. The changes run on the mirror queue.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "VeskCore/core/natural_order.h"
#include "VeskCore/core/unicode.h"
#include "VeskCore/core/utf8_text.h"
#include "VeskCore/core/web_address.h"
#include "VeskCore/core/unique_fd.h"
#include "VeskCore/remote/command_streams.h"
#include "VeskCore/remote/mirror_files.h"
#include "VeskCore/remote/mirror_scripts.h"
#include "VeskCore/remote/mirror_state.h"

namespace vesk {

namespace {

// Placing a large listing's files: at most this many threads, each with at least this many files.
constexpr std::size_t kPlacingThreads = 8;
constexpr std::size_t kFilesPerThread = 2000;

std::vector<std::string> sortedUnique(std::vector<std::string> items) {
  std::sort(items.begin(), items.end());
  items.erase(std::unique(items.begin(), items.end()), items.end());
  return items;
}

// The key under which a name owns its place in the mirror: NFC, lower-cased.
// A path that is not UTF-8 keeps its bytes but for ASCII letters: repaired,
// names that differ would meet under one key.
std::string folded(const std::string& path) {
  if (unicode::isASCII(path) || !utf8::isValid(path)) {
    std::string out = path;
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  }
  return unicode::lowercased(unicode::nfc(path));
}

// Whether `path` is `root` or lies below it.
bool within(const std::string& path, const std::string& root) {
  if (root == "/") return true;
  return path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/';
}

}  // namespace

void RemoteConnection::setRoots(std::vector<std::string> roots, std::vector<std::string> excludes) {
  // Roots are absolute server folders, written without "." or ".." or a trailing "/".
  std::vector<std::string> kept;
  for (const auto& root : roots) {
    if (root.starts_with("/")) kept.push_back(RemotePathMap::lexical(root));
  }
  kept = sortedUnique(std::move(kept));
  excludes.push_back(".git");
  excludes.push_back(".DS_Store");
  excludes = sortedUnique(std::move(excludes));
  mirrorQueue_->post([weak = weak_from_this(), kept = std::move(kept), excludes = std::move(excludes)] {
    auto self = weak.lock();
    if (!self) return;
    if (kept == self->mirror_->roots && excludes == self->excludes()) return;
    self->mirror_->roots = kept;
    {
      std::lock_guard guard(self->lock_);
      self->roots_ = kept;
      self->excludes_ = excludes;
    }
    if (!self->state().isReady()) return;
    // Listed here and now, then watched.
    for (const auto& root : kept) self->scanRoot(root, 0, true);
    self->queue_->post([weak] {
      if (auto again = weak.lock()) again->startWatcher();
    });
  });
}

std::vector<std::string> RemoteConnection::roots() const {
  std::lock_guard guard(lock_);
  return roots_;
}

void RemoteConnection::rescan(std::function<void()> then) {
  mirrorQueue_->post([weak = weak_from_this(), then = std::move(then)] {
    auto self = weak.lock();
    if (!self) return;
    for (const auto& root : std::vector<std::string>(self->mirror_->roots)) self->scanRoot(root, 0, true);
    if (then) then();
  });
}

void RemoteConnection::list(const std::string& serverFolder) {
  mirrorQueue_->post([weak = weak_from_this(), serverFolder] {
    if (auto self = weak.lock()) self->scanRoot(serverFolder, 1, false);
  });
}

RemoteConnection::Listing RemoteConnection::listRoot(const std::string& command, double timeout) {
  Listing listing;
  auto result = run(command, std::nullopt, timeout);
  if (!result) return listing;
  // An answer past the limit keeps nothing of it.
  const RemoteResult tooLong = answerTooLongResult();
  listing.cut = result->status == tooLong.status && result->errors == tooLong.errors;
  if (result->status != 0 && result->output.empty()) return listing;
  listing.ran = true;
  listing.complete = result->status == 0;
  RemoteRecordReader reader;
  reader.read(result->output, [&](RemoteRecordReader::Event&& event) {
    if (event.isSignal) {
      if (event.signal == "truncated" || event.signal == "partial") listing.complete = false;
      if (event.signal == "truncated") listing.cut = true;
      return;
    }
    listing.records.push_back(std::move(event.record));
  });
  return listing;
}

std::int64_t RemoteConnection::listingBytes() const {
  // The remote program's records stay within what an answer may hold, with room for the rest of it.
  return static_cast<std::int64_t>(options_.answerLimit / 4 * 3);
}

void RemoteConnection::tellCut(const std::string& root) {
  std::function<void(const std::string&)> callback;
  {
    std::lock_guard guard(callbacksLock_);
    callback = onListingCut_;
  }
  if (callback) report([callback, root] { callback(root); });
}

void RemoteConnection::scanRoot(const std::string& root, int depth, bool removal) {
  auto bin = binDirectory();
  auto excluded = excludes();
  const std::string command = bin ? MirrorScripts::scan(*bin, root, excluded, depth, listingBytes())
                                  : MirrorScripts::findScan(root, excluded, depth);
  Listing listing = listRoot(command, options_.timings.listingTimeout);
  if (listing.cut) tellCut(root);
  if (!listing.ran) return;
  // A root missing on the server never empties its mirror folder.
  if (!listing.records.empty() && listing.records.front().path == root &&
      listing.records.front().kind == RemoteRecord::Kind::gone) {
    return;
  }
  applyListing(root, listing.records, removal && listing.complete);
}

std::set<std::string> RemoteConnection::openFilesNow() {
  std::function<std::set<std::string>()> callback;
  {
    std::lock_guard guard(callbacksLock_);
    callback = openFiles_;
  }
  return callback ? callback() : std::set<std::string>();
}

bool RemoteConnection::holdsPendingSave(const std::string& serverPath) const {
  std::lock_guard guard(lock_);
  // A mirror file whose edits are not known is held as a save is.
  for (const auto* table : {&record_.saves, &record_.unchecked}) {
    if (serverPath == "/") {
      if (!table->empty()) return true;
      continue;
    }
    if (table->count(serverPath)) return true;
    // The paths below it sort together, right from the path and "/".
    const std::string below = serverPath + "/";
    auto at = table->lower_bound(below);
    if (at != table->end() && at->first.starts_with(below)) return true;
  }
  return false;
}

bool RemoteConnection::isUnchecked(const std::string& serverPath) const {
  std::lock_guard guard(lock_);
  return record_.unchecked.count(serverPath) > 0;
}

void RemoteConnection::checked(const std::string& serverPath) {
  if (!isUnchecked(serverPath)) return;
  // Goes on disk with the next change, at the latest when the listing or batch of events ends.
  noteChange({PendingSavesRecord::Change::Kind::checked, serverPath, 0, 0, {}});
}

void RemoteConnection::applyListing(const std::string& root, const std::vector<RemoteRecord>& records, bool removal) {
  MirrorFiles::privateFolder(map_.localRoot);
  // Saves another app sharing the mirror kept are held too.
  refreshSaves();
  const auto open = openFilesNow();

  // With removal, every entry now in the root's mirror folder is stale unless listed.
  std::unordered_set<std::string> stale;
  if (removal) {
    std::error_code error;
    const auto options = std::filesystem::directory_options::skip_permission_denied;
    for (std::filesystem::recursive_directory_iterator it(map_.local(root), options, error), end; !error && it != end;
         it.increment(error)) {
      stale.insert(it->path().string());
    }
    auto& names = mirror_->foldedNames;
    for (auto it = names.begin(); it != names.end();) {
      it = within(it->second, root) ? names.erase(it) : std::next(it);
    }
  }

  std::vector<const RemoteRecord*> kept;
  kept.reserve(records.size());
  // Room for every name at once: a large listing grows the table in no steps.
  mirror_->foldedNames.reserve(mirror_->foldedNames.size() + records.size());
  for (const auto& record : records) {
    if (record.kind == RemoteRecord::Kind::gone) {
      applyEvent(record, open);
    } else if (claim(record.path)) {
      kept.push_back(&record);
    }
  }
  {
    std::lock_guard guard(lock_);
    records_.reserve(records_.size() + kept.size());
    for (const auto* record : kept) records_[record->path] = *record;
  }
  placeAll(kept, open);
  if (removal) {
    for (const auto* record : kept) stale.erase(map_.local(record->path));
  }
  if (!removal) {
    refreshSaves();
    return;
  }

  // Deepest first, so that a folder's contents go before the folder; a folder
  // keeping something spared stays too.
  std::vector<std::string> order(stale.begin(), stale.end());
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  for (const auto& local : order) {
    auto serverPath = map_.remote(local);
    if (!serverPath) continue;
    struct stat status;
    if (::lstat(local.c_str(), &status) != 0) continue;
    if (holdsPendingSave(*serverPath) || mirror_->onDemand.count(*serverPath) || open.count(local)) {
      // A copy that may hold the person's edit, gone from the server, waits for the person.
      holdEdit(*serverPath, local, status);
      continue;
    }
    if (S_ISDIR(status.st_mode)) {
      // Only once empty: whatever is still in it stays with it.
      if (::rmdir(local.c_str()) == 0) {
        std::lock_guard guard(lock_);
        records_.erase(*serverPath);
      }
      continue;
    }
    // Taken out, then judged: a copy that holds an edit goes back and waits for the person.
    if (removeEntry(*serverPath, local)) {
      {
        std::lock_guard guard(lock_);
        records_.erase(*serverPath);
      }
      noteChange({PendingSavesRecord::Change::Kind::noBase, *serverPath, 0, 0, {}});
    }
  }
  refreshSaves();
}

void RemoteConnection::applyEvent(const RemoteRecord& record, const std::set<std::string>& openFiles) {
  // A file whose edits are not known is compared below; anything else held stays as it is.
  if (holdsPendingSave(record.path) && !isUnchecked(record.path)) return;
  if (record.kind != RemoteRecord::Kind::gone) {
    if (!claim(record.path)) return;
    {
      std::lock_guard guard(lock_);
      records_[record.path] = record;
    }
    const std::string local = map_.local(record.path);
    if (place(record, local, openFiles)) startFetch(local, {});
    return;
  }
  {
    std::lock_guard guard(lock_);
    records_.erase(record.path);
  }
  // A refused name that goes takes nothing of the name that owns its place.
  auto owner = mirror_->foldedNames.find(folded(record.path));
  if (owner != mirror_->foldedNames.end()) {
    if (owner->second != record.path) return;
    mirror_->foldedNames.erase(owner);
  }
  const std::string local = map_.local(record.path);
  // Each file with content below it that may hold the person's edit stays,
  // and so does the folder holding one: judged as taken out.
  if (!removeEntry(record.path, local)) return;
  forgetBasesAt(record.path);
}

bool RemoteConnection::savesUnknown() const {
  std::lock_guard guard(lock_);
  return savesUnknown_;
}

RemoteConnection::Copy RemoteConnection::copyOf(const PendingSavesRecord::Base* base, const std::string& local,
                                                const struct stat& status) {
  if (S_ISDIR(status.st_mode)) return Copy::foreign;
  if (!S_ISREG(status.st_mode)) return Copy::foreign;
  if (status.st_size == 0) return Copy::placeholder;
  if (!base) return Copy::unknown;
  if (base->size != status.st_size) return Copy::edited;
  // Nothing wrote to it since it was placed.
  const std::int64_t changed =
      static_cast<std::int64_t>(status.st_ctim.tv_sec) * 1000000000 + status.st_ctim.tv_nsec;
  if (base->inode != 0 && base->inode == status.st_ino && base->device == status.st_dev && base->changed == changed &&
      base->time == MirrorFiles::modifiedOf(status)) {
    return Copy::clean;
  }
  // Else its bytes tell.
  UniqueFd fd(::open(local.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
  struct stat opened;
  if (!fd || ::fstat(fd.get(), &opened) != 0 || opened.st_ino != status.st_ino || opened.st_size != base->size) {
    return Copy::edited;
  }
  return MirrorFiles::holds(fd.get(), base->digest) ? Copy::clean : Copy::edited;
}

RemoteConnection::Copy RemoteConnection::copyState(const std::string& serverPath, const std::string& local,
                                                   const struct stat& status) const {
  std::optional<PendingSavesRecord::Base> base;
  {
    std::lock_guard guard(lock_);
    auto known = record_.bases.find(serverPath);
    if (known != record_.bases.end()) base = known->second;
  }
  return copyOf(base ? &*base : nullptr, local, status);
}

PendingSavesRecord::Base RemoteConnection::placedBase(const std::string& local, const struct stat& placed,
                                                      std::int64_t time, std::string digest) const {
  PendingSavesRecord::Base base{placed.st_size, time, std::move(digest), 0, 0, 0};
  // Its identity counts only while it is still the file placed, untouched.
  struct stat now;
  if (::lstat(local.c_str(), &now) == 0 && now.st_dev == placed.st_dev && now.st_ino == placed.st_ino &&
      now.st_size == placed.st_size && MirrorFiles::modifiedOf(now) == time) {
    base.device = now.st_dev;
    base.inode = now.st_ino;
    base.changed = static_cast<std::int64_t>(now.st_ctim.tv_sec) * 1000000000 + now.st_ctim.tv_nsec;
  }
  return base;
}

bool RemoteConnection::holdEdit(const std::string& serverPath, const std::string& local, const struct stat& status,
                                const std::string& readFrom) {
  if (!S_ISREG(status.st_mode)) return false;
  std::optional<std::int64_t> check;
  bool tell = true;
  {
    std::lock_guard guard(lock_);
    if (record_.saves.count(serverPath)) return false;
  }
  if (status.st_size == 0) {
    // A placeholder holds no edit.
    checked(serverPath);
    return false;
  }
  const Copy copy = copyState(serverPath, readFrom.empty() ? local : readFrom, status);
  if (copy == Copy::clean) {
    // The mirror's own bytes, whatever else is known.
    checked(serverPath);
    return false;
  }
  {
    std::lock_guard guard(lock_);
    auto base = record_.bases.find(serverPath);
    auto unchecked = record_.unchecked.find(serverPath);
    if (copy == Copy::edited && base != record_.bases.end()) {
      // Sent with the change check of the bytes it was made from.
      check = base->second.time;
      tell = false;
    } else if (unchecked != record_.unchecked.end()) {
      // The change check of its first save: the time its copy had, so that
      // a server file of another time is a conflict.
      check = unchecked->second;
    } else {
      check = MirrorFiles::modifiedOf(status);
    }
  }
  changeSaves({{PendingSavesRecord::Change::Kind::unsettled, serverPath, *check, PendingSavesRecord::newGeneration(),
                {}}});
  if (tell) {
    tellHeld(local);
  } else {
    mirrorQueue_->post([weak = weak_from_this(), local, serverPath] {
      auto self = weak.lock();
      if (!self || !self->state().isReady() || self->mirror_->uploading.count(serverPath)) return;
      self->startUpload(local, serverPath, false, {});
    });
  }
  return true;
}

bool RemoteConnection::holdEditsBelow(const std::string& localFolder, const std::string& readFolder) {
  bool held = false;
  const std::string& walked = readFolder.empty() ? localFolder : readFolder;
  std::error_code error;
  for (std::filesystem::recursive_directory_iterator it(walked, error), end; !error && it != end;
       it.increment(error)) {
    struct stat inner;
    const std::string path = it->path().string();
    if (::lstat(path.c_str(), &inner) != 0) continue;
    // Judged where it lies, named by where it belongs in the mirror.
    const std::string local = localFolder + path.substr(walked.size());
    auto below = map_.remote(local);
    if (!below) continue;
    // Anything the mirror did not make keeps its folder too.
    if (!S_ISREG(inner.st_mode) && !S_ISDIR(inner.st_mode)) held = true;
    if (holdsPendingSave(*below) || holdEdit(*below, local, inner, path)) held = true;
  }
  return held;
}

void RemoteConnection::forgetBasesAt(const std::string& serverPath) {
  std::vector<std::string> gone;
  {
    std::lock_guard guard(lock_);
    const std::string below = serverPath == "/" ? "/" : serverPath + "/";
    for (auto it = record_.bases.lower_bound(serverPath); it != record_.bases.end(); ++it) {
      if (it->first != serverPath && !it->first.starts_with(below)) break;
      gone.push_back(it->first);
    }
  }
  for (auto& path : gone) noteChange({PendingSavesRecord::Change::Kind::noBase, std::move(path), 0, 0, {}});
}

void RemoteConnection::tellHeld(const std::string& local) {
  std::function<void(const std::string&)> conflict;
  std::function<void(std::int64_t)> counted;
  {
    std::lock_guard guard(callbacksLock_);
    conflict = onSaveConflict_;
    counted = onPendingSaves_;
  }
  if (conflict) report([conflict, local] { conflict(local); });
  if (counted) {
    const auto count = static_cast<std::int64_t>(pendingSaves().size());
    report([counted, count] { counted(count); });
  }
}

bool RemoteConnection::claim(const std::string& serverPath) {
  auto [at, added] = mirror_->foldedNames.try_emplace(folded(serverPath), serverPath);
  if (added || at->second == serverPath) return true;
  std::function<void(const std::string&, const std::string&)> callback;
  {
    std::lock_guard guard(callbacksLock_);
    callback = onCaseCollision_;
  }
  if (callback) report([callback, refused = serverPath, owner = at->second] { callback(refused, owner); });
  return false;
}

bool RemoteConnection::place(const RemoteRecord& record, const std::string& local,
                             const std::set<std::string>& openFiles) {
  const bool wantFolder = record.isFolder();
  const bool isOpen = openFiles.count(local) > 0;
  // Nothing there is the common case of a first listing: create first, look only when that fails.
  if (wantFolder) {
    if (::mkdir(local.c_str(), 0755) == 0) return false;
    if (errno == ENOENT) {
      MirrorFiles::mkdirs(local);
      return false;
    }
  } else if (MirrorFiles::createPlaceholder(local, record.modified)) {
    return isOpen && record.size != 0;
  }

  struct stat status;
  if (::lstat(local.c_str(), &status) != 0) return false;
  bool pendingHere;
  {
    std::lock_guard guard(lock_);
    pendingHere = record_.saves.count(record.path) > 0;
  }
  if (S_ISDIR(status.st_mode)) {
    if (wantFolder || holdsPendingSave(record.path) || !removeEntry(record.path, local)) return false;
    return MirrorFiles::createPlaceholder(local, record.modified) && isOpen && record.size != 0;
  }
  // A link or anything else the mirror did not make is the person's.
  if (pendingHere || !S_ISREG(status.st_mode)) return false;
  if (wantFolder) {
    if (!removeEntry(record.path, local)) return false;
    noteChange({PendingSavesRecord::Change::Kind::noBase, record.path, 0, 0, {}});
    MirrorFiles::mkdirs(local);
    return false;
  }
  const std::int64_t size = status.st_size;
  const std::int64_t time = MirrorFiles::modifiedOf(status);
  if (size > 0) {
    // A size of -1 (the find listing) says nothing about a change.
    const bool changed = (record.size >= 0 && record.size != size) || (record.size == size && record.modified != time);
    if (!changed) {
      checked(record.path);
      // A copy of an earlier version, the server's bytes by their size and
      // time: from now on its base.
      if (record.size == size && record.modified > 0 && copyState(record.path, local, status) == Copy::unknown) {
        if (auto digest = MirrorFiles::digest(local)) {
          noteChange({PendingSavesRecord::Change::Kind::base, record.path, 0, 0,
                      placedBase(local, status, time, std::move(*digest))});
        }
      }
      return false;
    }
    // Only the mirror's own bytes become a placeholder again, never cut in
    // place: a placeholder takes the copy's place, and the copy goes back
    // when it held an edit by then.
    if (holdEdit(record.path, local, status)) return false;
    if (isOpen) return true;
    if (emptyCopy(record.path, local, record.modified)) {
      noteChange({PendingSavesRecord::Change::Kind::noBase, record.path, 0, 0, {}});
    }
    return false;
  }
  checked(record.path);
  if (record.modified != time) MirrorFiles::setModified(local, record.modified);
  return isOpen && record.size != 0;
}

void RemoteConnection::placeAll(const std::vector<const RemoteRecord*>& records,
                                const std::set<std::string>& openFiles) {
  // Folders first, in order, so that every file's folder is there; then the
  // files, spread over a few threads: creating many files is the disk's work.
  std::vector<const RemoteRecord*> files;
  std::vector<std::string> fetches;
  for (const auto* record : records) {
    if (!record->isFolder()) {
      files.push_back(record);
      continue;
    }
    std::string local = map_.local(record->path);
    if (place(*record, local, openFiles)) fetches.push_back(std::move(local));
  }
  const std::size_t threads =
      files.size() < kFilesPerThread ? 1 : std::min<std::size_t>(kPlacingThreads, files.size() / kFilesPerThread);
  std::vector<std::vector<std::string>> wanted(threads);
  auto work = [&](std::size_t part) {
    const std::size_t begin = files.size() * part / threads;
    const std::size_t end = files.size() * (part + 1) / threads;
    for (std::size_t i = begin; i < end; ++i) {
      std::string local = map_.local(files[i]->path);
      if (place(*files[i], local, openFiles)) wanted[part].push_back(std::move(local));
    }
  };
  std::vector<std::thread> helpers;
  for (std::size_t part = 1; part < threads; ++part) {
    try {
      helpers.emplace_back(work, part);
    } catch (const std::system_error&) {
      work(part);  // no thread: this one does that part too
    }
  }
  work(0);
  for (auto& helper : helpers) helper.join();
  for (auto& part : wanted) {
    for (auto& local : part) fetches.push_back(std::move(local));
  }
  for (const auto& local : fetches) startFetch(local, {});
}

void RemoteConnection::handleWatchEvents(const Events& events) {
  refreshSaves();
  std::optional<std::set<std::string>> open;
  for (const auto& event : events) {
    if (event.isSignal) {
      std::weak_ptr<RemoteConnection> weak = weak_from_this();
      if (event.signal == "ready" || event.signal == "limited") {
        const bool value = event.signal == "limited";
        mirrorQueue_->post([weak, value] {
          if (auto self = weak.lock()) self->setLimited(value);
        });
      } else if (event.signal == "rescan") {
        rescan();
      } else if (event.signal == "git") {
        std::function<void()> callback;
        {
          std::lock_guard guard(callbacksLock_);
          callback = onRepositoryMoved_;
        }
        if (callback) report(callback);
      }
      continue;
    }
    if (!open) open = openFilesNow();
    applyEvent(event.record, *open);
  }
  refreshSaves();
}

void RemoteConnection::setLimited(bool value) {
  mirror_->limited.store(value);
  if (mirror_->pollTimer) mirror_->pollTimer->cancel();
  mirror_->pollTimer.reset();
  if (!value) return;
  mirror_->pollTimer =
      later(*mirrorQueue_, WaitPurpose::mirrorPoll, options_.timings.pollInterval, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->poll();
      });
}

void RemoteConnection::poll() {
  if (state().isReady()) {
    for (const auto& root : std::vector<std::string>(mirror_->roots)) scanRoot(root, 0, true);
    std::function<void()> callback;
    {
      std::lock_guard guard(callbacksLock_);
      callback = onRepositoryMoved_;
    }
    if (callback) report(callback);
  }
  if (!mirror_->limited) return;
  mirror_->pollTimer =
      later(*mirrorQueue_, WaitPurpose::mirrorPoll, options_.timings.pollInterval, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->poll();
      });
}

bool RemoteConnection::limited() const { return mirror_->limited.load(); }

std::optional<RemoteRecord> RemoteConnection::record(const std::string& local) const {
  auto serverPath = map_.remote(local);
  if (!serverPath) return std::nullopt;
  std::lock_guard guard(lock_);
  auto found = records_.find(*serverPath);
  if (found == records_.end()) return std::nullopt;
  return found->second;
}

bool RemoteConnection::needsFetch(const std::string& local) const {
  auto serverPath = map_.remote(local);
  if (!serverPath) return false;
  struct stat status;
  if (::stat(local.c_str(), &status) != 0 || S_ISDIR(status.st_mode) || status.st_size != 0) return false;
  std::lock_guard guard(lock_);
  auto found = records_.find(*serverPath);
  return found == records_.end() || found->second.size != 0;
}

std::optional<RemoteRecord> RemoteConnection::learnRecord(const std::string& serverPath) {
  auto bin = binDirectory();
  if (!bin || !mayRun()) return std::nullopt;
  auto result = exec(MirrorScripts::entry(*bin, serverPath), std::nullopt, options_.timings.learnTimeout, std::nullopt);
  if (!result) return std::nullopt;
  std::optional<RemoteRecord> found;
  RemoteRecordReader reader;
  reader.read(result->output, [&](RemoteRecordReader::Event&& event) {
    if (!event.isSignal && event.record.path == serverPath && event.record.kind != RemoteRecord::Kind::gone) {
      found = std::move(event.record);
    }
  });
  if (!found) return std::nullopt;
  {
    std::lock_guard guard(lock_);
    records_[serverPath] = *found;
  }
  auto placeIt = [&] {
    mirror_->onDemand.insert(serverPath);
    place(*found, map_.local(serverPath), {});  // no open files: nothing to fetch
  };
  if (mirrorQueue_->onQueue()) {
    placeIt();
  } else {
    mirrorQueue_->sync(placeIt);
  }
  return found;
}

void RemoteConnection::learn(const std::string& serverPath) { (void)learnRecord(serverPath); }

std::optional<std::vector<std::string>> RemoteConnection::folders(const std::string& serverFolder) {
  auto result = run(MirrorScripts::folders(serverFolder), std::nullopt, options_.timings.folderTimeout);
  if (!result || result->status != 0) return std::nullopt;
  std::vector<std::string> names;
  std::string_view output = result->output;
  while (!output.empty()) {
    std::size_t nul = output.find('\0');
    std::string_view piece = output.substr(0, nul);
    // The server's bytes: a name is sent back to find the same folder.
    if (!piece.empty()) names.emplace_back(piece);
    if (nul == std::string_view::npos) break;
    output.remove_prefix(nul + 1);
  }
  NaturalOrder::stableSort(names, [](const std::string& name) -> const std::string& { return name; });
  return names;
}

std::optional<std::string> RemoteConnection::resolveFolder(const std::string& path) {
  std::string asked = path;
  auto homeFolder = home();
  if (homeFolder && path == "~") {
    asked = *homeFolder;
  } else if (path.starts_with("~/")) {
    asked = (homeFolder ? *homeFolder : std::string()) + path.substr(1);
  }
  auto result = run(MirrorScripts::resolve(asked), std::nullopt, options_.timings.folderTimeout);
  if (!result || result->status != 0) return std::nullopt;
  // The server's bytes, as for every path that goes back to it.
  std::string answer = std::string(trimmedOfWhiteSpace(result->output));
  if (!answer.starts_with("/")) return std::nullopt;
  return answer;
}

void RemoteConnection::setOpenFiles(std::function<std::set<std::string>()> callback) {
  std::lock_guard guard(callbacksLock_);
  openFiles_ = std::move(callback);
}

void RemoteConnection::setOnCaseCollision(std::function<void(const std::string&, const std::string&)> callback) {
  std::lock_guard guard(callbacksLock_);
  onCaseCollision_ = std::move(callback);
}

void RemoteConnection::setOnRepositoryMoved(std::function<void()> callback) {
  std::lock_guard guard(callbacksLock_);
  onRepositoryMoved_ = std::move(callback);
}

void RemoteConnection::setOnListingCut(std::function<void(const std::string&)> callback) {
  std::lock_guard guard(callbacksLock_);
  onListingCut_ = std::move(callback);
}

}  // namespace vesk
