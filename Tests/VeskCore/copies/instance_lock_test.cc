/*
 * Checks that one process at a time can claim an instance lock, and that its file tells who holds
 * it. Claims are made in forked children, so the test process never holds a lock that a child
 * could inherit. In the first test two pipes set the order: the child reports its claim on one and
 * waits on the other, which keeps it alive while a rival tries. The remaining tests cover a
 * repeated claim, a file that can't be opened, and reading the number from the file.
 */
#include "VeskCore/copies/instance_lock.h"

#include <gtest/gtest.h>

#include "case_name.h"
#include "support/forked.h"
#include "support/temp_dir.h"

namespace vesk {
namespace instance_lock_test {
namespace {

using InstanceLock::Claim;

// Each claim runs in a child of its own: the lock is held for the life of a process.
TEST(InstanceLock, OneHolderAcrossTwoProcesses) {
  test::TempDir dir;
  auto file = dir / "support/instance.lock";
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);

  pid_t first = test::forked([&] {
    char answer = InstanceLock::claim(file) == Claim::claimed && InstanceLock::isHeld() ? 'y' : 'n';
    (void)!::write(ready[1], &answer, 1);
    // Blocks until the parent writes to the release pipe, so the lock stays held during the checks
    // in between.
    char go;
    (void)!::read(release[0], &go, 1);
    return 0;
  });
  char answer = 0;
  ASSERT_EQ(::read(ready[0], &answer, 1), 1);
  EXPECT_EQ(answer, 'y');
  EXPECT_EQ(test::readFile(file), std::to_string(first) + "\n");
  EXPECT_EQ(InstanceLock::holder(file), first);

  EXPECT_EQ(test::inChild([&] {
              // The failed claim must also leave the file alone; the parent reads the first
              // child's number from it again afterwards.
              if (InstanceLock::claim(file) != Claim::heldElsewhere) return 1;
              if (InstanceLock::isHeld()) return 2;
              return InstanceLock::holder(file) == first ? 0 : 3;
            }),
            0);
  EXPECT_EQ(test::readFile(file), std::to_string(first) + "\n");

  // The lock ends with its process.
  (void)!::write(release[1], "x", 1);
  // Waits for the first child to end before the next claim, which would otherwise race with its
  // exit.
  EXPECT_EQ(test::joined(first), 0);
  EXPECT_EQ(test::inChild([&] {
              if (InstanceLock::claim(file) != Claim::claimed) return 1;
              return InstanceLock::holder(file) == ::getpid() ? 0 : 2;
            }),
            0);
  for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
}

TEST(InstanceLock, ASecondClaimInTheHolderTouchesNothing) {
  test::TempDir dir;
  auto file = dir / "instance.lock";
  EXPECT_EQ(test::inChild([&] {
              if (InstanceLock::claim(file) != Claim::claimed) return 1;
              // Opening for writing empties the same file without replacing it. If the second
              // claim wrote its number again, this text would be gone.
              FILE* out = std::fopen(file.c_str(), "w");
              std::fputs("changed\n", out);
              std::fclose(out);
              if (InstanceLock::claim(file) != Claim::claimed) return 2;
              return test::readFile(file) == "changed\n" ? 0 : 3;
            }),
            0);
}

TEST(InstanceLock, AFileThatCannotBeOpenedIsNeverClaimed) {
  test::TempDir dir;
  // A plain file stands where a folder is needed, so the lock file can be neither created nor
  // opened.
  dir.write("blocker", "a file where the folder should be");
  EXPECT_EQ(test::inChild([&] {
              if (InstanceLock::claim(dir / "blocker/instance.lock") != Claim::unavailable) return 1;
              return InstanceLock::isHeld() ? 2 : 0;
            }),
            0);
}

struct HolderCase {
  const char* name;
  const char* text;
  std::optional<pid_t> pid;
};

class InstanceLockHolder : public testing::TestWithParam<HolderCase> {};

TEST_P(InstanceLockHolder, ReadsTheNumber) {
  test::TempDir dir;
  auto file = dir.write("instance.lock", GetParam().text);
  EXPECT_EQ(InstanceLock::holder(file), GetParam().pid);
}

// Space around the number and a single sign are accepted, so -7 is read as it stands. Other
// characters, a second sign or no digits give nothing, and so does 99999999999, which is beyond
// the 2147483647 that a 32-bit pid_t can hold.
INSTANTIATE_TEST_SUITE_P(Cases, InstanceLockHolder,
                         testing::Values(HolderCase{"plain", "4321\n", 4321}, HolderCase{"spaced", "  1234 \n\n", 1234},
                                         HolderCase{"plus", "+42", 42}, HolderCase{"minus", "-7\n", -7},
                                         HolderCase{"empty", "", std::nullopt}, HolderCase{"blank", " \n", std::nullopt},
                                         HolderCase{"letters", "abc\n", std::nullopt},
                                         HolderCase{"trailingLetters", "12ab", std::nullopt},
                                         HolderCase{"twoSigns", "+-3", std::nullopt},
                                         HolderCase{"tooLarge", "99999999999", std::nullopt}),
                         test::caseName<HolderCase>);

TEST(InstanceLock, HolderOfAMissingFileIsNothing) {
  test::TempDir dir;
  EXPECT_EQ(InstanceLock::holder(dir / "instance.lock"), std::nullopt);
}

}  // namespace
}  // namespace instance_lock_test
}  // namespace vesk
