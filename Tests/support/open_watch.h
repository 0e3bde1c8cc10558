// Tells whether a file was opened (not merely looked at) since the watch
// began: the system queues the open before the opening call returns, so a
// look after the opener ended misses none.
#pragma once

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>

namespace vesk::test {

class OpenWatch {
 public:
  explicit OpenWatch(const std::filesystem::path& path) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(fd_, 0);
    if (fd_ >= 0) {
      EXPECT_GE(::inotify_add_watch(fd_, path.c_str(), IN_OPEN), 0) << path;
    }
  }
  ~OpenWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  OpenWatch(const OpenWatch&) = delete;
  OpenWatch& operator=(const OpenWatch&) = delete;

  // Whether it was opened since the last ask; what was queued is taken out.
  bool opened() {
    char events[4096];
    bool any = false;
    while (fd_ >= 0 && ::read(fd_, events, sizeof events) > 0) any = true;
    return any;
  }

 private:
  int fd_;
};

}  // namespace vesk::test
