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
std::optional<int> heldLock;  // open until the process ends or recovery lets it go

}  // namespace

std::filesystem::path lockFile() { return YourVesk::updates() / "lock"; }

std::optional<int> holdLock() {
  std::lock_guard guard(lockMutex);
  if (heldLock) return heldLock;
  std::error_code ignored;
  std::filesystem::create_directories(YourVesk::updates(), ignored);
  int fd = ::open(lockFile().c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::nullopt;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  heldLock = fd;
  return heldLock;
}

std::optional<std::string> lockFault() {
  std::error_code ignored;
  std::filesystem::create_directories(YourVesk::updates(), ignored);
  const auto file = lockFile();
  struct stat info {};
  if (::lstat(file.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) return file.string() + " is a link; remove it and try again";
  if (::lstat(file.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return file.string() + " is a folder; remove it and try again";
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return lastSystemError("open", file.string()).description();
  ::close(fd);
  return std::nullopt;
}

void letGoOfLock() {
  std::lock_guard guard(lockMutex);
  if (!heldLock) return;
  ::close(*heldLock);
  heldLock.reset();
}

}  // namespace vesk::UpdateTools
