/*
 * Ownership rests on the flock of one descriptor, which claim() stores under a mutex and nothing
 * here closes afterwards. The process id in the file is information only, so holder() can name a
 * process that has already ended.
 */
#include "VeskCore/copies/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <charconv>
#include <climits>
#include <mutex>
#include <string>

#include "VeskCore/copies/json_fields.h"
#include "VeskCore/core/vesk_paths.h"

namespace vesk::InstanceLock {
namespace {

std::mutex lockMutex;
int heldFd = -1;  // open for the life of the process: the lock ends with it

}  // namespace

std::filesystem::path file() { return VeskPaths::supportDirectory() / "instance.lock"; }

Claim claim(const std::filesystem::path& at) {
  std::lock_guard guard(lockMutex);
  // A second open in this process would conflict with its own flock and answer heldElsewhere.
  if (heldFd >= 0) return Claim::claimed;
  (void)makeParentFolder(at);
  // Without O_CLOEXEC a program started from here could inherit the descriptor and keep the lock
  // after this process ends.
  int fd = ::open(at.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Claim::unavailable;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Read before close(), which may change errno.
    bool elsewhere = errno == EWOULDBLOCK;
    ::close(fd);
    return elsewhere ? Claim::heldElsewhere : Claim::unavailable;
  }
  heldFd = fd;
  std::string line = std::to_string(::getpid()) + "\n";
  // Emptied first so a shorter id leaves no digits of a longer one; a failed write doesn't undo
  // the claim.
  if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, line.data(), line.size(), 0);
  return Claim::claimed;
}

bool isHeld() {
  std::lock_guard guard(lockMutex);
  return heldFd >= 0;
}

std::optional<pid_t> holder(const std::filesystem::path& at) {
  auto text = readSmallFile(at, 4096);
  if (!text) return std::nullopt;
  const char* space = " \t\r\n\v\f";
  auto first = text->find_first_not_of(space);
  if (first == std::string::npos) return std::nullopt;
  std::string_view number(text->data() + first, text->find_last_not_of(space) - first + 1);
  // from_chars takes a minus but no plus, so "+7" is read as 7 here and "+-7" is refused.
  if (number.front() == '+') {
    number.remove_prefix(1);
    if (number.empty() || number.front() == '-') return std::nullopt;
  }
  std::int32_t value = 0;
  auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (error != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return static_cast<pid_t>(value);
}

}  // namespace vesk::InstanceLock
