/*
 * Takes one flock in two ways. holdLock parks the descriptor in heldLock, shared by the whole
 * process, until letGoOfLock closes it; lockForOneOperation hands its caller a descriptor that
 * frees the lock when it ends. Both open the file through openLockFile, and lockFault opens it
 * once more, without locking, to word a failure.
 */
#include "VeskCore/copies/update_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <system_error>

#include "VeskCore/copies/your_vesk.h"
#include "VeskCore/core/system_error.h"

namespace vesk::UpdateTools {
namespace {

std::mutex lockMutex;
// Read and written only under lockMutex.
std::optional<int> heldLock;  // open until the process ends or recovery lets it go

}  // namespace

std::filesystem::path lockFile() { return YourVesk::updates() / "lock"; }

int openLockFile() {
  std::error_code ignored;
  std::filesystem::create_directories(YourVesk::updates(), ignored);
  const auto file = lockFile();
  struct stat info {};
  if (::lstat(file.c_str(), &info) == 0) {
    // Only the link itself goes, never what it names; a folder only when empty.
    if (S_ISLNK(info.st_mode)) (void)::unlink(file.c_str());
    if (S_ISDIR(info.st_mode)) (void)::rmdir(file.c_str());
  }
  // A link put back after the unlink above makes this open fail instead of being followed.
  return ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
}

std::optional<int> holdLock() {
  std::lock_guard guard(lockMutex);
  if (heldLock) return heldLock;
  int fd = openLockFile();
  if (fd < 0) return std::nullopt;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  heldLock = fd;
  return heldLock;
}

std::optional<std::string> lockFault() {
  const auto file = lockFile();
  int fd = openLockFile();
  struct stat info {};
  if (fd < 0 && ::lstat(file.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) return file.string() + " is a link; remove it and try again";
  if (fd < 0 && ::lstat(file.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return file.string() + " is a folder with things in it; move it away and try again";
  if (fd < 0) return lastSystemError("open", file.string()).description();
  ::close(fd);
  return std::nullopt;
}

tl::expected<std::optional<UniqueFd>, std::string> lockForOneOperation() {
  UniqueFd fd(openLockFile());
  // lockFault tries the open afresh, so it may succeed this time; the message then names just the
  // path.
  if (!fd) return tl::unexpected("Can't use the update lock: " + lockFault().value_or(lockFile().string()) + ".");
  // flock belongs to the open file, not the process, so a lock this process keeps through holdLock
  // also gives the empty answer here.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return std::optional<UniqueFd>();
  return std::optional<UniqueFd>(std::move(fd));
}

void letGoOfLock() {
  std::lock_guard guard(lockMutex);
  if (!heldLock) return;
  ::close(*heldLock);
  heldLock.reset();
}

}  // namespace vesk::UpdateTools
