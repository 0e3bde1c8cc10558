#include "VeskCore/remote/mirror_spare.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <memory>
#include <utility>

#include "VeskCore/core/uuid.h"
#include "VeskCore/remote/detached_thread.h"

namespace vesk {

namespace {

constexpr std::string_view kPrefix = "spare-";

bool sameInode(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether no other open description of the file exists, in any process: a
// write lease is granted only then. Given up at once; should an open come
// meanwhile, its break is told by a signal that is ignored unless handled,
// never by SIGIO, which ends the process.
bool onlyOpenHere(int fd) {
  if (::fcntl(fd, F_SETSIG, SIGURG) != 0 || ::fcntl(fd, F_SETLEASE, F_WRLCK) != 0) return false;
  (void)::fcntl(fd, F_SETLEASE, F_UNLCK);
  return true;
}

// Gives a large file's storage back off the calling thread: freeing its
// blocks can take a discard request for each on some disks.
void closeAside(UniqueFd fd) {
  if (!fd) return;
  auto held = std::make_shared<UniqueFd>(std::move(fd));
  if (!startDetached([held] { held->reset(); })) held->reset();
}

}  // namespace

bool MirrorSpare::isSpareName(std::string_view name) {
  return name.starts_with(kPrefix) && isUUIDText(name.substr(kPrefix.size()));
}

std::optional<MirrorSpare> MirrorSpare::keep(const std::string& path, const std::string& downloads) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat status;
  if (!fd || ::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_nlink != 1 ||
      status.st_uid != ::geteuid() || status.st_size < kSmallest) {
    return std::nullopt;
  }
  // Nothing of the person's rides along into the next copy, and no reader
  // of the copy replaced sees its bytes change under it.
  if (::flistxattr(fd.get(), nullptr, 0) != 0 || !onlyOpenHere(fd.get())) return std::nullopt;
  // Locked before it has a spare's name: a sweep never takes a kept one.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 || ::fchmod(fd.get(), 0600) != 0) return std::nullopt;
  MirrorSpare spare;
  spare.path_ = downloads + "/" + std::string(kPrefix) + newUUID();
  if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, spare.path_.c_str(), RENAME_NOREPLACE) != 0) {
    return std::nullopt;
  }
  spare.fd_ = std::move(fd);
  spare.size_ = status.st_size;
  return spare;
}

MirrorSpare::MirrorSpare(MirrorSpare&& other) noexcept
    : path_(std::exchange(other.path_, {})), fd_(std::move(other.fd_)), size_(other.size_) {}

MirrorSpare& MirrorSpare::operator=(MirrorSpare&& other) noexcept {
  if (this != &other) {
    drop();
    path_ = std::exchange(other.path_, {});
    fd_ = std::move(other.fd_);
    size_ = other.size_;
  }
  return *this;
}

MirrorSpare::~MirrorSpare() { drop(); }

void MirrorSpare::drop() {
  if (!fd_) return;
  // Only while the name still holds this spare.
  struct stat held, named;
  if (::fstat(fd_.get(), &held) == 0 && ::lstat(path_.c_str(), &named) == 0 && sameInode(held, named)) {
    ::unlink(path_.c_str());
  }
  closeAside(std::move(fd_));
  path_.clear();
}

UniqueFd MirrorSpare::takeAs(const std::string& path) {
  if (!fd_) return {};
  struct stat held, named;
  if (::fstat(fd_.get(), &held) != 0 || ::lstat(path_.c_str(), &named) != 0 || !sameInode(held, named) ||
      held.st_nlink != 1 || ::lseek(fd_.get(), 0, SEEK_SET) != 0 ||
      ::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
    drop();
    return {};
  }
  path_.clear();
  return std::move(fd_);
}

}  // namespace vesk
