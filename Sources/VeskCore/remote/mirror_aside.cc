/*
 * Keeps crash-proof holding places for files taken out of a mirror. A place is a folder with a
 * note file, and an exclusive flock on that note, held through the open descriptor in note_, marks
 * it as in use. The kernel drops the lock when the taker's process ends, so leftBehind can tell
 * abandoned places from live ones by trying the lock. Both make and leftBehind return places that
 * own their lock, and the destructor removes a place only once its entry is gone.
 */
#include "VeskCore/remote/mirror_aside.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <string_view>
#include <utility>

#include "VeskCore/core/uuid.h"
#include "VeskCore/remote/mirror_files.h"

namespace vesk {

namespace {

constexpr std::string_view kNoteHead = "vesk-aside\n";
constexpr const char* kNoteName = "where";
// A note is a head, a line and a server path: far below this.
constexpr std::size_t kNoteLimit = 64 << 10;

// The path comes last and unescaped: a 5-byte download for /srv/a gives the head, then "5
// <digest>", then "/srv/a". Without a download the middle line is "-". readNote must be changed
// together with this.
std::string noteText(const std::string& serverPath, const std::optional<AsideDownload>& download) {
  std::string text(kNoteHead);
  if (download) {
    text += std::to_string(download->size) + " " + download->digest;
  } else {
    text += "-";
  }
  text += "\n" + serverPath;
  return text;
}

// The note's server path and download, or nothing when it does not read.
std::optional<std::pair<std::string, std::optional<AsideDownload>>> readNote(std::string_view text) {
  if (!text.starts_with(kNoteHead)) return std::nullopt;
  text.remove_prefix(kNoteHead.size());
  const std::size_t end = text.find('\n');
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view line = text.substr(0, end);
  // Everything after the second newline is the path, so a server path that itself holds newlines
  // reads back whole.
  std::string serverPath(text.substr(end + 1));
  if (!serverPath.starts_with("/")) return std::nullopt;
  if (line == "-") return std::make_pair(std::move(serverPath), std::optional<AsideDownload>());
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  AsideDownload download;
  auto [stop, error] = std::from_chars(line.data(), line.data() + space, download.size);
  // The number must fill all the text before the space: "12x" stops at the x and is refused, as
  // are an empty number, an overflowing one and a negative one.
  if (error != std::errc() || stop != line.data() + space || download.size < 0) return std::nullopt;
  download.digest = std::string(line.substr(space + 1));
  if (!MirrorFiles::isDigest(download.digest)) return std::nullopt;
  return std::make_pair(std::move(serverPath), std::optional<AsideDownload>(std::move(download)));
}

// Reads the whole note from its descriptor, bounded.
std::optional<std::string> readBounded(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) return text;
    // Checked before appending, so the text never grows past the limit; a longer note counts as
    // unreadable, and leftBehind then leaves its place alone.
    if (text.size() + static_cast<std::size_t>(got) > kNoteLimit) return std::nullopt;
    text.append(buffer, static_cast<std::size_t>(got));
  }
}

}  // namespace

