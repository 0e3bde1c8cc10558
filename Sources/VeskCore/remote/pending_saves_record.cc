#include "VeskCore/remote/pending_saves_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>

#include "VeskCore/core/guarded_file.h"
#include "VeskCore/core/secure_random.h"
#include "VeskCore/core/unique_fd.h"
#include "VeskCore/remote/mirror_files.h"
#include "VeskCore/remote/pending_saves_file.h"
#include "VeskCore/remote/pending_saves_journal.h"

namespace vesk::PendingSavesRecord {

namespace {

// What was found at the record's place.
struct Found {
  enum class Kind { absent, text, unreadable, damaged } kind = Kind::absent;
  std::string text;  // what could be read, also of a damaged file
};

Found readRecord(const std::string& path) {
  Found found;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) {
    found.kind = errno == ENOENT ? Found::Kind::absent : Found::Kind::unreadable;
    return found;
  }
  struct stat status;
  if (::fstat(fd.get(), &status) != 0) {
    found.kind = Found::Kind::unreadable;
    return found;
  }
  // A folder, a pipe or a device in its place is no record the app wrote.
  if (!S_ISREG(status.st_mode)) {
    found.kind = Found::Kind::damaged;
    return found;
  }
  char buffer[65536];
  while (found.text.size() <= kLimit) {
    ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) {
      found.kind = Found::Kind::unreadable;
      found.text.clear();
      return found;
    }
    if (count == 0) break;
    found.text.append(buffer, static_cast<std::size_t>(count));
  }
  found.kind = Found::Kind::text;
  if (found.text.size() > kLimit) {
    // What can be read of it still counts.
    found.text.resize(kLimit);
    found.kind = Found::Kind::damaged;
  }
  return found;
}

