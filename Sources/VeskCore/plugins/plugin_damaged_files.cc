#include "VeskCore/plugins/plugin_damaged_files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>

#include <mutex>
#include <vector>

namespace vesk::PluginDamagedFiles {

namespace {

std::mutex lock;
Listener listener;
std::vector<Notice> waiting;

// The present moment in local time, as 20260315T094207.
std::string timeStamp() {
  const time_t now = ::time(nullptr);
  struct tm local {};
  ::localtime_r(&now, &local);
  char text[32];
  const std::size_t n = ::strftime(text, sizeof text, "%Y%m%dT%H%M%S", &local);
  return std::string(text, n);
}

bool exists(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0;
}

// Renames without ever replacing what is at `to`: false with EEXIST when something is there.
bool renameWithoutReplacing(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without the flag: look first, then rename.
  if (exists(to)) {
    errno = EEXIST;
    return false;
  }
  return ::rename(from.c_str(), to.c_str()) == 0;
}

}  // namespace

std::optional<std::filesystem::path> moveAside(const std::filesystem::path& file) {
  const std::string path = file.string();
  const std::string first = path + ".damaged";
  if (!exists(first)) {
    if (renameWithoutReplacing(path, first)) return first;
    if (errno != EEXIST) return std::nullopt;
  }
  // Copies damaged within the same second get a counter, so none replaces another.
  const std::string stamped = path + ".damaged-" + timeStamp();
  constexpr int kMostCopies = 1000;
  for (int n = 1; n <= kMostCopies; ++n) {
    const std::string destination = n == 1 ? stamped : stamped + "-" + std::to_string(n);
    if (renameWithoutReplacing(path, destination)) return destination;
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

void report(Notice notice) {
  Listener current;
  {
    std::lock_guard<std::mutex> guard(lock);
    if (!listener) {
      waiting.push_back(std::move(notice));
      return;
    }
    current = listener;
  }
  current(notice);
}

void listen(Listener callback) {
  std::vector<Notice> taken;
  {
    std::lock_guard<std::mutex> guard(lock);
    listener = callback;
    // Without a listener the notices go on waiting.
    if (listener) taken.swap(waiting);
  }
  for (const Notice& notice : taken) callback(notice);
}

}  // namespace vesk::PluginDamagedFiles
