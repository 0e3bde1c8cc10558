/*
 * Checks which way of writing is chosen for a path and what it leaves behind. A missing file is
 * created, an ordinary one is replaced by a new file that takes over its identity, and a file is
 * written in place where replacing it would break a hard link, a pipe or a device, or where its
 * folder can't be changed. Failures must name the path the caller gave and leave the old contents
 * alone. Full disks and missing permissions are staged in a child process, which reports through
 * its exit code while the parent inspects the files.
 */
#include "VeskCore/core/safe_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <gtest/gtest.h>

#include "fault_injection.h"
#include "file_test_helpers.h"
#include "support/lacking.h"
#include "support/temp_dir.h"
#include "support/expected_error.h"

namespace vesk {
namespace safe_write_test {
namespace {

using test::modeOf;
using test::readFile;
using test::statOf;
using Code = FileWriteError::Code;

// An access list in its extended-attribute form: owner rw, user 65534 r, group r, mask r, others none.
std::string accessListValue() {
  // Two 16-bit fields and one 32-bit field fill 8 bytes with no padding, so entries can be
  // appended as raw memory.
  struct Entry {
    std::uint16_t tag, perm;
    std::uint32_t id;
  };
  // 0xFFFFFFFF fills the id of entries that name no particular user. The mask is r, which matches
  // the group bits of 0640, so setting this list doesn't change the mode the test compares later.
  const Entry entries[] = {{0x01, 6, 0xFFFFFFFF}, {0x02, 4, 65534}, {0x04, 4, 0xFFFFFFFF}, {0x10, 4, 0xFFFFFFFF}, {0x20, 0, 0xFFFFFFFF}};
  // Four bytes of version come first, then five entries of 8 bytes, 44 in total.
  std::string value(4, '\0');
  std::uint32_t version = 2;
  std::memcpy(value.data(), &version, 4);
  for (const auto& e : entries) value.append(reinterpret_cast<const char*>(&e), sizeof e);
  return value;
}

std::string attribute(const std::filesystem::path& path, const char* name) {
  char buffer[256];
  ssize_t n = ::getxattr(path.c_str(), name, buffer, sizeof buffer);
  return n < 0 ? std::string("<none>") : std::string(buffer, static_cast<std::size_t>(n));
}

// Several errno values share one code, and those without a code of their own, such as ELOOP and
// EIO, become fileWriteUnknown. Tests that need the exact cause look at posixCode instead.
TEST(FileWriteError, CodesFollowErrno) {
  struct Case {
    int code;
    Code expected;
  } cases[] = {{EPERM, Code::fileWriteNoPermission}, {EACCES, Code::fileWriteNoPermission}, {ENOENT, Code::fileNoSuchFile},
               {ENOSPC, Code::fileWriteOutOfSpace},  {EDQUOT, Code::fileWriteOutOfSpace},   {EROFS, Code::fileWriteVolumeReadOnly},
               {ELOOP, Code::fileWriteUnknown},      {EIO, Code::fileWriteUnknown}};
  for (const auto& c : cases) EXPECT_EQ(FileWriteError::fromErrno(c.code, "/p").code, c.expected) << c.code;
  EXPECT_EQ(FileWriteError::fromErrno(EACCES, "/a/b").description(), "Couldn't write /a/b: Permission denied");
}

TEST(SafeWrite, CreatesMissingFiles) {
  // 0644 is what 0666 leaves under this mask, so a new file is expected to have the usual open
  // mode, not a private one.
  test::ScopedUmask mask(022);
  test::TempDir dir;
  EXPECT_EQ(SafeWrite::write("new", (dir / "a.txt").string()), SafeWrite::Mode::created);
  EXPECT_EQ(readFile(dir / "a.txt"), "new");
  EXPECT_EQ(modeOf(dir / "a.txt"), 0644u);

  // Through a link to a missing file: made at the link's destination.
  std::filesystem::create_directories(dir / "elsewhere");
  std::filesystem::create_symlink("elsewhere/b.txt", dir / "link");
  EXPECT_EQ(SafeWrite::write("via link", (dir / "link").string()), SafeWrite::Mode::created);
  EXPECT_EQ(readFile(dir / "elsewhere/b.txt"), "via link");
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "link"));