// Every mirror file with content that the table does not hold as a save: its
// edits, if any, are not known any more.
void markUnchecked(const RemotePathMap& map, Table& table) {
  std::error_code error;
  const auto options = std::filesystem::directory_options::skip_permission_denied;
  for (std::filesystem::recursive_directory_iterator it(map.localRoot, options, error), end; !error && it != end;
       it.increment(error)) {
    struct stat status;
    if (::lstat(it->path().c_str(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_size == 0) continue;
    auto serverPath = map.remote(it->path().string());
    if (!serverPath || table.saves.count(*serverPath)) continue;
    table.unchecked.try_emplace(*serverPath, MirrorFiles::modifiedOf(status));
  }
}

bool isEmpty(const Table& table) { return table.saves.empty() && table.unchecked.empty() && table.bases.empty(); }

// Applies the journal's changes that the record has not taken in yet.
void takeIn(const PendingSavesFile::Journal& journal, const std::optional<PendingSavesFile::JournalMark>& mark,
            PendingSavesFile::Contents& contents) {
  const std::int64_t from = mark && mark->id == journal.id ? mark->merged : 0;
  for (const auto& [end, change] : journal.changes) {
    if (end > from) PendingSavesFile::apply(contents, change);
  }
}

// The record as the guarded read found it; what is past the limit is read
// up to it, since what can be read of a damaged file still counts.
Found foundOf(const GuardedFile::Found& guarded, const std::string& path) {
  using State = GuardedFile::Found::State;
  Found found;
  switch (guarded.state) {
    case State::missing:
      found.kind = Found::Kind::absent;
      break;
    case State::read:
      found.kind = Found::Kind::text;
      found.text = guarded.bytes;
      break;
    case State::notAFile:
      found.kind = Found::Kind::damaged;
      break;
    case State::tooLarge:
      found = readRecord(path);
      if (found.kind == Found::Kind::text) found.kind = Found::Kind::damaged;
      break;
    case State::unreadable:
      found.kind = Found::Kind::unreadable;
      break;
  }
  return found;
}

// Leaves the mark that the record may lack changes, under the record's lock.
bool leaveMark(const GuardedFile::Lock& lock, const Place& place) {
  auto made = GuardedFile::writeNew(lock, place.unknown, "", 0600);
  return made || made.error().system.code == EEXIST;
}

GuardedFile::Options recordOptions() {
  GuardedFile::Options options;
  options.largest = kLimit;
  options.newFileMode = 0600;
  options.mode = 0600;
  return options;
}

}  // namespace

Place placeOf(const RemotePathMap& map) {
  // Beside the mirror folder, never in it.
  return Place{map.localRoot + ".pending-saves.json", map.localRoot + ".pending-saves.lock",
               map.localRoot + ".pending-saves.unknown", map.localRoot + ".pending-saves.journal", map};
}

tl::expected<Table, Refusal> change(const Place& place, const std::vector<Change>& changes,
                                    std::chrono::milliseconds wait,
                                    const std::function<std::vector<Change>(const Table&)>& whileHeld) {
  // No record and nothing to write: nothing to lock, nothing made on disk.
  struct stat status;
  if (!whileHeld && ::lstat(place.file.c_str(), &status) != 0 && errno == ENOENT &&
      ::lstat(place.unknown.c_str(), &status) != 0 && ::lstat(place.journal.c_str(), &status) != 0) {
    PendingSavesFile::Contents nothing;
    for (const auto& each : changes) PendingSavesFile::apply(nothing, each);
    if (isEmpty(nothing)) return Table{};
  }
  MirrorFiles::privateFolder(std::filesystem::path(place.file).parent_path().string());
  auto lock = GuardedFile::Lock::at(place.lock, wait);
  if (!lock) return tl::unexpected(Refusal::locked);

  // Appenders wait while the journal is taken in, and after it is gone they
  // start a new one. One that cannot be read may hold changes nobody knows:
  // it stays, and what it may speak for is unchecked.
  PendingSavesJournal::Read journal = PendingSavesJournal::read(place.journal, true, wait);
  // Something else in its place goes aside, so that changes can be kept again.
  if (journal.foreign) PendingSavesJournal::setAsideForeign(*lock, place.journal);
  if (journal.unreadable) {
    journal.present = false;
    journal.journal = PendingSavesFile::Journal{};
    journal.journal.whole = false;
  }
  struct stat marked;
  const bool wasUnknown = ::lstat(place.unknown.c_str(), &marked) == 0;

  Table table;
  bool unreadable = false, unwritable = false, markedNow = false;
  // Asked once; what it answered goes into every reading of the record.
  std::optional<std::vector<Change>> made;
  auto decide = [&](const GuardedFile::Found& guarded) -> GuardedFile::Decision {
    const Found found = foundOf(guarded, place.file);
    unreadable = found.kind == Found::Kind::unreadable;
    if (unreadable) return GuardedFile::Decision::keep();
    PendingSavesFile::Loaded loaded;
    bool damaged = found.kind == Found::Kind::damaged;
    if (found.kind != Found::Kind::absent) {
      loaded = PendingSavesFile::decode(found.text);
      damaged = damaged || !loaded.whole;
    }
    const auto mark = loaded.journal;
    const Table onDisk = loaded;
    table = loaded;
    table.journal.reset();
    takeIn(journal.journal, mark, table);
    // A journal line that did not read is a change nobody knows.
    if (damaged || wasUnknown || !journal.journal.whole) markUnchecked(place.map, table);
    for (const auto& each : changes) PendingSavesFile::apply(table, each);
    if (whileHeld) {
      if (!made) made = whileHeld(table);
      for (const auto& each : *made) PendingSavesFile::apply(table, each);
    }
    Table written = table;
    written.journal = journal.present ? PendingSavesFile::JournalMark{journal.journal.id, journal.journal.size} : mark;
    if (!damaged && !wasUnknown && written == onDisk) return GuardedFile::Decision::keep();
    // A damaged record is never written over (it may hold saves nobody else
    // knows of): it goes aside, and until its successor stands the mark
    // tells every reader not to trust the record alone.
    if (damaged && !wasUnknown && !markedNow) {
      markedNow = leaveMark(*lock, place);
      if (!markedNow) {
        unwritable = true;
        return GuardedFile::Decision::keep();
      }
    }
    if (isEmpty(table) && !written.journal) {
      if (damaged) return GuardedFile::Decision::movedAside();
      return found.kind == Found::Kind::absent ? GuardedFile::Decision::keep() : GuardedFile::Decision::remove();
    }
    auto text = PendingSavesFile::encode(written);
    if (!text) {
      unwritable = true;
      return GuardedFile::Decision::keep();
    }
    return damaged ? GuardedFile::Decision::replacedAfterSettingAside(std::move(*text))
                   : GuardedFile::Decision::write(std::move(*text));
  };
  auto changed = GuardedFile::change(*lock, place.file, recordOptions(), decide);
  if (unreadable) {
    // Edits made meanwhile go into no record: whoever reads it next must not trust it alone.
    (void)leaveMark(*lock, place);
    return tl::unexpected(Refusal::unreadable);
  }
  // Only the folder's flush failing leaves the new record in place for every reader.
  if (unwritable || (!changed && !changed.error().committed)) return tl::unexpected(Refusal::unwritable);
  if (journal.present) {
    // Taken in: it goes, only while it is the one read.
    struct stat now, readOne;
    if (::fstat(journal.fd.get(), &readOne) == 0 && ::lstat(place.journal.c_str(), &now) == 0 &&
        now.st_dev == readOne.st_dev && now.st_ino == readOne.st_ino) {
      (void)GuardedFile::remove(*lock, place.journal);
    }
    // Its mark is of no use once it is gone.
    if (isEmpty(table)) {
      (void)GuardedFile::change(*lock, place.file, recordOptions(), [](const GuardedFile::Found& found) {
        if (found.state != GuardedFile::Found::State::read) return GuardedFile::Decision::keep();
        const auto loaded = PendingSavesFile::decode(found.bytes);
        return loaded.whole && isEmpty(loaded) ? GuardedFile::Decision::remove() : GuardedFile::Decision::keep();
      });
    }
  }
  if (wasUnknown || markedNow) (void)GuardedFile::remove(*lock, place.unknown);
  return table;
}

tl::expected<Table, Refusal> read(const Place& place, bool withMirror) {
  // The journal first: lines a holder takes in meanwhile are then in the record, and skipped by its mark.
  PendingSavesJournal::Read journal = PendingSavesJournal::read(place.journal, false, std::chrono::milliseconds(0));
  if (journal.unreadable) return tl::unexpected(Refusal::unreadable);
  Found found = readRecord(place.file);
  if (found.kind == Found::Kind::unreadable) return tl::unexpected(Refusal::unreadable);
  PendingSavesFile::Loaded loaded;
  if (found.kind != Found::Kind::absent) loaded = PendingSavesFile::decode(found.text);
  const bool damaged = found.kind == Found::Kind::damaged || !loaded.whole || !journal.journal.whole;
  const auto mark = loaded.journal;
  Table table = loaded;
  table.journal.reset();
  takeIn(journal.journal, mark, table);
  struct stat marked;
  if (damaged || ::lstat(place.unknown.c_str(), &marked) == 0) {
    if (withMirror) {
      markUnchecked(place.map, table);
    } else {
      table.unchecked.try_emplace("/", 0);
    }
  }
  return table;
}

std::uint64_t newGeneration() {
  std::uint64_t value = 0;
  if (auto bytes = secureRandomBytes(8)) {
    for (unsigned char byte : *bytes) value = (value << 8) | byte;
  } else {
    // No random source: the clock and a count still differ from save to save here.
    static std::atomic<std::uint64_t> count{0};
    value = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^ (++count << 40);
  }
  value &= (std::uint64_t(1) << 62) - 1;  // a positive JSON integer
  return value == 0 ? 1 : value;
}

}  // namespace vesk::PendingSavesRecord
