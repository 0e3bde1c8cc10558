// The `tidy-forwards` job: removes the sockets of port forwards that ended.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "remote_harness.h"
#include "support/program_run.h"
#include "support/temp_dir.h"

namespace forwards_test {

namespace fs = std::filesystem;
using namespace vesk::test;
using namespace std::chrono_literals;

namespace {

sockaddr_un addressOf(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  return address;
}

// A socket bound at path: listening, or closed at once (nothing listens).
int bound(const fs::path& path, bool listening) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address = addressOf(path);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
  if (listening) {
    EXPECT_EQ(listen(fd, 0), 0);
    return fd;
  }
  close(fd);
  return -1;
}

// Connects to the listening socket until its queue is full; answers the
// connections, kept open so that it stays full.
std::vector<int> fillQueue(const fs::path& path) {
  std::vector<int> waiting;
  sockaddr_un address = addressOf(path);
  for (int i = 0; i < 64; ++i) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      close(fd);
      break;
    }
    waiting.push_back(fd);
  }
  return waiting;
}

// Only a refused connection proves that nothing listens at a socket: one
// that waits (a live forward whose queue is full) or is not allowed stays,
// and the tidy does not wait on it. A socket bound at the name after the
// refusal is not the one judged and stays too.
TEST(TidyForwards, OnlyARefusedConnectionRemovesASocket) {
  TempDir dir;
  const fs::path run = dir / "run";
  fs::create_directories(run);
  openToOthers(run);
  ASSERT_EQ(chown(run.c_str(), kNobody, kNobody), 0);
  struct Entry {
    std::string name;
    enum { dead, listening, full, closedToTheTidy, othersDead } kind;
    bool removed;
  } entries[] = {
      {"fwd-0123abcd.sock", Entry::dead, true},
      {"fwd-00ff00ff.sock", Entry::listening, false},
      {"fwd-0a0a0a0a.sock", Entry::full, false},
      {"fwd-0b0b0b0b.sock", Entry::full, false},
      {"fwd-89abcdef.sock", Entry::closedToTheTidy, false},
      {"fwd-deadbeef.sock", Entry::othersDead, false},  // another user's
  };
  std::vector<int> held;
  for (const auto& entry : entries) {
    const fs::path path = run / entry.name;
    const bool listening = entry.kind == Entry::listening || entry.kind == Entry::full;
    int fd = bound(path, listening);
    if (fd >= 0) held.push_back(fd);
    if (entry.kind == Entry::full) {
      auto waiting = fillQueue(path);
      ASSERT_FALSE(waiting.empty());
      held.insert(held.end(), waiting.begin(), waiting.end());
    }
    if (entry.kind == Entry::othersDead) {
      ASSERT_EQ(chmod(path.c_str(), 0777), 0);  // the tidy could connect, and remove it from its folder
    } else {
      ASSERT_EQ(lchown(path.c_str(), kNobody, kNobody), 0);
    }
    if (entry.kind == Entry::closedToTheTidy) {
      ASSERT_EQ(chmod(path.c_str(), 0), 0);
    }
  }
  SpawnOptions asNobody;
  asNobody.user = kNobody;
  Running tidy(builtProgram("vesk-remote"), {"tidy-forwards", run.string()}, asNobody);
  auto code = tidy.wait(30s);
  EXPECT_EQ(code, 0) << "waited on a socket whose queue is full";
  for (const auto& entry : entries) {
    EXPECT_EQ(fs::exists(fs::symlink_status(run / entry.name)), !entry.removed) << entry.name;
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(run), fs::directory_iterator()), 5);
  for (int fd : held) close(fd);
}

// A run folder that is not the user's own is left alone, even where the
// user could remove what is in it.
TEST(TidyForwards, AFolderOfAnotherUserIsLeftAlone) {
  TempDir dir;
  const fs::path run = dir / "run";
  fs::create_directories(run);
  openToOthers(run);
  ASSERT_EQ(chmod(run.c_str(), 0777), 0);
  const fs::path dead = run / "fwd-0123abcd.sock";
  bound(dead, false);
  ASSERT_EQ(lchown(dead.c_str(), kNobody, kNobody), 0);
  SpawnOptions asNobody;
  asNobody.user = kNobody;
  Running tidy(builtProgram("vesk-remote"), {"tidy-forwards", run.string()}, asNobody);
  EXPECT_EQ(tidy.wait(30s), 0);
  EXPECT_TRUE(fs::exists(fs::symlink_status(dead)));
}

}  // namespace

}  // namespace forwards_test