  // The missing parent folder isn't created; the write fails instead.
  auto missingFolder = SafeWrite::write("x", (dir / "nowhere/c.txt").string());
  ASSERT_FALSE(missingFolder);
  EXPECT_EQ(test::errorOf(missingFolder).code, Code::fileNoSuchFile);
}

// The new inode number proves that the file was replaced and not rewritten. Owner, group, mode,
// attributes and access list must all be carried over to the new file, while the modification time
// must not.
TEST(SafeWrite, AtomicWriteKeepsIdentity) {
  test::TempDir dir;
  auto file = dir.write("notes.txt", "old contents");
  // Another owner where the tests may give files away (as root).
  const bool root = ::geteuid() == 0;
  // Without root the file keeps the ids of the process, so the chown below still succeeds but the
  // owner check proves less.
  const uid_t owner = root ? 65534 : ::geteuid();
  const gid_t group = root ? 65534 : ::getegid();
  ASSERT_EQ(::chown(file.c_str(), owner, group), 0);
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  ASSERT_EQ(::setxattr(file.c_str(), "user.origin", "kept", 4, 0), 0);
  std::string acl = accessListValue();
  // Not every file system takes access lists, so a refusal here drops that one check instead of
  // failing the test.
  bool haveACL = ::setxattr(file.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) == 0;
  // A time far in the past, so that a copied time and a fresh one can't be confused.
  struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), old, 0), 0);
  auto before = statOf(file);

  EXPECT_EQ(SafeWrite::write("new", file.string()), SafeWrite::Mode::atomic);
  auto after = statOf(file);
  EXPECT_EQ(readFile(file), "new");
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_uid, owner);
  EXPECT_EQ(after.st_gid, group);
  // The mask drops the file type bits and keeps the permission and special bits.
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_EQ(attribute(file, "user.origin"), "kept");
  if (haveACL) {
    EXPECT_EQ(attribute(file, "system.posix_acl_access"), acl);
  }
  EXPECT_GT(after.st_mtim.tv_sec, 1000000000);  // a fresh time, not the copied one
  EXPECT_EQ(test::namesIn(dir.path()), std::vector<std::string>{"notes.txt"});
}

// Replacing a.txt by a rename would give it a new inode and leave b.txt with the old text. Writing
// in place keeps the two names on one file, and the shorter new text shows that the old tail is
// cut off.
TEST(SafeWrite, HardLinkedFileIsWrittenInPlace) {
  test::TempDir dir;
  auto file = dir.write("a.txt", "a rather long old text");
  std::filesystem::create_hard_link(file, dir / "b.txt");
  EXPECT_EQ(SafeWrite::write("short", file.string()), SafeWrite::Mode::inPlace);
  EXPECT_EQ(readFile(dir / "a.txt"), "short");
  EXPECT_EQ(readFile(dir / "b.txt"), "short");
  EXPECT_EQ(statOf(file).st_nlink, 2u);
}

TEST(SafeWrite, SpecialFilesAreWrittenInPlaceUntruncated) {
  test::TempDir dir;
  auto fifo = dir / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The reader has to be there first, since opening a pipe for writing normally waits for one.
  // O_NONBLOCK lets this open return without a writer.
  int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  // The 16 bytes fit in the pipe's buffer, so the write can finish before the same thread reads
  // them.
  EXPECT_EQ(SafeWrite::write("through the pipe", fifo.string()), SafeWrite::Mode::inPlace);
  char buffer[64] = {};
  ssize_t n = ::read(reader, buffer, sizeof buffer);
  ::close(reader);
  // A failed read returns -1, which is turned into an empty string here and not into a huge
  // length.
  EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0), "through the pipe");
  EXPECT_TRUE(std::filesystem::is_fifo(fifo));

  // When run as root, a replacement would put a plain file at /dev/null for the whole system, so
  // the device type is checked afterwards.
  EXPECT_EQ(SafeWrite::write("discarded", "/dev/null"), SafeWrite::Mode::inPlace);
  EXPECT_TRUE(std::filesystem::is_character_file("/dev/null"));
}

