// Fetching files into the mirror and saving them back: downloads into a
// private folder checked against the server's fresh record, pending saves
// kept on disk until the server has them, uploads with the change check,
// conflicts and their settlement, and file operations on the server. The
// bookkeeping runs on the mirror queue; transfers on threads of their own.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

#include "VeskCore/core/platform/replace_item.h"
#include "VeskCore/core/platform/sha256.h"
#include "VeskCore/core/secure_random.h"
#include "VeskCore/core/small_file.h"
#include "VeskCore/core/utf8_text.h"
#include "VeskCore/core/web_address.h"
#include "VeskCore/core/unique_fd.h"
#include "VeskCore/core/uuid.h"
#include "VeskCore/remote/detached_thread.h"
#include "VeskCore/remote/mirror_aside.h"
#include "VeskCore/remote/mirror_files.h"
#include "VeskCore/remote/mirror_scripts.h"
#include "VeskCore/remote/mirror_spare.h"
#include "VeskCore/remote/mirror_state.h"
#include "VeskCore/remote/pending_saves_file.h"

namespace vesk {

namespace {

using Outcome = tl::expected<void, RemoteFailure>;

// The change check's answer when the server's file changed; never translated.
constexpr const char* kChanged = "changed on the server";
constexpr const char* kRepairedName =
    "This save was kept by an older version of Vesk, which changed the file's name. Keep the server's copy, "
    "then save yours again.";

// The base time of a save made with no server time known: the server is
// asked first, and a file already there is the person's to settle.
constexpr std::int64_t kAskFirst = -1;

tl::unexpected<RemoteFailure> fail(std::string text) { return tl::unexpected(RemoteFailure(std::move(text))); }

std::string lastComponent(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::optional<std::int64_t> decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Whether two files hold the same bytes.
bool sameBytes(const std::string& a, const std::string& b) {
  UniqueFd first(::open(a.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  UniqueFd second(::open(b.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
  struct stat one, two;
  if (!first || !second || ::fstat(first.get(), &one) != 0 || ::fstat(second.get(), &two) != 0 ||
      !S_ISREG(one.st_mode) || !S_ISREG(two.st_mode) || one.st_size != two.st_size) {
    return false;
  }
  std::vector<char> left(65536), right(65536);
  for (;;) {
    ssize_t got = ::read(first.get(), left.data(), left.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    std::size_t have = 0;
    while (have < static_cast<std::size_t>(got)) {
      ssize_t more = ::read(second.get(), right.data() + have, static_cast<std::size_t>(got) - have);
      if (more < 0 && errno == EINTR) continue;
      if (more <= 0) return false;
      have += static_cast<std::size_t>(more);
    }
    if (std::memcmp(left.data(), right.data(), have) != 0) return false;
  }
}

void complete(const RemoteCompletion& completion, const Outcome& outcome) {
  if (completion) completion(outcome);
}

// A replaced mirror copy at least this large is given back to the disk after the fetch ends.
constexpr off_t kLargeRelease = 8 << 20;

// The copy a rename is about to replace, held open when giving back its
// storage may take a while: a large regular file with no other name.
UniqueFd holdReplaced(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat status;
  if (!fd || ::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_nlink != 1 ||
      status.st_size < kLargeRelease) {
    return {};
  }
  return fd;
}

// Closes the replaced copy's last descriptor off the mirror queue: freeing a
// large file's blocks can take a discard request for each on some disks.
void releaseReplaced(UniqueFd fd) {
  if (!fd) return;
  auto held = std::make_shared<UniqueFd>(std::move(fd));
  if (!startDetached([held] { held->reset(); })) held->reset();
}

// Removes the downloads and spares that nobody holds any more (their fetch
// or connection ended with its app): every download is held locked from
// before it has its name to the end of its fetch, every spare while it is
// kept. Anything else in the folder stays.
void sweepDownloads(const std::string& folder) {
  DIR* listing = ::opendir(folder.c_str());
  if (!listing) return;
  while (dirent* entry = ::readdir(listing)) {
    if (!isUUIDText(entry->d_name) && !MirrorSpare::isSpareName(entry->d_name)) continue;
    const std::string path = folder + "/" + entry->d_name;
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat opened, now;
    if (!fd || ::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode) ||
        ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      continue;
    }
    // Only while the name still holds the file found unheld.
    if (::lstat(path.c_str(), &now) == 0 && now.st_dev == opened.st_dev && now.st_ino == opened.st_ino) {
      ::unlink(path.c_str());
    }
  }
  ::closedir(listing);
}

}  // namespace

void RemoteConnection::report(std::function<void()> work) const { toMain(std::move(work)); }

bool RemoteConnection::mayRun() const { return state().isReady() || runningDuringPreparation_.get(); }

// --- Fetch

void RemoteConnection::fetch(const std::string& local, RemoteCompletion completion) {
  mirrorQueue_->post([weak = weak_from_this(), local, completion = std::move(completion)]() mutable {
    if (auto self = weak.lock()) self->startFetch(local, std::move(completion));
  });
}

void RemoteConnection::startFetch(const std::string& local, RemoteCompletion completion) {
  auto& waiting = mirror_->inFlight[local];
  waiting.push_back(std::move(completion));
  // Later calls join the download that runs.
  if (waiting.size() > 1) return;
  // What a take-out cut short by a kill left aside is swept with the downloads.
  recoverTakeOuts();
  std::weak_ptr<RemoteConnection> weak = weak_from_this();
  auto work = [weak, local] {
    auto self = weak.lock();
    if (!self) return;
    auto state = std::make_shared<Download>();
    auto serverPath = self->map_.remote(local);
    Outcome result = serverPath ? self->download(local, *serverPath, *state) : fail("Not a file on this server.");
    self->mirrorQueue_->post([weak, local, result, state] {
      if (auto back = weak.lock()) back->finishFetch(local, result, *state);
    });
  };
  if (!startDetached(work)) finishFetch(local, fail("The connection went away."), *std::make_shared<Download>());
}

Outcome RemoteConnection::download(const std::string& local, const std::string& serverPath, Download& state) {
  if (!this->state().isReady()) return fail("Not connected to " + host() + ".");
  // The name as the person reads it.
  const std::string name = utf8::repaired(lastComponent(serverPath));
  // Downloads land in a private folder on the mirror's disk, so that the
  // finished file takes its place by a rename.
  const std::string downloads = map_.localRoot + ".downloads";
  MirrorFiles::privateFolder(map_.localRoot);
  MirrorFiles::mkdirs(std::filesystem::path(local).parent_path().string());
  if (!MirrorFiles::privateFolder(downloads)) return fail("Couldn't write " + name + " into the mirror.");
  sweepDownloads(downloads);
  state.temporary = downloads + "/" + newUUID();
  std::int64_t knownSize = -1;
  {
    std::lock_guard guard(lock_);
    auto known = records_.find(serverPath);
    if (known != records_.end()) {
      state.time = known->second.modified;
      knownSize = known->second.size;
    }
  }
  state.existed = ::lstat(local.c_str(), &state.before) == 0;
  auto bin = binDirectory();
  const std::int64_t limit = options_.fetchLimit;

  // A file that changed while it was read is read once more.
  for (int attempt = 1;; ++attempt) {
    // Without the remote program the bytes come by head, sized by the record known.
    if (!bin && knownSize > limit) return fail("That file is too big to open here.");
    auto dropTemporary = [&] {
      ::unlink(state.temporary.c_str());
      state.file.reset();
    };
    // A large download writes over the copy a fetch replaced: its pages are
    // in memory, where a new file takes each page afresh. The streams cut it
    // to the bytes that came.
    if (knownSize >= MirrorSpare::kSmallest) {
      if (auto spare = takeSpare()) state.file = spare->takeAs(state.temporary);
    }
    if (!state.file) {
      // Held locked from before it has its name to the end of the fetch, so
      // that a sweep of downloads that ended with their app never takes it.
      const std::string making = downloads + "/making-" + newUUID();
      state.file = UniqueFd(::open(making.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (!state.file) return fail("Couldn't write " + name + " into the mirror.");
      (void)::flock(state.file.get(), LOCK_EX | LOCK_NB);
      if (::rename(making.c_str(), state.temporary.c_str()) != 0) {
        ::unlink(making.c_str());
        state.file.reset();
        return fail("Couldn't write " + name + " into the mirror.");
      }
    }
    // With the remote program, one command tells the record of the file it
    // opened and sends that same file's bytes; one byte more than the limit
    // tells a file past it. The copy is on the disk before it becomes the
    // mirror's base, flushed while it comes, so the record's own flush then
    // has little left to wait for.
    std::optional<RemoteProcessOutcome> outcome;
    if (mayRun()) {
      const std::string script =
          bin ? MirrorScripts::fetch(*bin, serverPath, limit) : MirrorScripts::download(serverPath, limit + 1);
      outcome = execute(script, std::nullopt, std::nullopt, options_.timings.downloadTimeout, std::nullopt,
                        state.file.get(), true);
    }
    if (!outcome) {
      dropTemporary();
      return fail("The connection went away.");
    }
    std::optional<RemoteRecord> fresh;
    if (bin) fresh = MirrorScripts::takeFetchRecord(outcome->result.errors, serverPath);
    if (fresh && fresh->kind == RemoteRecord::Kind::gone) {
      dropTemporary();
      state.gone = true;
      return fail("Couldn't read " + name + ". No such file or directory.");
    }
    if (fresh) {
      std::lock_guard guard(lock_);
      records_[serverPath] = *fresh;
      state.time = fresh->modified;
    }
    if ((fresh && fresh->size > limit) || (bin && outcome->result.status == MirrorScripts::kFetchTooBig)) {
      dropTemporary();
      return fail("That file is too big to open here.");
    }
    if (outcome->result.status != 0) {
      dropTemporary();
      const std::string errors = std::string(trimmedOfWhiteSpace(outcome->result.errorText()));
      std::size_t split = errors.rfind(": ");
      const std::string last = split == std::string::npos ? errors : errors.substr(split + 2);
      if (last.empty()) return fail("Couldn't read it.");
      return fail("Couldn't read " + name + ". " + last + ".");
    }
    // Bytes the remote program sent without their record can't be judged.
    if (bin && !fresh) {
      dropTemporary();
      return fail("Couldn't read it.");
    }
    struct stat got;
    if (outcome->outputFileFailed || ::fstat(state.file.get(), &got) != 0) {
      dropTemporary();
      return fail("Couldn't write " + name + " into the mirror.");
    }
    if (got.st_size > limit) {
      dropTemporary();
      return fail("That file is too big to open here.");
    }
    if (fresh && got.st_size != fresh->size) {
      dropTemporary();
      if (attempt < 2) continue;
      return fail("Couldn't read " + name + ". It changed while it was being read.");
    }
    // The digest of the bytes as they came: the file is not read again for it.
    if (outcome->outputDigest) state.digest = *outcome->outputDigest;
    return {};
  }
}

bool RemoteConnection::keepSpare(const std::string& path) {
  auto kept = MirrorSpare::keep(path, downloadsFolder());
  if (!kept) return false;
  // One per connection: the spare kept before goes, outside the lock.
  std::optional<MirrorSpare> before;
  std::lock_guard guard(mirror_->spareLock);
  before.swap(mirror_->spare);
  mirror_->spare = std::move(kept);
  return true;
}

std::optional<MirrorSpare> RemoteConnection::takeSpare() {
  std::lock_guard guard(mirror_->spareLock);
  return std::exchange(mirror_->spare, std::nullopt);
}

void RemoteConnection::dropSpare() { (void)takeSpare(); }

std::optional<RemoteRecord> RemoteConnection::askRecord(const std::string& binDirectory,
                                                        const std::string& serverPath) {
  auto answer = run(MirrorScripts::entry(binDirectory, serverPath), std::nullopt, options_.timings.entryTimeout);
  if (!answer) return std::nullopt;
  std::optional<RemoteRecord> found;
  RemoteRecordReader reader;
  reader.read(answer->output, [&](RemoteRecordReader::Event&& event) {
    if (!event.isSignal && event.record.path == serverPath) found = std::move(event.record);
  });
  return found;
}

void RemoteConnection::finishFetch(const std::string& local, Outcome result, Download& state) {
  auto serverPath = map_.remote(local);
  const bool theirs = serverPath && mirror_->takeTheirs.erase(*serverPath) > 0;
  if (result && serverPath) {
    auto digest = state.digest.empty() ? MirrorFiles::digest(state.temporary) : std::optional<std::string>(state.digest);
    if (!digest) {
      ::unlink(state.temporary.c_str());
      result = fail("Couldn't write " + utf8::repaired(lastComponent(*serverPath)) + " into the mirror.");
    } else {
      // Under the record's lock, with the base of the file as every app left
      // it: the file is replaced only while it is what the mirror placed,
      // and its new base is written with it.
      bool held = false, withBase = false, tell = false, keepTaken = false;
      std::optional<AsidePlace> place;
      withRecord([&](const PendingSavesRecord::Table& table) -> std::vector<PendingSavesRecord::Change> {
        auto base = table.bases.find(*serverPath);
        const auto* known = base != table.bases.end() ? &base->second : nullptr;
        // What a copy of the file holds, read at `at` and compared with the
        // download at `download`: a save on its way (pending, or written
        // since the download began), an edit (not what the mirror placed,
        // nor the download's bytes), or nothing of the person's.
        enum class Holds { nothing, save, edit };
        auto judge = [&](const struct stat& status, const std::string& at, const std::string& download) {
          if (theirs) return Holds::nothing;
          // A link or anything else the mirror did not make is the person's.
          if (!S_ISREG(status.st_mode)) return Holds::save;
          const bool content = status.st_size > 0;
          if (table.saves.count(*serverPath) || (content && (!state.existed || !sameFile(status, state.before)))) {
            return Holds::save;
          }
          if (content && copyOf(known, at, status) != Copy::clean && !sameBytes(download, at)) return Holds::edit;
          return Holds::nothing;
        };
        struct stat now {};
        const bool present = ::lstat(local.c_str(), &now) == 0;
        Holds holds = present ? judge(now, local, state.temporary) : Holds::nothing;
        struct stat judged = now;
        if (holds == Holds::nothing) {
          MirrorFiles::setModified(state.temporary, state.time);
          struct stat placed {};
          ::lstat(state.temporary.c_str(), &placed);
          // What comes out of the mirror lands at a name no sweep of downloads
          // takes, in a place that names its mirror path and the download's
          // bytes, so that a kill from here on hides nothing from the next start.
          place = AsidePlace::make(downloadsFolder(), *serverPath,
                                   AsideDownload{static_cast<std::int64_t>(placed.st_size), *digest});
          if (place && ::rename(state.temporary.c_str(), place->entry().c_str()) == 0) {
            state.temporary = place->entry();
          }
          step("replacing", local);
          UniqueFd replaced;
          int failure = 0;
          // Never over a file that came meanwhile: that one is the person's.
          auto placeNew = [&] {
            if (::renameat2(AT_FDCWD, state.temporary.c_str(), AT_FDCWD, local.c_str(), RENAME_NOREPLACE) == 0) return 0;
            return errno;
          };
          if (present) {
            // In one step: the download takes the name, and the copy that
            // was there comes out at the download's, to be judged again as
            // it was taken out (a save may have landed since the look).
            failure = platform::exchangeItems(local, state.temporary);
            if (failure == 0) {
              step("judging", local);
              struct stat out {};
              ::lstat(state.temporary.c_str(), &out);
              judged = MirrorFiles::sameMovedVersion(out, now) ? now : out;
              holds = judge(judged, state.temporary, local);
              if (holds != Holds::nothing) {
                // Back in one step. What comes out is the download as it
                // was placed, or a save that landed meanwhile: by a rename,
                // or in place on the download itself (judged by its size
                // and time, not its identity). That one, the newest, goes
                // back in its stead, and the copy gives way.
                if (platform::exchangeItems(local, state.temporary) == 0) {
                  struct stat back {};
                  if (::lstat(state.temporary.c_str(), &back) == 0 && !MirrorFiles::sameMovedVersion(back, placed)) {
                    (void)platform::exchangeItems(local, state.temporary);
                  }
                } else if (::renameat2(AT_FDCWD, state.temporary.c_str(), AT_FDCWD, local.c_str(),
                                       RENAME_NOREPLACE) != 0 &&
                           place && state.temporary == place->entry()) {
                  // Neither way back: the copy stays in its place for the next start.
                  keepTaken = true;
                }
              } else if (!keepSpare(state.temporary)) {
                // Its storage is given back off this queue, once the name is gone.
                replaced = holdReplaced(state.temporary);
                ::unlink(state.temporary.c_str());
              }
            } else if (failure == ENOENT) {
              failure = placeNew();
            } else if (failure == EINVAL || failure == ENOSYS) {
              // Storage that cannot exchange: replaced by a rename as judged a moment ago.
              replaced = holdReplaced(local);
              failure = ::rename(state.temporary.c_str(), local.c_str()) == 0 ? 0 : errno;
            }
          } else {
            failure = placeNew();
          }
          if (holds == Holds::nothing) {
            if (failure == EEXIST) {
              held = true;
              return {};
            }
            if (failure != 0) {
              result = fail(std::strerror(failure));
              return {};
            }
            releaseReplaced(std::move(replaced));
            using Kind = PendingSavesRecord::Change::Kind;
            return {PendingSavesRecord::Change{Kind::checked, *serverPath, 0, 0, {}},
                    PendingSavesRecord::Change{Kind::base, *serverPath, 0, 0,
                                               placedBase(local, placed, state.time, *digest)}};
          }
        }
        held = true;
        if (holds == Holds::save) return {};
        // Not what the mirror placed, nor the server's bytes: the person's, held.
        withBase = known != nullptr;
        tell = !withBase;
        auto unchecked = table.unchecked.find(*serverPath);
        const std::int64_t check = known ? known->time
                                   : unchecked != table.unchecked.end() ? unchecked->second
                                                                        : MirrorFiles::modifiedOf(judged);
        return {PendingSavesRecord::Change{PendingSavesRecord::Change::Kind::unsettled, *serverPath, check,
                                           PendingSavesRecord::newGeneration(), {}}};
      });
      if (!keepTaken) ::unlink(state.temporary.c_str());
      place.reset();
      if (held && withBase) {
        // Sent with its base's time as the change check.
        if (!mirror_->uploading.count(*serverPath)) startUpload(local, *serverPath, false, {});
      } else if (tell) {
        // Neither a save nor the mirror's own: the person settles it.
        tellHeld(local);
      }
    }
  } else if (state.gone && serverPath && theirs) {
    // The person chose the server's copy, and the server has none.
    {
      std::lock_guard guard(lock_);
      records_.erase(*serverPath);
    }
    MirrorFiles::removeAll(local);
    forgetBasesAt(*serverPath);
  } else if (state.gone && serverPath) {
    applyEvent(RemoteRecord{RemoteRecord::Kind::gone, 0, 0, *serverPath}, {});
  }
  refreshSaves();
  auto waiting = mirror_->inFlight.find(local);
  if (waiting == mirror_->inFlight.end()) return;
  auto completions = std::move(waiting->second);
  mirror_->inFlight.erase(waiting);
  report([completions = std::move(completions), result] {
    for (const auto& completion : completions) complete(completion, result);
  });
}

void RemoteConnection::fetchAndWait(const std::vector<std::string>& locals, double timeout) {
  struct Waiting {
    std::mutex lock;
    std::condition_variable done;
    std::size_t left = 0;
  };
  auto waiting = std::make_shared<Waiting>();
  waiting->left = locals.size();
  for (const auto& local : locals) {
    fetch(local, [waiting](const Outcome&) {
      std::lock_guard guard(waiting->lock);
      if (waiting->left > 0) --waiting->left;
      waiting->done.notify_all();
    });
  }
  std::unique_lock lock(waiting->lock);
  waiting->done.wait_for(lock, std::chrono::duration<double>(timeout), [&] { return waiting->left == 0; });
}

// --- Save back

void RemoteConnection::push(const std::string& local, RemoteCompletion completion) {
  auto serverPath = map_.remote(local);
  if (!serverPath) {
    complete(completion, fail("Not a file on this server."));
    return;
  }
  // A folder is never a save: waiting forever, it would hold every listing off what lies below it.
  struct stat status;
  if (::stat(local.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
    complete(completion, fail("Couldn't read the file here."));
    return;
  }
  // Pending from now on, on disk too, before the caller goes on. The upload
  // starts meanwhile: the flush of that file can take a while, and until it
  // ends a crash leaves the server's file as it was or, when the upload has
  // already ended, the same as the mirror's. The record's lock is held from
  // before the upload starts, so that its end is written after this.
  std::optional<std::int64_t> known;
  {
    std::lock_guard guard(lock_);
    auto record = records_.find(*serverPath);
    if (record != records_.end()) known = record->second.modified;
  }
  // A save of its own generation: the end of an upload that began before
  // it (here or in another app sharing the mirror) leaves it pending. Its
  // base time is the time its copy had when its edits stopped being known,
  // else the known server time; with neither, the server is asked first.
  const PendingSavesRecord::Change pending{PendingSavesRecord::Change::Kind::save, *serverPath,
                                           known.value_or(kAskFirst), PendingSavesRecord::newGeneration(), {}};
  std::lock_guard writing(mirror_->savesFileLock);
  {
    // The upload takes its base time from here.
    std::lock_guard guard(lock_);
    PendingSavesFile::apply(record_, pending);
  }
  mirrorQueue_->post([weak = weak_from_this(), local, serverPath = *serverPath, completion = std::move(completion)] {
    auto self = weak.lock();
    if (!self) return;
    if (self->mirror_->uploading.count(serverPath)) {
      // The running upload sends the file once more when it ends.
      self->mirror_->savedAgain.insert(serverPath);
      self->report([completion] { complete(completion, {}); });
      return;
    }
    self->startUpload(local, serverPath, false, completion);
  });
  changeSavesHeld({pending});
}

void RemoteConnection::startUpload(const std::string& local, const std::string& serverPath, bool overwrite,
                                   RemoteCompletion completion) {
  mirror_->uploading.insert(serverPath);
  std::optional<std::int64_t> base;
  bool repaired;
  std::uint64_t generation = 0;
  {
    std::lock_guard guard(lock_);
    repaired = record_.repairedNames.count(serverPath) > 0;
    auto pending = record_.saves.find(serverPath);
    if (!overwrite && pending != record_.saves.end()) base = pending->second;
    auto newest = record_.generations.find(serverPath);
    if (newest != record_.generations.end()) generation = newest->second;
  }
  // A name an earlier version repaired is another file on the server, or
  // none: the save stays pending until the person keeps the server's copy.
  if (repaired) {
    std::function<void(const std::string&)> conflict;
    {
      std::lock_guard guard(callbacksLock_);
      conflict = onSaveConflict_;
    }
    if (conflict) report([conflict, local] { conflict(local); });
    UploadResult refused;
    refused.outcome = fail(kRepairedName);
    refused.generation = generation;
    finishUpload(local, serverPath, refused, completion);
    return;
  }
  std::weak_ptr<RemoteConnection> weak = weak_from_this();
  auto work = [weak, local, serverPath, base, generation, completion] {
    auto self = weak.lock();
    if (!self) return;
    auto result = std::make_shared<UploadResult>(self->upload(local, serverPath, base));
    result->generation = generation;
    result->check = base;
    self->mirrorQueue_->post([weak, local, serverPath, result, completion] {
      if (auto back = weak.lock()) back->finishUpload(local, serverPath, *result, completion);
    });
  };
  if (!startDetached(work)) {
    UploadResult failed;
    failed.outcome = fail("The connection went away.");
    failed.generation = generation;
    finishUpload(local, serverPath, failed, completion);
  }
}

RemoteConnection::UploadResult RemoteConnection::upload(const std::string& local, const std::string& serverPath,
                                                        std::optional<std::int64_t> base) {
  UploadResult out;
  // Only a path the app could have written is saved to: one that climbs came from elsewhere.
  if (!serverPath.starts_with("/") || RemotePathMap::climbs(serverPath)) {
    out.outcome = fail("Not a file on this server.");
    return out;
  }
  UniqueFd fd(::open(local.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat first;
  if (!fd || ::fstat(fd.get(), &first) != 0 || !S_ISREG(first.st_mode)) {
    out.outcome = fail("Couldn't read the file here.");
    return out;
  }
  if (!state().isReady()) {
    out.outcome = fail("Waiting for the connection.");
    return out;
  }
  // An empty mirror file is a placeholder, sent only when the editor said it emptied the file.
  if (first.st_size == 0 && base) {
    std::int64_t knownSize = -1;
    {
      std::lock_guard guard(lock_);
      auto known = records_.find(serverPath);
      if (known != records_.end()) knownSize = known->second.size;
    }
    if (knownSize >= 1) {
      std::lock_guard guard(mirror_->emptiedLock);
      if (mirror_->emptiedByEditor.erase(serverPath) == 0) {
        out.skipped = true;
        return out;
      }
    }
  }
  auto bin = binDirectory();
  // Without a known server time a file already there may hold a colleague's
  // edit: that is the person's to settle. The file is made only while
  // nothing is there, in the one step that makes it.
  const bool createOnly = base && *base < 0;
  if (createOnly) base = 0;
  out.sent = first;
  for (int attempt = 1;; ++attempt) {
    const std::int64_t size = first.st_size;
    const std::int64_t check = base.value_or(0);
    const std::string script = bin ? MirrorScripts::write(*bin, serverPath, size, check, createOnly)
                                   : MirrorScripts::shellWrite(serverPath, size, check, createOnly);
    // The bytes are read from the file as they go: the last one only while
    // the file is still what was announced.
    RemoteInputFile input;
    input.fd = fd.get();
    input.size = size;
    input.unchanged = [&fd, &first] {
      struct stat now;
      return ::fstat(fd.get(), &now) == 0 && sameFile(now, first);
    };
    // What is sent, for the base the server then has, digested as it goes:
    // the last byte goes only while the file is still the one announced.
    input.digest = true;
    std::optional<RemoteProcessOutcome> outcome;
    if (mayRun()) outcome = execute(script, std::nullopt, input, options_.timings.saveTimeout, std::nullopt);
    if (!outcome) {
      out.outcome = fail("The connection went away.");
      return out;
    }
    const RemoteResult& result = outcome->result;
    if (outcome->inputDigest) out.digest = *outcome->inputDigest;
    if (outcome->inputCut && result.status != 0 && result.status != 9) {
      // Written to while it was sent: nothing changed on the server; send it as it is now.
      if (attempt < 3 && ::fstat(fd.get(), &first) == 0) {
        out.sent = first;
        continue;
      }
      out.outcome = fail("Couldn't read the file here.");
      return out;
    }
    if (result.status == 9) {
      out.outcome = fail(kChanged);
    } else if (result.status == 0) {
      const std::string text = result.text();
      std::size_t space = text.find(' ');
      if (space != std::string::npos && text.find(' ', space + 1) == std::string::npos) {
        auto time = decimal(text.substr(0, space));
        auto written = decimal(std::string(trimmedOfWhiteSpace(text.substr(space + 1))));
        // A line of another size tells of some other file than the one sent.
        if (time && written && *written == size) {
          out.time = *time;
          out.size = *written;
        }
      }
      // Without its line the save is not known to be there: the server's
      // own record of the file stands in for it, when it shows a file of the
      // size sent. Else the next save would go with the old time and meet
      // its own write as a change.
      if (!out.time) {
        auto fresh = bin ? askRecord(*bin, serverPath) : std::nullopt;
        if (fresh && fresh->kind == RemoteRecord::Kind::file && fresh->size == size) {
          out.time = fresh->modified;
          out.size = fresh->size;
        } else {
          out.outcome = fail("The server didn't confirm the save.");
        }
      }
    } else if (result.status == 255 || result.status == 124) {
      out.outcome = fail("The connection went away.");
    } else {
      const std::string errors = std::string(trimmedOfWhiteSpace(result.errorText()));
      out.outcome = fail(errors.empty() ? "The server wouldn't take it." : errors);
    }
    return out;
  }
}

void RemoteConnection::finishUpload(const std::string& local, const std::string& serverPath,
                                    const UploadResult& result, RemoteCompletion completion) {
  using Kind = PendingSavesRecord::Change::Kind;
  mirror_->uploading.erase(serverPath);
  bool again = mirror_->savedAgain.erase(serverPath) > 0;
  const bool rebased = mirror_->rebased.erase(serverPath) > 0;
  bool conflict = !result.outcome && result.outcome.error().description == kChanged;
  // Saved again since it was read, here or by another app sharing the mirror:
  // what the server has is not the mirror's copy.
  if (result.outcome && result.sent) {
    struct stat now;
    if (::stat(local.c_str(), &now) != 0 || !sameFile(now, *result.sent)) again = true;
  }
  std::vector<PendingSavesRecord::Change> changes;
  if (result.outcome && result.time) {
    if (*result.time >= 1 && !again) MirrorFiles::setModified(local, *result.time);
    {
      std::lock_guard guard(lock_);
      records_[serverPath] =
          RemoteRecord{RemoteRecord::Kind::file, *result.time, result.size.value_or(-1), serverPath};
    }
    // The server has these bytes now: the mirror's base, whatever the file holds by now.
    if (result.sent && !result.digest.empty()) {
      changes.push_back({Kind::base, serverPath, 0, 0, placedBase(local, *result.sent, *result.time, result.digest)});
    }
  }
  // A save made during the upload goes next, checked against the server's
  // file as this upload left it; after a conflict it waits for the person.
  if (again && !conflict) {
    if (result.outcome && result.time && *result.time >= 1) {
      changes.push_back({Kind::rebase, serverPath, *result.time, 0, {}});
    }
    if (!changes.empty()) changeSaves(changes);
    startUpload(local, serverPath, false, completion);
    return;
  }
  Outcome outcome = result.outcome;
  if (result.outcome) {
    // Only the save this upload began with: one made since stays pending.
    changes.push_back({Kind::delivered, serverPath, 0, result.generation, {}});
    changeSaves(changes);
  } else if (conflict) {
    outcome = {};
    refreshSaves();
    struct stat now {};
    const bool present = ::lstat(local.c_str(), &now) == 0;
    std::optional<PendingSavesRecord::Base> base;
    {
      std::lock_guard guard(lock_);
      auto known = record_.bases.find(serverPath);
      if (known != record_.bases.end()) base = known->second;
    }
    if (present && copyOf(base ? &*base : nullptr, local, now) == Copy::clean) {
      // The record shows the server took this very content meanwhile (from
      // another app sharing the mirror): nothing of it is left to send.
      changeSaves({{Kind::delivered, serverPath, 0, result.generation, {}}});
    } else if (!rebased && base && result.check && base->time != *result.check) {
      // The server's file is one the mirror placed since this save began
      // (another app's upload of this mirror file, or a fetch): the save
      // goes once more, checked against that.
      changeSaves({{Kind::rebase, serverPath, base->time, 0, {}}});
      mirror_->rebased.insert(serverPath);
      startUpload(local, serverPath, false, completion);
      return;
    } else {
      // The person's to settle; the save stays, also when the record lost it.
      if (result.check && !isSavingPath(serverPath)) {
        changeSaves({{Kind::unsettled, serverPath, *result.check, result.generation, {}}});
      }
      std::function<void(const std::string&)> callback;
      {
        std::lock_guard guard(callbacksLock_);
        callback = onSaveConflict_;
      }
      if (callback) report([callback, local] { callback(local); });
    }
  }
  std::size_t count;
  {
    std::lock_guard guard(lock_);
    count = record_.saves.size();
  }
  std::function<void(std::int64_t)> counted;
  {
    std::lock_guard guard(callbacksLock_);
    counted = onPendingSaves_;
  }
  if (counted) report([counted, count] { counted(static_cast<std::int64_t>(count)); });
  report([completion, outcome] { complete(completion, outcome); });
}

void RemoteConnection::didSaveEmpty(const std::string& local) {
  auto serverPath = map_.remote(local);
  if (!serverPath) return;
  std::lock_guard guard(mirror_->emptiedLock);
  mirror_->emptiedByEditor.insert(*serverPath);
}

void RemoteConnection::keepMine(const std::string& local) {
  auto serverPath = map_.remote(local);
  if (!serverPath) return;
  mirrorQueue_->post([weak = weak_from_this(), local, serverPath = *serverPath] {
    if (auto self = weak.lock()) self->startUpload(local, serverPath, true, {});
  });
}

void RemoteConnection::keepTheirs(const std::string& local) {
  auto serverPath = map_.remote(local);
  if (!serverPath) return;
  mirrorQueue_->post([weak = weak_from_this(), local, serverPath = *serverPath] {
    auto self = weak.lock();
    if (!self) return;
    self->removePendingSave(serverPath);
    // The server's copy takes the place of the person's, as they chose.
    self->mirror_->takeTheirs.insert(serverPath);
    self->startFetch(local, {});
  });
}

bool RemoteConnection::isSaving(const std::string& local) const {
  auto serverPath = map_.remote(local);
  return serverPath && isSavingPath(*serverPath);
}

bool RemoteConnection::isSavingPath(const std::string& serverPath) const {
  std::lock_guard guard(lock_);
  return record_.saves.count(serverPath) > 0;
}

bool RemoteConnection::hasPendingSaves() const {
  // The record on disk with its journal, as every app sharing the mirror left them.
  auto table = PendingSavesRecord::read(PendingSavesRecord::placeOf(map_), false);
  return !table || !table->saves.empty() || table->unchecked.count("/") > 0;
}

void RemoteConnection::removePendingSave(const std::string& serverPath) {
  changeSaves({{PendingSavesRecord::Change::Kind::drop, serverPath, 0, 0, {}}});
}

namespace {

// What identifies one version of a file: device, inode, size and change time.
std::string signatureOf(const std::string& path) {
  struct stat status;
  if (::stat(path.c_str(), &status) != 0) return errno == ENOENT ? "none" : "";
  return std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino) + ":" + std::to_string(status.st_size) +
         ":" + std::to_string(status.st_ctim.tv_sec) + "." + std::to_string(status.st_ctim.tv_nsec);
}

// The record and its journal as they are now.
std::string recordSignature(const PendingSavesRecord::Place& place) {
  const std::string record = signatureOf(place.file), journal = signatureOf(place.journal);
  if (record.empty() || journal.empty()) return "";
  return record + "|" + journal;
}

std::chrono::milliseconds millisecondsOf(double seconds) {
  return std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000));
}

}  // namespace

bool RemoteConnection::changeSaves(std::vector<PendingSavesRecord::Change> changes) {
  std::lock_guard writing(mirror_->savesFileLock);
  return changeSavesHeld(std::move(changes));
}

bool RemoteConnection::changeSavesHeld(std::vector<PendingSavesRecord::Change> changes) {
  auto& unwritten = mirror_->unwritten;
  // Those not yet on disk go first, in the order they were made.
  unwritten.insert(unwritten.end(), changes.begin(), changes.end());
  const auto place = PendingSavesRecord::placeOf(map_);
  auto result = PendingSavesRecord::change(place, unwritten, millisecondsOf(options_.timings.recordLockWait));
  if (result) {
    unwritten.clear();
    mirror_->recordSeen = recordSignature(place);
    std::lock_guard guard(lock_);
    record_ = std::move(*result);
    savesUnknown_ = false;
    return true;
  }
  // Refused: nothing is written blind. The changes wait in the journal for
  // the next holder of the lock; the view is the record read with it.
  if (PendingSavesRecord::keep(place, unwritten, millisecondsOf(options_.timings.recordLockWait))) unwritten.clear();
  auto read = PendingSavesRecord::read(place);
  std::lock_guard guard(lock_);
  if (read) {
    record_ = std::move(*read);
    for (const auto& each : unwritten) PendingSavesFile::apply(record_, each);
    mirror_->recordSeen = unwritten.empty() ? recordSignature(place) : "";
    savesUnknown_ = false;
  } else {
    // Not even readable: this connection's view takes the change, and keeps
    // every mirror file with content while the record is not known.
    for (const auto& each : changes) PendingSavesFile::apply(record_, each);
    mirror_->recordSeen.clear();
    savesUnknown_ = true;
  }
  return false;
}

void RemoteConnection::withRecord(
    const std::function<std::vector<PendingSavesRecord::Change>(const PendingSavesRecord::Table&)>& act) {
  std::lock_guard writing(mirror_->savesFileLock);
  bool acted = false;
  std::vector<PendingSavesRecord::Change> made;
  auto once = [&](const PendingSavesRecord::Table& table) {
    acted = true;
    made = act(table);
    return made;
  };
  const auto place = PendingSavesRecord::placeOf(map_);
  auto result =
      PendingSavesRecord::change(place, mirror_->unwritten, millisecondsOf(options_.timings.recordLockWait), once);
  if (result) {
    mirror_->unwritten.clear();
    mirror_->recordSeen = recordSignature(place);
    std::lock_guard guard(lock_);
    record_ = std::move(*result);
    savesUnknown_ = false;
    return;
  }
  if (!acted) {
    PendingSavesRecord::Table view;
    {
      std::lock_guard guard(lock_);
      view = record_;
    }
    made = act(view);
  }
  changeSavesHeld(std::move(made));
}

void RemoteConnection::noteChange(PendingSavesRecord::Change change) {
  using Kind = PendingSavesRecord::Change::Kind;
  std::lock_guard writing(mirror_->savesFileLock);
  {
    std::lock_guard guard(lock_);
    // One that changes nothing is not written: a record that cannot be had
    // for long would see its journal grow by it at every listing.
    auto base = record_.bases.find(change.path);
    if ((change.kind == Kind::noBase && base == record_.bases.end()) ||
        (change.kind == Kind::base && base != record_.bases.end() && base->second == change.base) ||
        (change.kind == Kind::checked && !record_.unchecked.count(change.path))) {
      return;
    }
    PendingSavesFile::apply(record_, change);
  }
  mirror_->unwritten.push_back(std::move(change));
}

void RemoteConnection::flushSavesForQuit() {
  std::lock_guard writing(mirror_->savesFileLock);
  auto& unwritten = mirror_->unwritten;
  if (unwritten.empty()) return;
  const auto place = PendingSavesRecord::placeOf(map_);
  if (PendingSavesRecord::change(place, unwritten, millisecondsOf(options_.timings.recordQuitWait)) ||
      PendingSavesRecord::keep(place, unwritten, millisecondsOf(options_.timings.recordLockWait))) {
    unwritten.clear();
    return;
  }
  // Whoever reads the record next must not trust it alone.
  PendingSavesRecord::markUnknown(place);
}

void RemoteConnection::refreshSaves() {
  {
    std::lock_guard writing(mirror_->savesFileLock);
    const bool owed = !mirror_->unwritten.empty() || savesUnknown();
    if (!owed && !mirror_->recordSeen.empty() &&
        recordSignature(PendingSavesRecord::placeOf(map_)) == mirror_->recordSeen) {
      return;
    }
  }
  changeSaves({});
}

void RemoteConnection::retryPendingSaves() {
  mirrorQueue_->post([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    // Every save the record holds, also those another app kept.
    self->refreshSaves();
    std::vector<std::string> paths;
    {
      std::lock_guard guard(self->lock_);
      for (const auto& [path, base] : self->record_.saves) paths.push_back(path);
    }
    for (const auto& path : paths) {
      if (self->mirror_->uploading.count(path)) continue;
      self->startUpload(self->map_.local(path), path, false, {});
    }
  });
}

void RemoteConnection::setOnSaveConflict(std::function<void(const std::string&)> callback) {
  std::lock_guard guard(callbacksLock_);
  onSaveConflict_ = std::move(callback);
}

void RemoteConnection::setOnPendingSaves(std::function<void(std::int64_t)> callback) {
  std::lock_guard guard(callbacksLock_);
  onPendingSaves_ = std::move(callback);
}

// --- File operations on the server

tl::expected<void, RemoteFailure> RemoteConnection::perform(const std::string& script,
                                                            const std::vector<std::string>& affecting) {
  auto result = run(script, std::nullopt, options_.timings.performTimeout);
  if (!result) return fail("Not connected to " + host() + ".");
  if (result->status != 0) {
    const std::string errors = std::string(trimmedOfWhiteSpace(result->errorText()));
    return fail(errors.empty() ? "The server said no." : errors);
  }
  refresh(affecting);
  return {};
}

void RemoteConnection::refresh(const std::vector<std::string>& serverPaths) {
  if (!binDirectory()) {
    rescan();
    return;
  }
  struct Waiting {
    std::mutex lock;
    std::condition_variable done;
    bool finished = false;
  };
  auto waiting = std::make_shared<Waiting>();
  mirrorQueue_->post([weak = weak_from_this(), serverPaths, waiting] {
    if (auto self = weak.lock()) {
      for (const auto& path : serverPaths) self->refreshOne(path);
    }
    std::lock_guard guard(waiting->lock);
    waiting->finished = true;
    waiting->done.notify_all();
  });
  if (mirrorQueue_->onQueue()) return;
  std::unique_lock lock(waiting->lock);
  waiting->done.wait_for(lock, std::chrono::duration<double>(options_.timings.refreshTimeout),
                         [&] { return waiting->finished; });
}

void RemoteConnection::refreshOne(const std::string& serverPath) {
  auto bin = binDirectory();
  if (!bin) return;
  Listing listing =
      listRoot(MirrorScripts::scan(*bin, serverPath, excludes(), 0, listingBytes()), options_.timings.refreshTimeout);
  if (listing.cut) tellCut(serverPath);
  if (!listing.ran) return;
  if (!listing.records.empty() && listing.records.front().kind != RemoteRecord::Kind::gone) {
    applyListing(serverPath, listing.records, listing.complete);
  } else {
    applyEvent(RemoteRecord{RemoteRecord::Kind::gone, 0, 0, serverPath}, {});
  }
}

}  // namespace vesk
