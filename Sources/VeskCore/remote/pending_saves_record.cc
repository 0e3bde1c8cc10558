#include "VeskCore/remote/pending_saves_record.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <thread>

#include "VeskCore/core/durable_file.h"
#include "VeskCore/core/lock_file.h"
#include "VeskCore/core/secure_random.h"
#include "VeskCore/core/small_file.h"
#include "VeskCore/core/unique_fd.h"
#include "VeskCore/core/uuid.h"
#include "VeskCore/remote/mirror_files.h"
#include "VeskCore/remote/pending_saves_file.h"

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

// A second name for a damaged file, so that it stays whole while a new
// record replaces it: once the new one is in place, or never. Anything but a
// file is moved aside instead.
bool keepDamaged(const std::string& path) {
  struct stat status;
  if (::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
    for (int n = 1; n <= 100; ++n) {
      const std::string kept = path + (n == 1 ? std::string(".damaged") : ".damaged-" + std::to_string(n));
      if (::link(path.c_str(), kept.c_str()) == 0) return true;
      if (errno != EEXIST) break;
    }
  }
  return setAsideDamaged(path).has_value();
}

bool isEmpty(const Table& table) { return table.saves.empty() && table.unchecked.empty() && table.bases.empty(); }

bool write(const Place& place, const Table& table, const std::optional<PendingSavesFile::JournalMark>& mark) {
  if (isEmpty(table) && !mark) return ::unlink(place.file.c_str()) == 0 || errno == ENOENT;
  auto contents = table;
  contents.journal = mark;
  auto text = PendingSavesFile::encode(contents);
  if (!text) return false;
  return DurableFile::write(*text, place.file, 0600).has_value();
}

// The journal as read, and the descriptor it was read through.
struct JournalRead {
  UniqueFd fd;
  PendingSavesFile::Journal journal;
  bool present = false;
  bool unreadable = false;
  bool foreign = false;  // a link, a folder or a device at its place: nothing the app wrote
};

JournalRead readJournal(const std::string& path, int lockKind, std::chrono::milliseconds wait) {
  JournalRead read;
  read.fd = UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!read.fd) {
    struct stat there;
    read.foreign = errno == ELOOP && ::lstat(path.c_str(), &there) == 0 && S_ISLNK(there.st_mode);
    read.unreadable = errno != ENOENT && !read.foreign;
    return read;
  }
  struct stat status;
  if (::fstat(read.fd.get(), &status) != 0) {
    read.unreadable = true;
    return read;
  }
  if (!S_ISREG(status.st_mode)) {
    read.foreign = true;
    read.fd.reset();
    return read;
  }
  read.present = true;
  if (lockKind != 0) {
    // Writers hold it only while they add their lines.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (::flock(read.fd.get(), lockKind | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) break;  // storage without locks: read as it is
      if (std::chrono::steady_clock::now() >= deadline) {
        read.unreadable = true;
        return read;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  std::string text;
  char buffer[65536];
  while (text.size() <= kLimit) {
    ssize_t count = ::pread(read.fd.get(), buffer, sizeof buffer, static_cast<off_t>(text.size()));
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) {
      read.unreadable = true;
      return read;
    }
    if (count == 0) break;
    text.append(buffer, static_cast<std::size_t>(count));
  }
  const bool tooLong = text.size() > kLimit;
  if (tooLong) text.resize(kLimit);
  read.journal = PendingSavesFile::decodeJournal(text);
  if (tooLong) read.journal.whole = false;
  return read;
}

// Applies the journal's changes that the record has not taken in yet.
void takeIn(const PendingSavesFile::Journal& journal, const std::optional<PendingSavesFile::JournalMark>& mark,
            PendingSavesFile::Contents& contents) {
  const std::int64_t from = mark && mark->id == journal.id ? mark->merged : 0;
  for (const auto& [end, change] : journal.changes) {
    if (end > from) PendingSavesFile::apply(contents, change);
  }
}

std::string newJournalId() { return newUUID(); }