// Growing from 50 to 150 bytes needs 100 more, and 65536 must stay free on top. So 65635 available
// bytes are refused and 65636 are enough.
TEST(SafeWrite, FreeSpaceCheckBeforeInPlaceGrowth) {
  struct Case {
    std::uint64_t available;
    bool fits;
  } cases[] = {{100 + 65536 - 1, false}, {100 + 65536, true}, {0, false}};
  for (const auto& c : cases) {
    test::TempDir dir;
    auto file = dir.write("a.txt", std::string(50, 'o'));
    // The second name forces the in-place path, where running out of room midway would already
    // have damaged the old contents.
    std::filesystem::create_hard_link(file, dir / "b.txt");
    // Stands in for the real question about free space, so the limit can be tested to the byte on
    // any disk.
    auto answer = [&](const std::string&) { return std::optional<std::uint64_t>(c.available); };
    auto written = SafeWrite::write(std::string(150, 'n'), file.string(), answer);
    if (c.fits) {
      EXPECT_EQ(written, SafeWrite::Mode::inPlace) << c.available;
      EXPECT_EQ(readFile(file), std::string(150, 'n'));
    } else {
      ASSERT_FALSE(written) << c.available;
      EXPECT_EQ(test::errorOf(written).code, Code::fileWriteOutOfSpace);
      EXPECT_EQ(test::errorOf(written).posixCode, ENOSPC);
      EXPECT_EQ(test::errorOf(written).path, file.string());
      // The old 50 bytes are intact, so the refusal came before the file was touched.
      EXPECT_EQ(readFile(file), std::string(50, 'o'));
    }
  }
  // Shrinking needs no room at all.
  test::TempDir dir;
  auto file = dir.write("a.txt", std::string(50, 'o'));
  std::filesystem::create_hard_link(file, dir / "b.txt");
  // In unsigned numbers a growth of 1 - 50 would wrap round to an enormous need, and with 0 bytes
  // available this write would be refused.
  EXPECT_EQ(SafeWrite::write("x", file.string(), [](const std::string&) { return std::optional<std::uint64_t>(0); }),
            SafeWrite::Mode::inPlace);
}

// A disk that fills up under the write: atomic writes keep the old file and
// leave no temporary file; in-place writes are refused before a byte changes.
TEST(SafeWrite, FullDiskLeavesOldContents) {
  if (!test::faultInjectionAvailable()) VESK_SKIP_LACKING(::vesk::test::Lacking::seccomp) << "no seccomp on this architecture";
  struct Case {
    const char* name;
    bool hardLinked;
    // Each case fails the system call its own path depends on: write for the temporary file,
    // fallocate for reserving room in place.
    std::vector<test::SyscallFault> faults;
  } cases[] = {
      {"atomic", false, {{SYS_write, ENOSPC, 3}}},
      {"in place, no blocks to reserve", true, {{SYS_fallocate, ENOSPC, 3}}},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    auto file = dir.write("a.txt", "old contents");
    if (c.hardLinked) std::filesystem::create_hard_link(file, dir / "b.txt");
    // The faults are set up for the child alone, so the parent can still read files and report
    // normally. Exit code 0 means the expected error, 1 that the write went through, 2 a different
    // error.
    auto outcome = test::runInChild(
        [&](const auto& report) {
          auto written = SafeWrite::write(std::string(100000, 'n'), file.string());
          if (written) return 1;
          report(test::errorOf(written).description());
          return test::errorOf(written).code == Code::fileWriteOutOfSpace ? 0 : 2;
        },
        test::faultyChild(c.faults));
    EXPECT_TRUE(outcome.exited && outcome.exitCode == 0) << c.name << ": " << outcome.exitCode << " " << outcome.message;
    // The message names a.txt even when the call that failed was working on a temporary file.
    EXPECT_EQ(outcome.message, "Couldn't write " + file.string() + ": " + std::strerror(ENOSPC)) << c.name;
    EXPECT_EQ(readFile(file), "old contents") << c.name;
    // b.txt belongs to the hard-linked case; any other extra name would be a temporary file left
    // behind.
    auto expectedNames = c.hardLinked ? std::vector<std::string>{"a.txt", "b.txt"} : std::vector<std::string>{"a.txt"};
    EXPECT_EQ(test::namesIn(dir.path()), expectedNames) << c.name;
  }
}

