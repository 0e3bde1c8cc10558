#include "VeskCore/remote/pending_saves_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "VeskCore/core/durable_file.h"
#include "VeskCore/core/lock_file.h"
#include "VeskCore/core/small_file.h"
#include "VeskCore/core/unique_fd.h"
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

bool write(const Place& place, const Table& table) {
  if (table.saves.empty() && table.unchecked.empty()) return ::unlink(place.file.c_str()) == 0 || errno == ENOENT;
  auto text = PendingSavesFile::encode(table.saves, table.repairedNames, table.unchecked);
  if (!text) return false;
  return DurableFile::write(*text, place.file, 0600).has_value();
}

}  // namespace

Place placeOf(const RemotePathMap& map) {
  // Beside the mirror folder, never in it.
  return Place{map.localRoot + ".pending-saves.json", map.localRoot + ".pending-saves.lock",
               map.localRoot + ".pending-saves.unknown", map};
}

tl::expected<Table, Refusal> change(const Place& place, const std::function<void(Table&)>& change,
                                    std::chrono::milliseconds wait) {
  // No record and nothing to write: nothing to lock, nothing made on disk.
  struct stat status;
  if (::lstat(place.file.c_str(), &status) != 0 && errno == ENOENT && ::lstat(place.unknown.c_str(), &status) != 0) {
    Table table;
    if (change) change(table);
    if (table == Table{}) return table;
  }
  MirrorFiles::privateFolder(std::filesystem::path(place.file).parent_path().string());
  UniqueFd held = LockFile::taken(place.lock, wait);
  if (!held) return tl::unexpected(Refusal::locked);

  Found found = readRecord(place.file);
  if (found.kind == Found::Kind::unreadable) {
    // Edits made meanwhile go into no record: whoever reads it next must not trust it alone.
    UniqueFd mark(::open(place.unknown.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (mark) ::fsync(mark.get());
    return tl::unexpected(Refusal::unreadable);
  }
  struct stat marked;
  const bool wasUnknown = ::lstat(place.unknown.c_str(), &marked) == 0;
  Table read;
  bool damaged = found.kind == Found::Kind::damaged;
  if (found.kind != Found::Kind::absent) {
    auto loaded = PendingSavesFile::decode(found.text);
    read.saves = std::move(loaded.saves);
    read.repairedNames = std::move(loaded.repairedNames);
    read.unchecked = std::move(loaded.unchecked);
    damaged = damaged || !loaded.whole;
  }
  if (damaged) {
    // Never written over: it may hold saves nobody else knows of.
    if (!keepDamaged(place.file)) return tl::unexpected(Refusal::unwritable);
  }
  if (damaged || wasUnknown) markUnchecked(place.map, read);
  Table table = read;
  if (change) change(table);
  // A save is no longer unchecked, and a repaired name only names a save.
  for (const auto& [path, base] : table.saves) table.unchecked.erase(path);
  for (auto it = table.repairedNames.begin(); it != table.repairedNames.end();) {
    it = table.saves.count(*it) ? std::next(it) : table.repairedNames.erase(it);
  }
  if ((damaged || wasUnknown || table != read) && !write(place, table)) return tl::unexpected(Refusal::unwritable);
  if (wasUnknown) ::unlink(place.unknown.c_str());
  return table;
}

}  // namespace vesk::PendingSavesRecord