// Makes the journal with its first line, whole, unless one is there already.
bool makeJournal(const std::string& path) {
  const std::string made = path + ".new-" + newJournalId();
  {
    UniqueFd fd(::open(made.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return false;
    const std::string header = PendingSavesFile::journalHeader(newJournalId());
    if (::write(fd.get(), header.data(), header.size()) != static_cast<ssize_t>(header.size()) ||
        ::fsync(fd.get()) != 0) {
      ::unlink(made.c_str());
      return false;
    }
  }
  const bool linked = ::link(made.c_str(), path.c_str()) == 0 || errno == EEXIST;
  ::unlink(made.c_str());
  return linked;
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
  UniqueFd held = LockFile::taken(place.lock, wait);
  if (!held) return tl::unexpected(Refusal::locked);

  Found found = readRecord(place.file);
  if (found.kind == Found::Kind::unreadable) {
    // Edits made meanwhile go into no record: whoever reads it next must not trust it alone.
    markUnknown(place);
    return tl::unexpected(Refusal::unreadable);
  }
  // Appenders wait while the journal is taken in, and after it is gone they
  // start a new one. One that cannot be read may hold changes nobody knows:
  // it stays, and what it may speak for is unchecked.
  JournalRead journal = readJournal(place.journal, LOCK_EX, wait);
  // Something else in its place goes aside, so that changes can be kept again.
  if (journal.foreign) (void)setAsideDamaged(place.journal);
  if (journal.unreadable) {
    journal.present = false;
    journal.journal = PendingSavesFile::Journal{};
    journal.journal.whole = false;
  }
  struct stat marked;
  const bool wasUnknown = ::lstat(place.unknown.c_str(), &marked) == 0;
  PendingSavesFile::Loaded loaded;
  bool damaged = found.kind == Found::Kind::damaged;
  if (found.kind != Found::Kind::absent) {
    loaded = PendingSavesFile::decode(found.text);
    damaged = damaged || !loaded.whole;
  }
  const auto mark = loaded.journal;
  const Table onDisk = loaded;
  if (damaged) {
    // Never written over: it may hold saves nobody else knows of.
    if (!keepDamaged(place.file)) return tl::unexpected(Refusal::unwritable);
  }
  Table table = loaded;
  table.journal.reset();
  takeIn(journal.journal, mark, table);
  // A journal line that did not read is a change nobody knows.
  if (damaged || wasUnknown || !journal.journal.whole) markUnchecked(place.map, table);
  for (const auto& each : changes) PendingSavesFile::apply(table, each);
  if (whileHeld) {
    for (const auto& each : whileHeld(table)) PendingSavesFile::apply(table, each);
  }
  std::optional<PendingSavesFile::JournalMark> newMark = mark;
  if (journal.present) newMark = PendingSavesFile::JournalMark{journal.journal.id, journal.journal.size};
  Table written = table;
  written.journal = newMark;
  if ((damaged || wasUnknown || written != onDisk) && !write(place, table, newMark)) {
    return tl::unexpected(Refusal::unwritable);
  }
  if (journal.present) {
    // Taken in: it goes, only while it is the one read.
    struct stat now, readOne;
    if (::fstat(journal.fd.get(), &readOne) == 0 && ::lstat(place.journal.c_str(), &now) == 0 &&
        now.st_dev == readOne.st_dev && now.st_ino == readOne.st_ino) {
      ::unlink(place.journal.c_str());
    }
    // Its mark is of no use once it is gone.
    if (isEmpty(table)) ::unlink(place.file.c_str());
  }
  if (wasUnknown) ::unlink(place.unknown.c_str());
  return table;
}

bool keep(const Place& place, const std::vector<Change>& changes, std::chrono::milliseconds wait) {
  if (changes.empty()) return true;
  std::string lines = "\n";  // a line cut short before stays apart from these
  for (const auto& each : changes) {
    auto line = PendingSavesFile::journalLine(each);
    if (!line) return false;
    lines += *line;
  }
  MirrorFiles::privateFolder(std::filesystem::path(place.file).parent_path().string());
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (int attempt = 0; attempt < 8; ++attempt) {
    UniqueFd fd(::open(place.journal.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (!fd) {
      if (errno != ENOENT || !makeJournal(place.journal)) return false;
      continue;
    }
    struct stat opened;
    if (::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) return false;
    // Shared with other writers; a reader taking it in holds it alone.
    while (::flock(fd.get(), LOCK_SH | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) break;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Taken in and gone meanwhile: the lines go into the next one.
    struct stat now;
    if (::lstat(place.journal.c_str(), &now) != 0 || now.st_dev != opened.st_dev || now.st_ino != opened.st_ino) {
      continue;
    }
    if (::write(fd.get(), lines.data(), lines.size()) != static_cast<ssize_t>(lines.size())) return false;
    return ::fsync(fd.get()) == 0;
  }
  return false;
}

tl::expected<Table, Refusal> read(const Place& place, bool withMirror) {
  // The journal first: lines a holder takes in meanwhile are then in the record, and skipped by its mark.
  JournalRead journal = readJournal(place.journal, 0, std::chrono::milliseconds(0));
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

bool markUnknown(const Place& place) {
  UniqueFd mark(::open(place.unknown.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  return mark && ::fsync(mark.get()) == 0;
}

}  // namespace vesk::PendingSavesRecord