// No temporary file can be created in a folder with mode 0555, so the file's own mode decides:
// 0666 can still be written in place, 0444 can't be written at all.
TEST(SafeWrite, ReadOnlyFolder) {
  struct Case {
    const char* name;
    mode_t fileMode;
    bool succeeds;
  } cases[] = {{"writable file", 0666, true}, {"read-only file", 0444, false}};
  for (const auto& c : cases) {
    test::TempDir dir;
    // The child may run as another user, who needs search permission on the outer folder to reach
    // the file.
    std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
    auto file = dir.write("locked/a.txt", "old");
    ASSERT_EQ(::chmod(file.c_str(), c.fileMode), 0);
    // Comes after the file is made, since without root nothing could be added to the folder any
    // more.
    ASSERT_EQ(::chmod((dir / "locked").c_str(), 0555), 0);
    // Root ignores these permission bits, so the write has to happen in an unprivileged child.
    // Exit code 0 means written in place, 1 written some other way, 3 refused with the expected
    // code and path, 2 any other error.
    auto outcome = test::runInChild(
        [&](const auto& report) {
          auto written = SafeWrite::write("new", file.string());
          if (written) return *written == SafeWrite::Mode::inPlace ? 0 : 1;
          report(test::errorOf(written).description());
          return test::errorOf(written).code == Code::fileWriteNoPermission && test::errorOf(written).path == file.string() ? 3 : 2;
        },
        test::unprivilegedChild());
    ASSERT_TRUE(outcome.exited) << c.name;
    EXPECT_EQ(outcome.exitCode, c.succeeds ? 0 : 3) << c.name << ": " << outcome.message;
    EXPECT_EQ(readFile(file), c.succeeds ? "new" : "old") << c.name;
    EXPECT_EQ(test::namesIn(dir / "locked"), std::vector<std::string>{"a.txt"}) << c.name;
  }
}

// The limit matches SafeFile::resolvingLinks, with 31 links followed and 32 not, but here a longer
// chain is an error. Linux itself follows up to 40 links, so ELOOP at 32 comes from the writer's
// own count.
TEST(SafeWrite, LinkChains) {
  struct Case {
    int links;
    bool followed;
  } cases[] = {{1, true}, {31, true}, {32, false}, {40, false}};
  for (const auto& c : cases) {
    test::TempDir dir;
    dir.write("file", "old");
    auto first = test::linkChain(dir.path(), c.links, "file");
    auto written = SafeWrite::write("new", first.string());
    if (c.followed) {
      // The file at the end of the chain is the one replaced, so the links leading to it stay
      // valid.
      EXPECT_EQ(written, SafeWrite::Mode::atomic) << c.links;
      EXPECT_EQ(readFile(dir / "file"), "new");
    } else {
      ASSERT_FALSE(written) << c.links;
      EXPECT_EQ(test::errorOf(written).posixCode, ELOOP);
      EXPECT_EQ(test::errorOf(written).code, Code::fileWriteUnknown);
      EXPECT_EQ(test::errorOf(written).path, first.string());  // the path as given
      EXPECT_EQ(readFile(dir / "file"), "old");
    }
  }
}

TEST(SafeWrite, ResolvingSymlinks) {
  test::TempDir dir;
  std::filesystem::create_directories(dir / "sub");
  // The expected result keeps "sub/.." as written. If sub were itself a link, dropping the two
  // parts as text could name a different place.
  std::filesystem::create_symlink("../target", dir / "sub/relative");
  // Relative destinations join the link's own folder; nothing is standardized.
  EXPECT_EQ(SafeWrite::resolvingSymlinks((dir / "sub/relative").string()), (dir / "sub/../target").string());
  // A path that isn't a link, or doesn't exist, comes back unchanged.
  EXPECT_EQ(SafeWrite::resolvingSymlinks((dir / "plain").string()), (dir / "plain").string());
  // A destination far longer than 1024 bytes is followed whole.
  std::string longTarget = dir.path().string();
  while (longTarget.size() < 3000) longTarget += "/" + std::string(100, 'y');
  // A link's destination needn't exist, so no folders have to be made for these long paths.
  std::filesystem::create_symlink(longTarget, dir / "long");
  EXPECT_EQ(SafeWrite::resolvingSymlinks((dir / "long").string()), longTarget);
  // The longest destination the system allows (PATH_MAX - 1 bytes) is read whole too.
  std::string longest = "/" + std::string(200, 'z');
  while (longest.size() < 4095) longest += "/" + std::string(std::min<std::size_t>(200, 4095 - longest.size() - 1), 'z');
  // Twenty pieces of 201 bytes make 4020, and the last is cut to a slash and 74 letters, which
  // gives 4095 exactly. No piece is longer than 200 letters, below the usual limit of 255 for one
  // name.
  ASSERT_EQ(longest.size(), 4095u);
  // readlink cuts a long destination without an error, so a result that fills the buffer can't be
  // told from a shortened one. The greatest length tests that edge.
  std::filesystem::create_symlink(longest, dir / "longest");
  EXPECT_EQ(SafeWrite::resolvingSymlinks((dir / "longest").string()), longest);
}

}  // namespace
}  // namespace safe_write_test
}  // namespace vesk
