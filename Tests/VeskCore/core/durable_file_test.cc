/*
 * Checks that a durable write either replaces a file whole or leaves the old one as it was, and
 * that a caching layer on top skips a write only while the file on disk is still the one it wrote.
 * The sequence under test is open, write, fsync and rename of a temporary file beside the
 * link-resolved target, and a failure carries the name of the step that stopped it. Tests
 * therefore look at leftover names, permission bits and inodes as well as contents. Cases that
 * need fewer rights or failing system calls run in a child process, which sends its result back as
 * text for the parent to judge.
 */
#include "VeskCore/core/durable_file.h"

#include <fcntl.h>
#include <sys/syscall.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include <gtest/gtest.h>

#include "VeskCore/core/written_files.h"
#include "fault_injection.h"
#include "file_test_helpers.h"
#include "support/lacking.h"
#include "support/temp_dir.h"
#include "support/expected_error.h"

namespace vesk {
namespace durable_file_test {
namespace {

using test::modeOf;
using test::readFile;
using test::statOf;

TEST(DurableFile, PermissionBits) {
  // With this mask, a file merely created with 0644 would end up as 0600, so the expected 0644 and
  // 0755 show that the final bits do not depend on the caller's umask.
  test::ScopedUmask mask(077);
  struct Case {
    const char* name;
    std::optional<mode_t> existing;  // an old file with these bits
    // Given bits win over those of the old file, so 0640 with 0604 given ends as 0604. With
    // neither, the result is 0644.
    std::optional<mode_t> given;
    mode_t expected;
  } cases[] = {
      {"new file, no bits", std::nullopt, std::nullopt, 0644},
      {"new file, 0600", std::nullopt, 0600, 0600},
      {"new file, 0755", std::nullopt, 0755, 0755},
      {"existing 0600 kept", 0600, std::nullopt, 0600},
      {"existing 0640 replaced by given", 0640, 0604, 0604},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    auto file = dir / "state.json";
    if (c.existing) {
      dir.write("state.json", "old");
      // Set by a separate call because changing permissions ignores the umask, while creating the
      // file under 077 would have lost the group bits of 0640.
      std::filesystem::permissions(file, static_cast<std::filesystem::perms>(*c.existing));
    }
    ASSERT_TRUE(DurableFile::write("{\"a\":1}", file, c.given)) << c.name;
    EXPECT_EQ(modeOf(file), c.expected) << c.name;
    EXPECT_EQ(readFile(file), "{\"a\":1}") << c.name;
    EXPECT_EQ(test::namesIn(dir.path()), std::vector<std::string>{"state.json"}) << c.name;
  }
}

TEST(DurableFile, EmptyAndUTF8Text) {
  test::TempDir dir;
  dir.write("a", "something");
  ASSERT_TRUE(DurableFile::write("", dir / "a"));
  EXPECT_EQ(readFile(dir / "a"), "");
  ASSERT_TRUE(DurableFile::write("caf\xC3\xA9", dir / "b"));
  EXPECT_EQ(readFile(dir / "b"), "caf\xC3\xA9");  // no byte-order mark
}

TEST(DurableFile, WritesThroughLinks) {
  test::TempDir dir;
  std::filesystem::create_directories(dir / "real");
  std::filesystem::create_directories(dir / "links");
  dir.write("real/state.json", "old");
  std::filesystem::create_symlink(dir / "real/state.json", dir / "links/absolute");
  std::filesystem::create_symlink("../real/state.json", dir / "links/relative");
  // The destination does not exist yet, so the write has to create it where the link points.
  std::filesystem::create_symlink("../real/fresh.json", dir / "links/dangling");

  ASSERT_TRUE(DurableFile::write("one", dir / "links/absolute"));
  EXPECT_EQ(readFile(dir / "real/state.json"), "one");
  ASSERT_TRUE(DurableFile::write("two", dir / "links/relative"));
  EXPECT_EQ(readFile(dir / "real/state.json"), "two");
  ASSERT_TRUE(DurableFile::write("three", dir / "links/dangling"));
  EXPECT_EQ(readFile(dir / "real/fresh.json"), "three");

  // A rename onto the link's own path would have put a regular file in its place, leaving the
  // destination with its old text.
  for (const char* link : {"absolute", "relative", "dangling"}) {
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "links" / link)) << link;
  }
  EXPECT_EQ(test::namesIn(dir / "links"), (std::vector<std::string>{"absolute", "dangling", "relative"}));
  EXPECT_EQ(test::namesIn(dir / "real"), (std::vector<std::string>{"fresh.json", "state.json"}));
}

TEST(DurableFile, ResolvedFollowsAtMost32Links) {
  struct Case {
    int links;
    // From link1, 32 steps through a chain of 33 end at link33, one short of the file. A chain of
    // 32 just reaches it.
    bool reachesFile;
  } cases[] = {{1, true}, {31, true}, {32, true}, {33, false}};
  for (const auto& c : cases) {
    test::TempDir dir;
    dir.write("file", "x");
    auto first = test::linkChain(dir.path(), c.links, "file");
    auto end = DurableFile::resolved(first);
    if (c.reachesFile) {
      EXPECT_EQ(end, dir / "file") << c.links;
    } else {
      EXPECT_EQ(end, dir / "link33") << c.links;  // where the 32nd step led, still a link
    }
  }
}

TEST(DurableFile, ResolvedStandardizesAndReadsLongTargetsWhole) {
  test::TempDir dir;
  // Neither a nor b exists here, so the dots have to be removed from the path text without help
  // from the file system.
  EXPECT_EQ(DurableFile::resolved(dir / "a/./b/../c.json"), dir / "a/c.json");
  // A destination longer than any short buffer is read whole, never cut.
  std::string deep = "d";
  while (deep.size() < 2000) deep += "/" + std::string(60, 'x');
  // The loop adds 61 bytes a turn to the first one, stopping after 33 turns at 2014 bytes. Each
  // folder name stays at 60 bytes, within the usual 255-byte limit for one name.
  std::filesystem::create_directories(dir / deep);
  std::filesystem::create_symlink(dir / deep / "target", dir / "long");
  EXPECT_EQ(DurableFile::resolved(dir / "long"), dir / deep / "target");
  ASSERT_TRUE(DurableFile::write("far", dir / "long"));
  EXPECT_EQ(readFile(dir / deep / "target"), "far");
}

TEST(DurableFile, TemporaryName) {
  auto a = DurableFile::temporaryName("state.json");
  EXPECT_TRUE(test::isDurableTemporaryName(a, "state.json")) << a;
  EXPECT_NE(a, DurableFile::temporaryName("state.json"));
}

TEST(DurableFile, RenameFailureNamesTargetAndLeavesNothing) {
  test::TempDir dir;
  // The rename is the last step, so the temporary file already exists when it fails and has to be
  // removed again.
  dir.write("target/inside", "keep");  // a non-empty folder cannot be renamed over
  auto written = DurableFile::write("new", dir / "target");
  ASSERT_FALSE(written);
  EXPECT_EQ(test::errorOf(written).call, "rename");
  EXPECT_EQ(test::errorOf(written).path, (dir / "target").string());
  EXPECT_EQ(test::errorOf(written).description(), "rename " + (dir / "target").string() + ": " + std::strerror(test::errorOf(written).code));
  EXPECT_EQ(test::namesIn(dir.path()), std::vector<std::string>{"target"});
}

TEST(DurableFile, UnwritableFolderFailsAtOpen) {
  test::TempDir dir;
  // A child running as a different user must still be able to pass through the outer folder, so
  // that only the 0555 folder inside it stops the write.
  std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
  std::filesystem::create_directories(dir / "locked");
  dir.write("locked/state.json", "old");
  std::filesystem::permissions(dir / "locked", std::filesystem::perms(0555));
  // Root is not held back by permission bits, hence the child. It returns 1 if the write
  // unexpectedly succeeds, and otherwise reports call, error number and path joined by bars.
  auto outcome = test::runInChild(
      [&](const auto& report) {
        auto written = DurableFile::write("new", dir / "locked/state.json");
        if (written) return 1;
        report(test::errorOf(written).call + "|" + std::to_string(test::errorOf(written).code) + "|" + test::errorOf(written).path);
        return 0;
      },
      test::unprivilegedChild());
  ASSERT_TRUE(outcome.exited);
  ASSERT_EQ(outcome.exitCode, 0);
  // Opening fails on the temporary file, so the reported path is a temporary name in the locked
  // folder, not state.json itself.
  std::string head = "open|" + std::to_string(EACCES) + "|" + (dir / "locked").string() + "/";
  ASSERT_TRUE(outcome.message.starts_with(head)) << outcome.message;
  EXPECT_TRUE(test::isDurableTemporaryName(outcome.message.substr(head.size()), "state.json")) << outcome.message;
  EXPECT_EQ(readFile(dir / "locked/state.json"), "old");
}

// Kernel-level faults in a child: the old file must survive whole every time.
TEST(DurableFile, InjectedFaultsLeaveOldFileWhole) {
  if (!test::faultInjectionAvailable()) VESK_SKIP_LACKING(::vesk::test::Lacking::seccomp) << "no seccomp on this architecture";
  struct Case {
    const char* name;
    std::vector<test::SyscallFault> faults;
    const char* call;  // expected failing call; empty for a crash
    int code;
  };
  std::vector<test::SyscallFault> crashAtRename;
  // The C library may reach the kernel through different rename calls depending on the
  // architecture, so each one listed gets the fault.
  for (long call : test::renameSyscalls()) crashAtRename.push_back({call, 0, -1});
  const Case cases[] = {
      {"full disk", {{SYS_write, ENOSPC, 3}}, "write", ENOSPC},
      {"flush fails", {{SYS_fsync, EIO, 3}}, "fsync", EIO},
      {"crash between write and rename", crashAtRename, "", 0},
  };
  const std::string newBytes(100000, 'n');
  for (const auto& c : cases) {
    test::TempDir dir;
    dir.write("state.json", "the whole old file");
    auto outcome = test::runInChild(
        [&](const auto& report) {
          auto written = DurableFile::write(newBytes, dir / "state.json");
          if (written) return 1;
          report(test::errorOf(written).call + " " + std::to_string(test::errorOf(written).code));
          return 0;
        },
        test::faultyChild(c.faults));
    EXPECT_EQ(readFile(dir / "state.json"), "the whole old file") << c.name;
    if (*c.call) {
      ASSERT_TRUE(outcome.exited) << c.name;
      EXPECT_EQ(outcome.message, std::string(c.call) + " " + std::to_string(c.code)) << c.name;
      EXPECT_EQ(test::namesIn(dir.path()), std::vector<std::string>{"state.json"}) << c.name;
    } else {
      // A process killed by a signal runs no cleanup, so the temporary file remains beside the old
      // one, giving two names.
      EXPECT_EQ(outcome.signal, SIGSYS) << c.name;
      // The new contents were complete on disk before the rename that never came.
      auto names = test::namesIn(dir.path());
      ASSERT_EQ(names.size(), 2u) << c.name;
      EXPECT_TRUE(test::isDurableTemporaryName(names[0], "state.json")) << names[0];
      EXPECT_EQ(readFile(dir / names[0]), newBytes);
    }
  }
}

TEST(WrittenFiles, SkipsOnlyUnchangedFiles) {
  test::TempDir dir;
  auto file = dir / "workspaces.json";
  WrittenFiles written;
  ASSERT_TRUE(written.write("v1", file));
  auto first = statOf(file);

  // Same bytes, file untouched: nothing happens on disk.
  ASSERT_TRUE(written.write("v1", dir / "." / "workspaces.json"));
  // The path was spelled with an extra dot folder, so this also shows that both spellings count as
  // the same file. A rewrite would have brought in a new inode through the rename.
  auto again = statOf(file);
  EXPECT_EQ(again.st_ino, first.st_ino);
  EXPECT_EQ(again.st_mtim.tv_nsec, first.st_mtim.tv_nsec);

  // Different bytes are written.
  ASSERT_TRUE(written.write("v2", file));
  EXPECT_EQ(readFile(file), "v2");

  // Deleted by someone: written again.
  std::filesystem::remove(file);
  ASSERT_TRUE(written.write("v2", file));
  EXPECT_EQ(readFile(file), "v2");

  // Changed by another program (same size, other bytes): written again, not kept.
  dir.write("workspaces.json", "XX");
  // XX and v2 are both two bytes long, so size cannot reveal the change. A fixed modification time
  // far in the past does, even if both writes fell within one clock tick.
  struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
  ::utimensat(AT_FDCWD, file.c_str(), times, 0);
  ASSERT_TRUE(written.write("v2", file));
  EXPECT_EQ(readFile(file), "v2");

  // A second instance remembers nothing of the first.
  auto before = statOf(file);
  WrittenFiles other;
  ASSERT_TRUE(other.write("v2", file));
  // The old file still exists while its replacement is created, so the two cannot share an inode,
  // and a different number proves a real write despite equal bytes.
  EXPECT_NE(statOf(file).st_ino, before.st_ino);
}

TEST(WrittenFiles, FailedWriteIsNotRemembered) {
  test::TempDir dir;
  WrittenFiles written;
  auto file = dir / "missing-folder/state.json";
  // Missing parent folders are not created by the write, so opening the temporary file fails with
  // ENOENT.
  auto failed = written.write("v1", file);
  ASSERT_FALSE(failed);
  EXPECT_EQ(test::errorOf(failed).call, "open");
  EXPECT_EQ(test::errorOf(failed).code, ENOENT);
  std::filesystem::create_directories(dir / "missing-folder");
  // The same bytes go to the same path as in the failed attempt, so a success here with no file on
  // disk would mean the failure had been recorded as written.
  ASSERT_TRUE(written.write("v1", file));
  EXPECT_EQ(readFile(file), "v1");
}

}  // namespace
}  // namespace durable_file_test
}  // namespace vesk
