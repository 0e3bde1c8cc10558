#include "VeskCore/core/lock_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <thread>

namespace vesk::LockFile {

namespace {

// The lock on what `open` opens at `path`, waited for up to `wait`, on the
// thing standing at the path when the lock is granted.
template <class Open>
tl::expected<UniqueFd, SystemError> lockedAt(const std::filesystem::path& path, std::chrono::milliseconds wait,
                                             bool throughLinks, const Open& open) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    UniqueFd fd(open());
    if (!fd) return tl::unexpected(lastSystemError("open", path.string()));
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) return tl::unexpected(lastSystemError("flock", path.string()));
      if (std::chrono::steady_clock::now() >= deadline) {
        return tl::unexpected(SystemError{"flock", path.string(), EWOULDBLOCK});
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // A holder may have removed the file (with what it guarded) before
    // letting go: the lock counts only on the file that is at the path now.
    struct stat locked {}, named {};
    const int found = throughLinks ? ::stat(path.c_str(), &named) : ::lstat(path.c_str(), &named);
    if (::fstat(fd.get(), &locked) == 0 && found == 0 && locked.st_dev == named.st_dev &&
        locked.st_ino == named.st_ino) {
      return fd;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return tl::unexpected(SystemError{"flock", path.string(), EWOULDBLOCK});
    }
  }
}

}  // namespace

tl::expected<UniqueFd, SystemError> held(const std::filesystem::path& path, std::chrono::milliseconds wait) {
  return lockedAt(path, wait, false, [&] {
    return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
  });
}

tl::expected<UniqueFd, SystemError> heldFolder(const std::filesystem::path& folder, std::chrono::milliseconds wait) {
  // The person's folder may be a link to where they keep it.
  return lockedAt(folder, wait, true, [&] { return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
}

UniqueFd taken(const std::filesystem::path& path, std::chrono::milliseconds wait) {
  auto lock = held(path, wait);
  return lock ? std::move(*lock) : UniqueFd();
}

std::filesystem::path beside(const std::filesystem::path& file) {
  return file.parent_path() / ("." + file.filename().string() + ".lock");
}

}  // namespace vesk::LockFile
