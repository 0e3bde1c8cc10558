// The `write` job: conditional replacement of one file from standard input.
#include <gmock/gmock.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <csignal>
#include <ctime>
#include <set>
#include <thread>

#include <filesystem>

#include "remote_harness.h"
#include "support/program_run.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace vesk::test;
using namespace std::chrono_literals;

namespace {

long long mtimeMs(const fs::path& p) {
  struct stat s {};
  stat(p.c_str(), &s);
  return s.st_mtim.tv_sec * 1000LL + s.st_mtim.tv_nsec / 1000000;
}

struct stat statOf(const fs::path& p) {
  struct stat s {};
  lstat(p.c_str(), &s);
  return s;
}

ProgramResult writeFile(const fs::path& path, const std::string& content, std::optional<long long> base = {},
                        std::optional<std::string> announced = {}) {
  std::vector<std::string> args{"write", path.string(), announced.value_or(std::to_string(content.size()))};
  if (base) {
    args.push_back("--if-modified");
    args.push_back(std::to_string(*base));
  }
  ProgramOptions options;
  options.input = content;
  return runProgram(builtProgram("vesk-remote"), args, options);
}

std::string successLine(const fs::path& p) {
  struct stat s = statOf(p);
  return std::to_string(mtimeMs(p)) + " " + std::to_string(s.st_size) + "\n";
}

TEST(RemoteWrite, WritesAndReportsTheNewTimeAndSize) {
  TempDir dir;
  auto file = dir.write("f.txt", "old content");
  struct Case {
    std::string name;
    std::string content;
    std::optional<long long> base;
  } cases[] = {
      {"matching base time", "new", mtimeMs(file)},
      {"no base time", "newer", std::nullopt},
      {"base time 0 writes whatever the state", "again", 0},
      {"empty content", "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = writeFile(file, c.content, c.base);
    EXPECT_EQ(r.exitCode, 0) << c.name << r.err;
    EXPECT_EQ(readFile(file), c.content) << c.name;
    EXPECT_EQ(r.out, successLine(file)) << c.name;
  }
  // No temporary files are left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(RemoteWrite, ANewFileGetsTheCreationMaskAndAnOldOneKeepsItsMode) {
  TempDir dir;
  auto fresh = dir / "new.txt";
  auto r = writeFile(fresh, "x");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(statOf(fresh).st_mode & 07777, 0666 & ~mask);
  auto tool = dir.write("tool.sh", "#!/bin/sh\n");
  chmod(tool.c_str(), 0755);
  ASSERT_EQ(writeFile(tool, "#!/bin/sh\necho\n").exitCode, 0);
  EXPECT_EQ(statOf(tool).st_mode & 07777, 0755u);
}

TEST(RemoteWrite, SetIdBitsAreNotCarriedOntoAFileWithANewOwner) {
  TempDir dir;
  auto file = dir.write("suid", "x");
  ASSERT_EQ(chown(file.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(chmod(file.c_str(), 06755), 0);
  ASSERT_EQ(writeFile(file, "y").exitCode, 0);
  struct stat s = statOf(file);
  EXPECT_EQ(s.st_uid, getuid());
  EXPECT_EQ(s.st_mode & 07777, 0755u);
}

TEST(RemoteWrite, AChangedOrDeletedFileIsAConflictAndInputIsNotRead) {
  TempDir dir;
  auto file = dir.write("f.txt", "theirs");
  long long seen = mtimeMs(file) - 1000;
  auto gone = dir / "gone.txt";
  for (const auto& path : {file, gone}) {
    // Standard input stays open and empty: reading it would hang.
    Running run(builtProgram("vesk-remote"), {"write", path.string(), "5", "--if-modified", std::to_string(seen)});
    EXPECT_EQ(run.wait(5s), 9) << path;
    EXPECT_EQ(run.err(), "changed on the server\n");
    EXPECT_EQ(run.out(), "");
  }
  EXPECT_EQ(readFile(file), "theirs");
  EXPECT_FALSE(fs::exists(gone));
}

TEST(RemoteWrite, ShortInputLeavesTheFileUnchanged) {
  TempDir dir;
  auto file = dir.write("f.txt", "keep me");
  auto r = writeFile(file, "abc", std::nullopt, "10");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "the connection dropped part-way, so the file wasn't changed\n");
  EXPECT_EQ(readFile(file), "keep me");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(RemoteWrite, WrongArgumentsAreUsageErrors) {
  TempDir dir;
  auto file = (dir / "f").string();
  std::vector<std::vector<std::string>> cases = {
      {"write"},
      {"write", file},
      {"write", file, "-1"},
      {"write", file, "1", "--if-modified"},
      {"write", file, "1", "--since", "5"},
      {"write", file, "1", "--if-modified", "5", "extra"},
  };
  for (const auto& args : cases) {
    auto r = runProgram(builtProgram("vesk-remote"), args);
    EXPECT_EQ(r.exitCode, 64) << ::testing::PrintToString(args);
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(fs::exists(file));
  }
}

TEST(RemoteWrite, WritingThroughALinkReplacesItsTarget) {
  TempDir dir;
  auto target = dir.write("real.txt", "old");
  fs::create_symlink("real.txt", dir / "link.txt");
  ASSERT_EQ(writeFile(dir / "link.txt", "new", mtimeMs(target)).exitCode, 0);
  EXPECT_TRUE(fs::is_symlink(dir / "link.txt"));
  EXPECT_EQ(readFile(target), "new");
}

TEST(RemoteWrite, FallsBackToWritingInPlace) {
  TempDir dir;
  // A name so long that the temporary name cannot be made.
  auto longName = dir.write(std::string(250, 'n'), "a much longer old content");
  ino_t inode = statOf(longName).st_ino;
  auto r = writeFile(longName, "short", mtimeMs(longName));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(readFile(longName), "short");
  EXPECT_EQ(statOf(longName).st_ino, inode);
  EXPECT_EQ(r.out, successLine(longName));

  // A folder the user cannot write to, holding a file the user can.
  fs::create_directories(dir / "locked");
  auto file = dir.write("locked/f.txt", "old old old");
  ASSERT_EQ(chown(file.c_str(), kNobody, kNobody), 0);
  chmod((dir / "locked").c_str(), 0755);
  openToOthers(dir / "locked");
  SpawnOptions asNobody;
  asNobody.user = kNobody;
  Running run(builtProgram("vesk-remote"), {"write", file.string(), "3"}, asNobody);
  run.send("new");
  run.closeInput();
  ASSERT_EQ(run.wait(), 0) << run.err();
  EXPECT_EQ(readFile(file), "new");
  EXPECT_EQ(statOf(file).st_uid, kNobody);
}

TEST(RemoteWrite, OtherFailuresNameTheSystemError) {
  TempDir dir;
  auto r = writeFile(dir / "no/such/folder/f", "x");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "No such file or directory\n");
}

// In place, the whole size is reserved first: storage that refuses it leaves
// the old content whole: a write that went ahead anyway would leave the new
// content there.
TEST(RemoteWrite, InPlaceRefusesWhatTheStorageCannotHoldAndKeepsTheOldContent) {
  struct Case {
    std::string name;
    int reservationError;
    bool written;
  } cases[] = {
      {"full disk", ENOSPC, false},
      {"over quota", EDQUOT, false},
      {"storage that cannot reserve", EOPNOTSUPP, true},
  };
  const std::string old = "old old old";
  const std::string fresh = "new content, longer than the old";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // A folder the user cannot write to, holding a file the user can: in place.
    fs::create_directories(dir / "locked");
    auto file = dir.write("locked/f.txt", old);
    ASSERT_EQ(chown(file.c_str(), kNobody, kNobody), 0);
    chmod((dir / "locked").c_str(), 0755);
    openToOthers(dir / "locked");
    SpawnOptions options;
    options.user = kNobody;
    options.failingCalls = {{SYS_fallocate, c.reservationError}};
    Running run(builtProgram("vesk-remote"), {"write", file.string(), std::to_string(fresh.size())}, options);
    run.send(fresh);
    run.closeInput();
    if (c.written) {
      ASSERT_EQ(run.wait(), 0) << run.err();
      EXPECT_EQ(readFile(file), fresh);
    } else {
      EXPECT_EQ(run.wait(), 1);
      EXPECT_EQ(run.err(), std::string(std::strerror(c.reservationError)) + "\n");
      EXPECT_EQ(readFile(file), old);
      EXPECT_EQ(run.out(), "");
    }
  }
}

// Past the file size limit (ulimit -f) the system sends SIGXFSZ, whose
// default action would end the job before it could clean up after itself.
TEST(RemoteWrite, PastTheFileSizeLimitTheWriteFailsAndLeavesNothingBehind) {
  struct Case {
    std::string name;
    std::string file;
  } cases[] = {
      {"through a temporary file", "f.txt"},
      {"in place", std::string(250, 'n')},
  };
  const std::string old = "old content";
  const std::string fresh(4096, 'x');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto file = dir.write(c.file, old);
    // One block of 512 bytes.
    Running run("/bin/sh",
                {"-c", "ulimit -f 1 && exec \"$0\" write \"$1\" \"$2\"", builtProgram("vesk-remote").string(),
                 file.string(), std::to_string(fresh.size())});
    run.send(fresh);
    run.closeInput();
    EXPECT_EQ(run.wait(), 1);
    EXPECT_EQ(run.err(), "File too large\n");
    EXPECT_EQ(run.out(), "");
    EXPECT_EQ(readFile(file), old);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  }
}

// The entries of a folder but the ones named.
std::set<std::string> namesIn(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& entry : fs::directory_iterator(folder)) out.insert(entry.path().filename().string());
  return out;
}

