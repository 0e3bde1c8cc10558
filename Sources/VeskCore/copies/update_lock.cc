#include "VeskCore/copies/update_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <mutex>
#include <system_error>

#include "VeskCore/copies/your_vesk.h"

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
  int fd = ::open(lockFile().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::nullopt;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  heldLock = fd;
  return heldLock;
}

void letGoOfLock() {
  std::lock_guard guard(lockMutex);
  if (!heldLock) return;
  ::close(*heldLock);
  heldLock.reset();
}

}  // namespace vesk::UpdateTools