std::optional<AsidePlace> AsidePlace::make(const std::string& downloads, const std::string& serverPath,
                                           const std::optional<AsideDownload>& download) {
  if (!MirrorFiles::privateFolder(downloads)) return std::nullopt;
  // Made whole under a name no start looks at, then named in one step: a
  // place found by its name always has its note, locked by its taker.
  const std::string making = downloads + "/making-" + newUUID();
  if (::mkdir(making.c_str(), 0700) != 0) return std::nullopt;
  const std::string note = making + "/" + kNoteName;
  UniqueFd fd(::open(note.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  const std::string folder = downloads + "/aside-" + newUUID();
  // The order matters: lock, write, then rename. The flock belongs to the open file, not to its
  // path, so it outlasts the rename, and leftBehind can't take the place in between.
  // RENAME_NOREPLACE makes the rename fail rather than replace a folder of that name.
  if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 || !writeAll(fd.get(), noteText(serverPath, download)) ||
      ::renameat2(AT_FDCWD, making.c_str(), AT_FDCWD, folder.c_str(), RENAME_NOREPLACE) != 0) {
    ::unlink(note.c_str());
    ::rmdir(making.c_str());
    return std::nullopt;
  }
  AsidePlace place;
  place.folder_ = folder;
  place.serverPath_ = serverPath;
  place.download_ = download;
  place.note_ = std::move(fd);
  return place;
}

// The caller owns what is returned: when a place in the vector is destroyed, its folder is removed
// if the entry is already gone, else only its lock is released.
std::vector<AsidePlace> AsidePlace::leftBehind(const std::string& downloads) {
  std::vector<AsidePlace> found;
  DIR* listing = ::opendir(downloads.c_str());
  if (!listing) return found;
  while (dirent* item = ::readdir(listing)) {
    const std::string name = item->d_name;
    if (!name.starts_with("aside-")) continue;
    const std::string folder = downloads + "/" + name;
    UniqueFd directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!directory) continue;
    // Opened relative to the folder's descriptor, so a folder swapped meanwhile can't lead
    // elsewhere, and with O_NONBLOCK so that a FIFO of this name doesn't hang the scan. A taker
    // may unlink its note between this open and the flock, which is why the inode is compared
    // again once the lock is held.
    UniqueFd note(::openat(directory.get(), kNoteName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat opened, now;
    // Held by a running taker: its take-out is its own.
    if (!note || ::fstat(note.get(), &opened) != 0 || !S_ISREG(opened.st_mode) ||
        ::flock(note.get(), LOCK_EX | LOCK_NB) != 0) {
      continue;
    }
    // Only while the place still holds the note found unheld.
    if (::fstatat(directory.get(), kNoteName, &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_dev != opened.st_dev ||
        now.st_ino != opened.st_ino) {
      continue;
    }
    auto text = readBounded(note.get());
    auto read = text ? readNote(*text) : std::nullopt;
    // A note that does not read names no place to put anything: all stays.
    if (!read) continue;
    AsidePlace place;
    place.folder_ = folder;
    place.serverPath_ = std::move(read->first);
    place.download_ = std::move(read->second);
    place.note_ = std::move(note);
    found.push_back(std::move(place));
  }
  ::closedir(listing);
  return found;
}

// An empty folder_ is what tells the destructor there is nothing to clean up, so it is emptied
// explicitly; a plain string move promises no particular value.
AsidePlace::AsidePlace(AsidePlace&& other) noexcept
    : folder_(std::exchange(other.folder_, {})),
      serverPath_(std::move(other.serverPath_)),
      download_(std::move(other.download_)),
      note_(std::move(other.note_)) {}

AsidePlace& AsidePlace::operator=(AsidePlace&& other) noexcept {
  if (this != &other) {
    // Takes over the place held so far; its destructor runs at the end of this block and cleans up
    // that place as usual.
    AsidePlace gone(std::move(*this));
    folder_ = std::exchange(other.folder_, {});
    serverPath_ = std::move(other.serverPath_);
    download_ = std::move(other.download_);
    note_ = std::move(other.note_);
  }
  return *this;
}

AsidePlace::~AsidePlace() {
  if (folder_.empty()) return;
  struct stat status;
  const std::string taken = entry();
  // Only ENOENT proves the entry gone. Any other lstat error keeps the place, since removing the
  // note would lose where the entry belongs.
  if (::lstat(taken.c_str(), &status) == 0 || errno != ENOENT) return;
  // The note goes while still locked, so that no start reads a place half gone.
  const std::string note = folder_ + "/" + kNoteName;
  ::unlink(note.c_str());
  ::rmdir(folder_.c_str());
}

// Cheap checks come first: with a 5-byte download noted, a 0-byte file passes, a 6-byte file fails
// unread, and only a 5-byte file is digested.
bool AsidePlace::holdsOnlyOurs(const std::string& path) const {
  struct stat status;
  if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
  if (status.st_size == 0) return true;
  if (!download_ || status.st_size != download_->size) return false;
  // The path may name another file by now, so the opened file must have the inode and device lstat
  // saw before its bytes count.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
  struct stat opened;
  return fd && ::fstat(fd.get(), &opened) == 0 && opened.st_ino == status.st_ino && opened.st_dev == status.st_dev &&
         opened.st_size == download_->size &&
         MirrorFiles::holds(fd.get(), download_->digest);
}

}  // namespace vesk