// A write killed part-way: answers the name of what it left beside the file.
std::string killedWrite(const fs::path& file) {
  const auto before = namesIn(file.parent_path());
  Running run(builtProgram("vesk-remote"), {"write", file.string(), "100"});
  run.send("partial");
  // The partial bytes are on disk once the temporary holds them.
  std::string left;
  for (int i = 0; i < 500 && left.empty(); ++i) {
    for (const auto& name : namesIn(file.parent_path())) {
      if (!before.count(name) && fs::file_size(file.parent_path() / name) == 7) left = name;
    }
    if (left.empty()) std::this_thread::sleep_for(10ms);
  }
  kill(run.pid(), SIGKILL);
  run.wait();
  return left;
}

void age(const fs::path& path, std::chrono::hours by) {
  fs::last_write_time(path, fs::file_time_type::clock::now() - by);
}

// What a killed write left beside its file goes at a later write of that
// file, when it is surely ours: its own temporary name, the user's, mode
// 0600, untouched for a day. Names that only look like one stay, whatever
// their age, and the folder is never read for them.
TEST(RemoteWrite, OnlyTheFilesOwnOldLeftoverTemporaryIsTidiedAway) {
  struct Case {
    std::string name;
    std::vector<std::pair<long, int>> failingCalls;
  } cases[] = {
      {"folder readable", {}},
      {"folder listing refused", {{SYS_getdents64, EPERM}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto file = dir.write("a.txt", "old");
    const std::string oldLeftover = killedWrite(file);
    const std::string freshLeftover = killedWrite(file);
    // One of its names, but not as the job makes it: another mode.
    const std::string otherMode = killedWrite(file);
    ASSERT_FALSE(oldLeftover.empty() || freshLeftover.empty() || otherMode.empty());
    age(dir / oldLeftover, 49h);
    age(dir / freshLeftover, 1h);
    ASSERT_EQ(chmod((dir / otherMode).c_str(), 0644), 0);
    age(dir / otherMode, 49h);
    struct LookAlike {
      std::string name;
      mode_t mode;
    } lookAlikes[] = {
        {"notes.vesk-backup", 0600}, {"deploy.vesk-remote", 0600}, {"report.vesk-2023ab", 0644},
        {"a.txt.vesk-Ab12Cd", 0600},  // the shape, not one of its names
        {".vesk-Ab12Cd", 0600},
    };
    for (const auto& lookAlike : lookAlikes) {
      auto path = dir.write(lookAlike.name, "the person's");
      ASSERT_EQ(chmod(path.c_str(), lookAlike.mode), 0);
      age(path, 49h);
    }
    SpawnOptions options;
    options.failingCalls = c.failingCalls;
    Running run(builtProgram("vesk-remote"), {"write", file.string(), "3"}, options);
    run.send("new");
    run.closeInput();
    ASSERT_EQ(run.wait(), 0) << run.err();
    EXPECT_EQ(readFile(file), "new");
    EXPECT_FALSE(fs::exists(dir / oldLeftover));
    EXPECT_TRUE(fs::exists(dir / freshLeftover)) << "a write may still be at it";
    EXPECT_TRUE(fs::exists(dir / otherMode));
    for (const auto& lookAlike : lookAlikes) EXPECT_EQ(readFile(dir / lookAlike.name), "the person's") << lookAlike.name;
  }
}

// A file whose own name has the shape of a temporary is never taken for
// one: a save of it cut short leaves it as it was.
TEST(RemoteWrite, AFileNamedLikeATemporarySurvivesASaveCutShort) {
  TempDir dir;
  for (const std::string name : {"notes.vesk-backup", "old.vesk-Ab12Cd"}) {
    SCOPED_TRACE(name);
    auto file = dir.write(name, "kept");
    ASSERT_EQ(chmod(file.c_str(), 0600), 0);
    age(file, 49h);
    auto r = writeFile(file, "new", std::nullopt, std::string("100"));
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(readFile(file), "kept");
  }
}

// A write in place that is refused gives back the storage it reserved, and
// tests the size limit before reserving anything: a file past the limit
// must not keep blocks that fill the disk for everyone.
TEST(RemoteWrite, ARefusedWriteInPlaceKeepsNoReservedStorage) {
  TempDir dir;
  const std::string old = "old!";
  auto file = dir.write(std::string(250, 'n'), old);  // too long a name for a temporary: in place
  const long long size = 16LL << 20;
  struct stat before = statOf(file);
  Running run("/bin/sh", {"-c", "ulimit -f 8 && exec \"$0\" write \"$1\" \"$2\"", builtProgram("vesk-remote").string(),
                          file.string(), std::to_string(size)});
  std::string chunk(1 << 20, 'x');
  for (long long sent = 0; sent < size; sent += static_cast<long long>(chunk.size())) run.send(chunk);
  run.closeInput();
  EXPECT_EQ(run.wait(), 1);
  EXPECT_EQ(run.err(), "File too large\n");
  EXPECT_EQ(readFile(file), old);
  EXPECT_LE(statOf(file).st_blocks, before.st_blocks + 8) << "blocks reserved past the end were kept";
  EXPECT_EQ(statOf(file).st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(statOf(file).st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

TEST(RemoteWrite, ADanglingLinkGetsItsTargetWrittenAndStaysALink) {
  TempDir dir;
  fs::create_directories(dir / "sub");
  struct Case {
    std::string name;
    fs::path link;
    fs::path target;
  } cases[] = {
      {"relative", dir / "rel.txt", dir / "made.txt"},
      {"absolute, into another folder", dir / "abs.txt", dir / "sub" / "far.txt"},
      {"through a second link", dir / "outer.txt", dir / "sub" / "end.txt"},
  };
  fs::create_symlink("made.txt", dir / "rel.txt");
  fs::create_symlink(dir / "sub" / "far.txt", dir / "abs.txt");
  fs::create_symlink("end.txt", dir / "sub" / "inner.txt");
  fs::create_symlink("sub/inner.txt", dir / "outer.txt");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = writeFile(c.link, "content of " + c.name);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(fs::is_symlink(c.link));
    EXPECT_EQ(readFile(c.target), "content of " + c.name);
    EXPECT_EQ(r.out, successLine(c.target));
  }
  // Links in a circle lead to no file: refused, and both stay links.
  fs::create_symlink("b", dir / "a");
  fs::create_symlink("a", dir / "b");
  auto r = writeFile(dir / "a", "x");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "Too many levels of symbolic links\n");
  EXPECT_TRUE(fs::is_symlink(dir / "a"));
  EXPECT_TRUE(fs::is_symlink(dir / "b"));
}

}  // namespace
