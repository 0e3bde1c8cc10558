#include "VeskCore/core/lock_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "support/expected_error.h"
#include "support/temp_dir.h"

namespace vesk {
namespace lock_file_test {
namespace {

namespace fs = std::filesystem;

struct Inode {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const Inode&) const = default;
};

std::optional<Inode> inodeOf(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return Inode{st.st_dev, st.st_ino};
}

std::optional<Inode> inodeAt(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return Inode{st.st_dev, st.st_ino};
}

// How many of this process's descriptors are open on the inode.
int descriptorsOn(const Inode& wanted) {
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    struct stat st {};
    if (::stat(entry.path().c_str(), &st) == 0 && Inode{st.st_dev, st.st_ino} == wanted) ++count;
  }
  return count;
}

// A holder that removes the lock file before letting go: a waiter that had
// opened the old file must not come away holding a lock on it, which nobody
// else can see any more, but the lock on the file at the path now.
TEST(LockFile, ALockOnAFileItsHolderRemovedDoesNotCount) {
  test::TempDir dir;
  const fs::path path = dir / "store.lock";
  auto first = LockFile::held(path, std::chrono::milliseconds(0));
  ASSERT_TRUE(first);
  const auto removed = inodeOf(first->get());
  ASSERT_TRUE(removed);

  tl::expected<UniqueFd, SystemError> second = tl::unexpected(SystemError{});
  std::thread waiter([&] { second = LockFile::held(path, std::chrono::seconds(60)); });
  // The waiter has the old file open (its descriptor beside the holder's) and polls its lock.
  while (descriptorsOn(*removed) < 2) std::this_thread::yield();

  ASSERT_EQ(::unlink(path.c_str()), 0);
  first->reset();
  waiter.join();

  ASSERT_TRUE(second) << test::errorOf(second).description();
  // The lock is on the file at the path now, not on the removed one (whose
  // number a new file may reuse once it is closed).
  struct stat held {};
  ASSERT_EQ(::fstat(second->get(), &held), 0);
  EXPECT_EQ(held.st_nlink, 1u);
  EXPECT_EQ(inodeOf(second->get()), inodeAt(path));
}

TEST(LockFile, AHeldLockKeepsTheNextWriterOutUntilItsWaitEnds) {
  test::TempDir dir;
  const fs::path path = dir / "store.lock";
  auto first = LockFile::held(path, std::chrono::milliseconds(0));
  ASSERT_TRUE(first);
  auto second = LockFile::held(path, std::chrono::milliseconds(0));
  EXPECT_EQ(test::errorOf(second).call, "flock");
  EXPECT_EQ(test::errorOf(second).code, EWOULDBLOCK);
  EXPECT_FALSE(LockFile::taken(path, std::chrono::milliseconds(0)));
  first->reset();
  EXPECT_TRUE(LockFile::held(path, std::chrono::milliseconds(0)));
}

TEST(LockFile, ALinkInTheLockFilesPlaceIsNotFollowed) {
  test::TempDir dir;
  const fs::path target = dir.write("elsewhere", "");
  fs::create_symlink(target, dir / "store.lock");
  auto lock = LockFile::held(dir / "store.lock", std::chrono::milliseconds(0));
  EXPECT_EQ(test::errorOf(lock).call, "open");
  EXPECT_EQ(test::errorOf(lock).code, ELOOP);
}

}  // namespace
}  // namespace lock_file_test
}  // namespace vesk
