#include "VeskCore/copies/update_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "VeskCore/copies/your_vesk.h"
#include "support/forked.h"
#include "support/temp_dir.h"

namespace vesk {
namespace update_lock_test {
namespace {

// The lock is process-wide, so each holder runs in a child of its own.
struct LockArea {
  test::TempDir dir;
  test::ScopedEnv home{"VESK_HOME", (dir / "support").c_str()};
};

// A child that takes the lock, says whether it got it on `ready`, and keeps
// it until a byte arrives on `release` (then lets it go when asked to).
struct Holder {
  int ready[2] = {-1, -1};
  int release[2] = {-1, -1};
  pid_t pid = -1;

  explicit Holder(bool letGoFirst) {
    EXPECT_EQ(::pipe(ready), 0);
    EXPECT_EQ(::pipe(release), 0);
    pid = test::forked([this, letGoFirst] {
      char answer = UpdateTools::holdLock() ? 'y' : 'n';
      (void)!::write(ready[1], &answer, 1);
      char go;
      (void)!::read(release[0], &go, 1);
      if (letGoFirst) {
        UpdateTools::letGoOfLock();
        (void)!::write(ready[1], "g", 1);
        (void)!::read(release[0], &go, 1);
      }
      return 0;
    });
  }
  char next() {
    char answer = 0;
    EXPECT_EQ(::read(ready[0], &answer, 1), 1);
    return answer;
  }
  void go() { (void)!::write(release[1], "x", 1); }
  int finish() {
    go();
    int code = test::joined(pid);
    for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
    return code;
  }
};

int takesLockInChild() {
  return test::inChild([] { return UpdateTools::holdLock() ? 0 : 1; });
}

TEST(UpdateLock, HeldOncePerProcessAndNotInherited) {
  LockArea area;
  EXPECT_EQ(test::inChild([] {
              auto first = UpdateTools::holdLock();
              auto second = UpdateTools::holdLock();
              if (!first || second != first) return 1;
              // Close-on-exec, so programs started during the run never hold it.
              if ((::fcntl(*first, F_GETFD) & FD_CLOEXEC) == 0) return 2;
              struct stat info {};
              if (::stat(UpdateTools::lockFile().c_str(), &info) != 0 || (info.st_mode & 0777) != 0600) return 3;
              // The same process taking the file again elsewhere is refused: the flock is real.
              int other = ::open(UpdateTools::lockFile().c_str(), O_RDWR | O_CLOEXEC);
              bool refused = ::flock(other, LOCK_EX | LOCK_NB) != 0;
              ::close(other);
              return refused ? 0 : 4;
            }),
            0);
  EXPECT_EQ(UpdateTools::lockFile(), area.dir / "support/your-vesk/updates/lock");
}

// Recovery lets the lock go when it is done; until then another process
// that asks gets nothing, and afterwards it gets the lock at once.
TEST(UpdateLock, LettingGoFreesItForOthers) {
  LockArea area;
  Holder first(true);
  ASSERT_EQ(first.next(), 'y');
  EXPECT_EQ(takesLockInChild(), 1);
  first.go();
  ASSERT_EQ(first.next(), 'g');
  EXPECT_EQ(takesLockInChild(), 0);
  EXPECT_EQ(first.finish(), 0);
}

// A process whose recovery finds the lock held by a running command takes
// nothing; once that command has gone, holdLock takes it again.
TEST(UpdateLock, RecoveryWhileAnotherProcessHoldsIt) {
  LockArea area;
  Holder running(false);
  ASSERT_EQ(running.next(), 'y');
  EXPECT_EQ(test::inChild([&] {
              if (UpdateTools::holdLock()) return 1;
              UpdateTools::letGoOfLock();  // nothing held: nothing happens
              running.go();
              // The command is over once its process has ended.
              for (int i = 0; i < 2000; ++i) {
                if (auto lock = UpdateTools::holdLock()) return 0;
                ::usleep(5000);
              }
              return 2;
            }),
            0);
  EXPECT_EQ(running.finish(), 0);
}

TEST(UpdateLock, UnopenableLockFileGivesNothing) {
  LockArea area;
  // A folder with things in it where the lock file belongs.
  std::filesystem::create_directories(YourVesk::updates() / "lock/inside");
  EXPECT_EQ(takesLockInChild(), 1);
}

// An empty folder, or a link, at the lock's place is never the lock: it is
// taken away and the lock made there, so it can't keep updates out for good.
TEST(UpdateLock, AnEmptyFolderOrALinkAtItsPlaceIsReplaced) {
  for (const bool link : {false, true}) {
    LockArea area;
    std::filesystem::create_directories(YourVesk::updates());
    if (link) {
      std::filesystem::create_symlink(YourVesk::updates() / "nowhere", YourVesk::updates() / "lock");
    } else {
      std::filesystem::create_directories(YourVesk::updates() / "lock");
    }
    EXPECT_EQ(takesLockInChild(), 0) << (link ? "link" : "folder");
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(YourVesk::updates() / "lock")));
    EXPECT_FALSE(std::filesystem::exists(YourVesk::updates() / "nowhere"));
  }
}

}  // namespace
}  // namespace update_lock_test
}  // namespace vesk
