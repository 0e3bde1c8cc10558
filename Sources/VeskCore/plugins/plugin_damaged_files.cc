/*
 * Picks names under which damaged files are set aside and passes notices about them to one
 * listener. nameCopies supplies the naming that moveAside hands to GuardedFile::change. report and
 * listen share the listener and the waiting queue under one mutex, but call the listener after
 * releasing it, so it may itself call report or listen without deadlock.
 */
#include "VeskCore/plugins/plugin_damaged_files.h"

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

}  // namespace

void nameCopies(GuardedFile::Options& options, const std::filesystem::path& file) {
  const std::string path = file.string();
  // Copies damaged within the same second get a counter, so none replaces another.
  const std::string stamped = path + ".damaged-" + timeStamp();
  constexpr int kMostCopies = 1000;
  // Attempt 1 gives .damaged, 2 the stamped name, 3 the stamped name with -2, and 1001, the value
  // of asideMost, ends in -1000. Both strings are captured by value because the function outlives
  // this call.
  options.asideNames = [path, stamped](int n) -> std::filesystem::path {
    if (n == 1) return path + ".damaged";
    return n == 2 ? stamped : stamped + "-" + std::to_string(n - 1);
  };
  options.asideMost = 1 + kMostCopies;
}

std::optional<std::filesystem::path> moveAside(const std::filesystem::path& file) {
  GuardedFile::Options options;
  options.largest = 0;  // whatever it holds, it goes
  nameCopies(options, file);
  auto moved = GuardedFile::change(file, options, [](const GuardedFile::Found& found) {
    return found.state == GuardedFile::Found::State::missing ? GuardedFile::Decision::keep()
                                                             : GuardedFile::Decision::movedAside();
  });
  // A missing file was kept, not moved, so it too gives nothing here.
  if (!moved || !moved->setAside) return std::nullopt;
  return std::move(*moved->setAside);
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
