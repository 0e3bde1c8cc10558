#include "VeskCore/remote/pending_saves_journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include "VeskCore/core/small_file.h"
#include "VeskCore/core/uuid.h"
#include "VeskCore/remote/mirror_files.h"
#include "VeskCore/remote/pending_saves_record.h"

namespace vesk {

namespace PendingSavesJournal {

Read read(const std::string& path, bool alone, std::chrono::milliseconds wait) {
  Read read;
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
  if (alone) {
    // Writers hold it only while they add their lines.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (::flock(read.fd.get(), LOCK_EX | LOCK_NB) != 0) {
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
  while (text.size() <= PendingSavesRecord::kLimit) {
    ssize_t count = ::pread(read.fd.get(), buffer, sizeof buffer, static_cast<off_t>(text.size()));
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) {
      read.unreadable = true;
      return read;
    }
    if (count == 0) break;
    text.append(buffer, static_cast<std::size_t>(count));
  }
  const bool tooLong = text.size() > PendingSavesRecord::kLimit;
  if (tooLong) text.resize(PendingSavesRecord::kLimit);
  read.journal = PendingSavesFile::decodeJournal(text);
  if (tooLong) read.journal.whole = false;
  return read;
}

void setAsideForeign(const std::string& path) { (void)setAsideDamaged(path); }

namespace {

// Makes the journal with its first line, whole, unless one is there already.
bool makeJournal(const std::string& path) {
  const std::string made = path + ".new-" + newUUID();
  {
    UniqueFd fd(::open(made.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return false;
    const std::string header = PendingSavesFile::journalHeader(newUUID());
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

}  // namespace PendingSavesJournal

namespace PendingSavesRecord {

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
      if (errno != ENOENT || !PendingSavesJournal::makeJournal(place.journal)) return false;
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

bool markUnknown(const Place& place) {
  UniqueFd mark(::open(place.unknown.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  return mark && ::fsync(mark.get()) == 0;
}

}  // namespace PendingSavesRecord

}  // namespace vesk
