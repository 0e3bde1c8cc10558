// The `write` job: conditional replacement of one file from standard input.
#include <gmock/gmock.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <csignal>
#include <ctime>
#include <memory>
#include <set>
#include <thread>
#include <tuple>

#include <filesystem>
#include <fstream>

#include "remote_harness.h"
#include "support/eventually.h"
#include "support/file_locks.h"
#include "support/forked.h"
#include "support/program_run.h"
#include "support/temp_dir.h"

namespace write_test {

namespace fs = std::filesystem;
using namespace vesk::test;
using namespace std::chrono_literals;

namespace {

// A write job given its bytes whole and run to its end: its exit code, what
// it printed and what it said on error.
struct WriteEnd {
  std::optional<int> code;
  std::string out, err;
};

WriteEnd writeWhole(const std::vector<std::string>& args, const std::string& bytes, SpawnOptions options = {}) {
  Running run(builtProgram("vesk-remote"), args, std::move(options));
  run.send(bytes);
  run.closeInput();
  WriteEnd end;
  end.code = run.wait();
  end.out = run.out();
  end.err = run.err();
  return end;
}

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

// The writers' lock file of the file now at the path, in the test's home.
fs::path writersLockOf(const fs::path& file) {
  struct stat s {};
  stat(file.c_str(), &s);
  char name[48];
  std::snprintf(name, sizeof name, "%llx-%llx", static_cast<unsigned long long>(s.st_dev),
                static_cast<unsigned long long>(s.st_ino));
  return fs::path(std::getenv("HOME")) / ".vesk" / "locks" / name;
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

TEST(RemoteWrite, OtherFailuresNameTheSystemError) {
  TempDir dir;
  auto r = writeFile(dir / "no/such/folder/f", "x");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "No such file or directory\n");
}

// Options under which the storage has no unnamed files: the temporary
// file then has a name from the start.
SpawnOptions withNamedTemporaries(SpawnOptions options = {}) {
  options.failingFlags.push_back({SYS_openat, 2, __O_TMPFILE, EOPNOTSUPP});
  return options;
}

// Options under which the file's folder takes no new file under any name
// (creating one is refused, as in a folder the person may not write): a
// file that is there is then written in place. Opening a file that may be
// there already (the writers' lock file) stays allowed.
SpawnOptions inPlace(SpawnOptions options = {}) {
  options.failingFlags.push_back({SYS_openat, 2, __O_TMPFILE, EACCES});
  options.failingFlags.push_back({SYS_openat, 2, O_CREAT | O_EXCL, EACCES});
  return options;
}

// The entries of a folder.
std::set<std::string> namesIn(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& entry : fs::directory_iterator(folder)) out.insert(entry.path().filename().string());
  return out;
}

// The storage a file holds, in 512-byte blocks.
long long blocksOf(const fs::path& p) { return statOf(p).st_blocks; }

// Only where the folder takes no new file under any name is a file that is
// there written in place: a name too long for a temporary named after it
// gets a short one of its own in the same folder, and the file is replaced
// whole.
TEST(RemoteWrite, FallsBackToWritingInPlace) {
  TempDir dir;
  {
    auto file = dir.write("a.txt", "a much longer old content");
    ino_t inode = statOf(file).st_ino;
    const WriteEnd run =
        writeWhole({"write", file.string(), "5", "--if-modified", std::to_string(mtimeMs(file))}, "short", inPlace());
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(readFile(file), "short");
    EXPECT_EQ(statOf(file).st_ino, inode);
    EXPECT_EQ(run.out, successLine(file));
  }
  {
    // A name so long that no temporary named after it can be made.
    auto longName = dir.write(std::string(250, 'n'), "a much longer old content");
    for (const auto& options : {SpawnOptions{}, withNamedTemporaries()}) {
      // Held open, the old file's inode is not given to another meanwhile.
      const int old = open(longName.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(old, 0);
      const ino_t inode = statOf(longName).st_ino;
      auto before = namesIn(dir.path());
      const WriteEnd run = writeWhole(
          {"write", longName.string(), "5", "--if-modified", std::to_string(mtimeMs(longName))}, "short", options);
      ASSERT_EQ(run.code, 0) << run.err;
      EXPECT_EQ(readFile(longName), "short");
      EXPECT_NE(statOf(longName).st_ino, inode) << "replaced whole, not in place";
      EXPECT_EQ(run.out, successLine(longName));
      EXPECT_EQ(namesIn(dir.path()), before);
      close(old);
      dir.write(longName.filename().string(), "a much longer old content");
    }
  }

  // A folder the user cannot write to, holding a file the user can.
  fs::create_directories(dir / "locked");
  auto file = dir.write("locked/f.txt", "old old old");
  ASSERT_EQ(chown(file.c_str(), kNobody, kNobody), 0);
  chmod((dir / "locked").c_str(), 0755);
  openToOthers(dir / "locked");
  // A home of the user's own, for the writers' lock.
  fs::create_directories(dir / "home");
  ASSERT_EQ(chown((dir / "home").c_str(), kNobody, kNobody), 0);
  SpawnOptions asNobody;
  asNobody.user = kNobody;
  asNobody.env = {"HOME=" + (dir / "home").string()};
  const WriteEnd run = writeWhole({"write", file.string(), "3"}, "new", asNobody);
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(readFile(file), "new");
  EXPECT_EQ(statOf(file).st_uid, kNobody);
}

// In place, the room the new bytes need (the holes they fill and what
// goes past the end) is known before the first is written: storage without
// it leaves the old content whole and holding no more blocks than before.
TEST(RemoteWrite, InPlaceRefusesWhatTheStorageCannotHoldAndKeepsTheOldContent) {
  SmallDisk disk(4 << 20);
  ASSERT_TRUE(disk.ready());
  const std::string name = "a.txt";
  const std::string old = "old old old";
  struct Case {
    std::string name;
    long long sparseSize;  // 0: a plain file of the old content
    long long newSize;
    bool written;
  } cases[] = {
      {"larger than the free room", 0, 6 << 20, false},
      {"over the holes of a sparse file", 1LL << 30, 6 << 20, false},
      {"into the holes of a sparse file, with room", 1LL << 30, 1 << 20, true},
      {"larger, with room", 0, 1 << 20, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = disk.outside(name);
    {
      std::ofstream(file, std::ios::binary | std::ios::trunc) << old;
    }
    if (c.sparseSize > 0) fs::resize_file(file, static_cast<std::uintmax_t>(c.sparseSize));
    const struct stat before = statOf(file);
    Running run(builtProgram("vesk-remote"), {"write", (disk.inside() / name).string(), std::to_string(c.newSize)},
                disk.spawn(inPlace()));
    std::string fresh(static_cast<std::size_t>(c.newSize), 'x');
    run.send(fresh);
    run.closeInput();
    if (c.written) {
      ASSERT_EQ(run.wait(), 0) << run.err();
      EXPECT_TRUE(readFile(file) == fresh);
    } else {
      EXPECT_EQ(run.wait(), 1);
      EXPECT_EQ(run.err(), std::string(std::strerror(ENOSPC)) + "\n");
      EXPECT_EQ(run.out(), "");
      EXPECT_EQ(statOf(file).st_size, before.st_size);
      EXPECT_EQ(blocksOf(file), before.st_blocks) << "holes filled or room kept";
      std::ifstream in(file, std::ios::binary);
      std::string front(old.size(), '\0');
      in.read(front.data(), static_cast<std::streamsize>(front.size()));
      EXPECT_EQ(front, old);
    }
    fs::remove(file);
  }
  // A new file the write made itself goes again when refused.
  const WriteEnd run = writeWhole({"write", (disk.inside() / name).string(), std::to_string(6 << 20)},
                                  std::string(6 << 20, 'x'), disk.spawn());
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(namesIn(disk.outside()), std::set<std::string>{});
}

// Storage that cannot tell its free room does not stop a write in place.
TEST(RemoteWrite, InPlaceWritesWhereTheStorageCannotTellItsRoom) {
  TempDir dir;
  auto file = dir.write("a.txt", "old old old");
  SpawnOptions options = inPlace();
  options.failingCalls = {{SYS_fstatfs, ENOSYS}, {SYS_statfs, ENOSYS}};
  const WriteEnd run = writeWhole({"write", file.string(), "3"}, "new", options);
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(readFile(file), "new");
}

// Past the file size limit (ulimit -f) the system sends SIGXFSZ, whose
// default action would end the job before it could clean up after itself.
TEST(RemoteWrite, PastTheFileSizeLimitTheWriteFailsAndLeavesNothingBehind) {
  struct Case {
    std::string name;
    SpawnOptions options;
  } cases[] = {
      {"through a temporary file", {}},
      {"in place", inPlace()},
  };
  const std::string old = "old content";
  const std::string fresh(4096, 'x');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto file = dir.write("f.txt", old);
    // One block of 512 bytes.
    Running run("/bin/sh",
                {"-c", "ulimit -f 1 && exec \"$0\" write \"$1\" \"$2\"", builtProgram("vesk-remote").string(),
                 file.string(), std::to_string(fresh.size())},
                c.options);
    run.send(fresh);
    run.closeInput();
    EXPECT_EQ(run.wait(), 1);
    EXPECT_EQ(run.err(), "File too large\n");
    EXPECT_EQ(run.out(), "");
    EXPECT_EQ(readFile(file), old);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  }
}

// A new file beside `file` that holds `bytes` bytes: the temporary of a
// write under way; empty when none comes.
std::string temporaryHolding(const fs::path& file, const std::set<std::string>& before, std::uintmax_t bytes) {
  for (int i = 0; i < 1000; ++i) {
    for (const auto& name : namesIn(file.parent_path())) {
      std::error_code error;
      if (!before.count(name) && fs::file_size(file.parent_path() / name, error) == bytes) return name;
    }
    std::this_thread::sleep_for(10ms);
  }
  return {};
}

// Writes with named temporaries, all under way at once, then killed:
// answers the names they left.
std::vector<std::string> killedWrites(const fs::path& file, int count) {
  std::vector<std::unique_ptr<Running>> runs;
  std::vector<std::string> left;
  for (int i = 0; i < count; ++i) {
    const auto before = namesIn(file.parent_path());
    runs.push_back(std::make_unique<Running>(builtProgram("vesk-remote"), std::vector<std::string>{"write", file.string(), "100"},
                                             withNamedTemporaries()));
    runs.back()->send("partial");
    left.push_back(temporaryHolding(file, before, 7));
  }
  for (auto& run : runs) {
    kill(run->pid(), SIGKILL);
    run->wait();
  }
  return left;
}

void age(const fs::path& path, std::chrono::hours by) {
  fs::last_write_time(path, fs::file_time_type::clock::now() - by);
}

// Every write holds a lock on its temporary while it runs. A later write of
// the file takes the temporaries of its own names that nobody holds (those
// of killed writes, whatever their mode and age) and leaves the one of a
// write still at it, which then finishes; names that only look like one
// stay, and the folder is never read for them.
TEST(RemoteWrite, OnlyTheTemporariesOfEndedWritesOfTheFileAreTidiedAway) {
  struct Case {
    std::string name;
    SpawnOptions later;
  } cases[] = {
      {"folder readable", {}},
      {"folder listing refused", [] {
         SpawnOptions options;
         options.failingCalls = {{SYS_getdents64, EPERM}};
         return options;
       }()},
      {"storage without unnamed files", withNamedTemporaries()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto file = dir.write("a.txt", "old");
    // A write still at it.
    const auto beforeRunning = namesIn(dir.path());
    Running running(builtProgram("vesk-remote"), {"write", file.string(), "10"}, withNamedTemporaries());
    running.send("first");
    const std::string held = temporaryHolding(file, beforeRunning, 5);
    ASSERT_FALSE(held.empty());
    const auto killed = killedWrites(file, 4);
    const std::string oldLeftover = killed[0], freshLeftover = killed[1], otherMode = killed[2];
    const std::string othersOwn = killed[3];  // one of its names, but another user's file
    ASSERT_FALSE(oldLeftover.empty() || freshLeftover.empty() || otherMode.empty() || othersOwn.empty());
    age(dir / oldLeftover, 49h);
    age(dir / freshLeftover, 1h);
    ASSERT_EQ(chmod((dir / otherMode).c_str(), 0644), 0);
    ASSERT_EQ(chown((dir / othersOwn).c_str(), kNobody, kNobody), 0);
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
    const WriteEnd run = writeWhole({"write", file.string(), "3"}, "new", c.later);
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(readFile(file), "new");
    for (const auto& gone : {oldLeftover, freshLeftover, otherMode}) EXPECT_FALSE(fs::exists(dir / gone)) << gone;
    EXPECT_TRUE(fs::exists(dir / held)) << "the temporary of a write under way";
    EXPECT_TRUE(fs::exists(dir / othersOwn)) << "another user's";
    for (const auto& lookAlike : lookAlikes) EXPECT_EQ(readFile(dir / lookAlike.name), "the person's") << lookAlike.name;
    running.send("-last");
    running.closeInput();
    ASSERT_EQ(running.wait(), 0) << running.err();
    EXPECT_EQ(readFile(file), "first-last");
    EXPECT_FALSE(fs::exists(dir / held));
  }
}

// The signals a write can be sent (the app's own, a hang-up, the system's)
// end it only after its temporary is gone; a kill, which nothing can
// catch, leaves nothing while the content goes to an unnamed file, and what
// it leaves otherwise goes at the retry, which then fits. The file itself is
// always whole: the old content or the new.
TEST(RemoteWrite, ASignalAtAnyStepLeavesNothingBesideTheFileAndTheRetryFits) {
  struct Case {
    std::string name;
    bool named;
    int signal;
    bool leftoverFirst = false;  // a killed write's temporary waits for the tidy
    std::string file = "a.txt";
  } cases[] = {
      {"unnamed temporary, TERM", false, SIGTERM},
      {"unnamed temporary, KILL", false, SIGKILL},
      {"named temporary, TERM", true, SIGTERM},
      {"named temporary, KILL", true, SIGKILL},
      {"named temporary, KILL while tidying", true, SIGKILL, true},
      // Too long a name for a temporary named after it: short names of its own.
      {"unnamed temporary, long name, KILL", false, SIGKILL, false, std::string(250, 'n')},
      {"named temporary, long name, KILL", true, SIGKILL, false, std::string(250, 'n')},
  };
  const std::string old = "old content";
  std::string fresh;
  for (int i = 0; i < 200; ++i) fresh += "new content " + std::to_string(i) + "\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto file = dir.write(c.file, old);
    int steps = 0;
    int leftByKill = 0;
    for (int step = 1;; ++step) {
      if (c.leftoverFirst) {
        ASSERT_FALSE(killedWrites(file, 1).front().empty());
      }
      SpawnOptions options = c.named ? withNamedTemporaries() : SpawnOptions{};
      options.traced = true;
      Running run(builtProgram("vesk-remote"), {"write", file.string(), std::to_string(fresh.size())}, options);
      run.send(fresh);
      run.closeInput();
      if (!run.holdAtCall(step)) {
        ASSERT_EQ(run.wait(), 0) << run.err();
        EXPECT_TRUE(readFile(file) == fresh);
        break;
      }
      ++steps;
      kill(run.pid(), c.signal);
      run.release();
      ASSERT_TRUE(run.wait().has_value());
      const std::string now = readFile(file);
      EXPECT_TRUE(now == old || now == fresh) << "at call " << step;
      if (namesIn(dir.path()) != std::set<std::string>{c.file}) {
        EXPECT_EQ(c.signal, SIGKILL) << "left " << ::testing::PrintToString(namesIn(dir.path())) << " at call " << step;
        ++leftByKill;
        // Only a temporary of the file's own, which the retry's tidy knows.
        for (const auto& name : namesIn(dir.path())) {
          EXPECT_TRUE(name == c.file || (name.starts_with(c.file + ".vesk-") && name.size() == c.file.size() + 12) ||
                      (name.starts_with(".vesk-") && name.size() == 22))
              << name << " at call " << step;
        }
      }
      auto retry = writeFile(file, old);
      ASSERT_EQ(retry.exitCode, 0) << retry.err << " after call " << step;
      EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{c.file}) << "after call " << step;
    }
    EXPECT_GT(steps, 10);
    // Only between linking the unnamed file to a slot and its rename.
    if (!c.named) {
      EXPECT_LE(leftByKill, 1);
    }
  }
}

// Whichever signal ends a write while its named temporary holds part of
// the content, the temporary goes first, and the job ends by that signal.
TEST(RemoteWrite, EverySignalThatEndsAWriteRemovesItsTemporaryFirst) {
  const int signals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGALRM, SIGUSR1, SIGUSR2, SIGPIPE, SIGXCPU, SIGPWR};
  for (int signal : signals) {
    SCOPED_TRACE(strsignal(signal));
    TempDir dir;
    auto file = dir.write("a.txt", "old");
    const auto before = namesIn(dir.path());
    Running run(builtProgram("vesk-remote"), {"write", file.string(), "100"}, withNamedTemporaries());
    run.send("partial");
    ASSERT_FALSE(temporaryHolding(file, before, 7).empty());
    kill(run.pid(), signal);
    EXPECT_EQ(run.wait(), 128 + signal);
    EXPECT_EQ(namesIn(dir.path()), before);
    EXPECT_EQ(readFile(file), "old");
  }
}

// In place, a write ended part-way by a signal gives back the holes it
// filled and the length it added: the file holds the blocks it held.
TEST(RemoteWrite, InPlaceASignalAtAnyStepLeavesTheBlocksAsTheyWere) {
  TempDir dir, source;
  const fs::path file = dir / "a.txt";
  const long long sparse = 64LL << 20;
  const std::string fresh(3 << 20, 'x');
  auto input = source.write("input", fresh);
  int steps = 0;
  for (int step = 1;; ++step) {
    {
      std::ofstream(file, std::ios::binary | std::ios::trunc) << "old";
    }
    fs::resize_file(file, static_cast<std::uintmax_t>(sparse));
    const long long blocks = blocksOf(file);
    int in = open(input.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(in, 0);
    SpawnOptions options = inPlace();
    options.traced = true;
    options.stdinFd = in;
    Running run(builtProgram("vesk-remote"), {"write", file.string(), std::to_string(fresh.size())}, options);
    close(in);
    if (!run.holdAtCall(step)) {
      ASSERT_EQ(run.wait(), 0) << run.err();
      EXPECT_TRUE(readFile(file) == fresh);
      break;
    }
    ++steps;
    kill(run.pid(), SIGTERM);
    run.release();
    ASSERT_TRUE(run.wait().has_value());
    if (statOf(file).st_size == static_cast<off_t>(fresh.size())) {
      EXPECT_TRUE(readFile(file) == fresh) << "at call " << step;
    } else {
      EXPECT_EQ(statOf(file).st_size, sparse) << "at call " << step;
      EXPECT_EQ(blocksOf(file), blocks) << "at call " << step;
    }
  }
  EXPECT_GT(steps, 10);
}

// A write of a new file that is refused leaves nothing of its own at the
// path: a file someone saved there meanwhile, at any step of the job, stays.
TEST(RemoteWrite, ARefusedWriteInPlaceRemovesOnlyTheFileItMade) {
  SmallDisk disk(4 << 20);
  ASSERT_TRUE(disk.ready());
  TempDir source;
  const std::string name(250, 'n');  // too long a name for a temporary named after it
  const std::string fresh(6 << 20, 'x');
  auto input = source.write("input", fresh);
  int steps = 0;
  for (int step = 1;; ++step) {
    // Another save's file, made while the disk has room (the write fills it).
    {
      std::ofstream(disk.outside("theirs"), std::ios::binary | std::ios::trunc) << "theirs";
    }
    int in = open(input.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(in, 0);
    SpawnOptions options = disk.spawn();
    options.traced = true;
    options.stdinFd = in;
    Running run(builtProgram("vesk-remote"), {"write", (disk.inside() / name).string(), std::to_string(fresh.size())},
                options);
    close(in);
    if (!run.holdAtCall(step)) {
      EXPECT_EQ(run.wait(), 1);
      fs::remove(disk.outside("theirs"));
      break;
    }
    ++steps;
    // Another save puts its file at the path.
    ASSERT_EQ(rename(disk.outside("theirs").c_str(), disk.outside(name).c_str()), 0);
    run.release();
    EXPECT_EQ(run.wait(), 1) << "at call " << step;
    EXPECT_EQ(readFile(disk.outside(name)), "theirs") << "at call " << step;
    EXPECT_EQ(namesIn(disk.outside()), std::set<std::string>{name}) << "at call " << step;
    fs::remove(disk.outside(name));
  }
  EXPECT_GT(steps, 5);
  EXPECT_EQ(namesIn(disk.outside()), std::set<std::string>{});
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
  auto file = dir.write("a.txt", old);
  const long long size = 16LL << 20;
  struct stat before = statOf(file);
  Running run("/bin/sh", {"-c", "ulimit -f 8 && exec \"$0\" write \"$1\" \"$2\"", builtProgram("vesk-remote").string(),
                          file.string(), std::to_string(size)},
              inPlace());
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

// A write refused for its size (a file size limit, as `ulimit -f` sets)
// while another writer saves the file: at whichever step of the refused
// job the other save comes, the other save is what stays, with its own
// time. Held at every system call in turn, not by a sleep; the other save
// waits while the refused write holds the file's lock. Refused before its
// first byte, a write in place changes nothing; a new file is made
// unnamed, so its refusal leaves nothing at the path to remove.
TEST(RemoteWrite, ARefusedWriteNeverUndoesAnotherWritersSave) {
  struct Case {
    std::string name;
    bool there;  // the file is there before the refused write starts
  } cases[] = {
      {"in place, over a file that was there", true},
      {"a new file", false},
  };
  const std::string theirs = "the other writer's 30 bytes...";
  ASSERT_EQ(theirs.size(), 30u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path file = dir / "a.txt";
    int steps = 0;
    for (int step = 1;; ++step) {
      fs::remove(file);
      if (c.there) {
        dir.write(file.filename().string(), "old!");
        fs::last_write_time(file, fs::file_time_type::clock::now() - 48h);
      }
      SpawnOptions options = c.there ? inPlace() : SpawnOptions{};
      options.traced = true;
      options.fileSizeLimit = 1024;
      Running refused(builtProgram("vesk-remote"), {"write", file.string(), "4096"}, options);
      refused.send(std::string(4096, 'x'));
      refused.closeInput();
      if (!refused.holdAtCall(step)) {
        EXPECT_EQ(refused.wait(), 1);
        break;
      }
      ++steps;
      Running saved(builtProgram("vesk-remote"), {"write", file.string(), std::to_string(theirs.size())});
      saved.send(theirs);
      saved.closeInput();
      ASSERT_TRUE(eventually([&] { return saved.wait(0ms).has_value() || flockSeen(writersLockOf(file), FlockSeen::waitedFor); }));
      refused.release();
      EXPECT_EQ(refused.wait(), 1) << "at call " << step;
      EXPECT_EQ(refused.err(), "File too large\n") << "at call " << step;
      ASSERT_EQ(saved.wait(), 0) << saved.err() << " at call " << step;
      EXPECT_EQ(readFile(file), theirs) << "at call " << step;
      EXPECT_EQ(saved.out(), successLine(file)) << "the other save's time, at call " << step;
      EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{file.filename().string()}) << "at call " << step;
    }
    EXPECT_GT(steps, 5);
  }
}

// A write in place (a folder that takes no new file) while another writer
// replaces the file by a rename, at whichever step of the job: the job never
// answers done unless its bytes were at the path. Replaced before the job
// opened the file, the change check sees the other save; replaced after,
// the bytes went to a file no longer at the path, and the job says the file
// changed. Held at every system call in turn, not by a sleep.
TEST(RemoteWrite, AWriteInPlaceNeverAnswersDoneForAFileReplacedMeanwhile) {
  struct Case {
    std::string name;
    bool checked;  // sent with the change check
  } cases[] = {
      {"with the change check", true},
      {"without the change check", false},
  };
  const std::string ours = "our new content, longer than the old";
  const std::string theirs = "the other writer's save";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path file = dir / "a.txt";
    int steps = 0;
    for (int step = 1;; ++step) {
      dir.write(file.filename().string(), "old!");
      fs::last_write_time(file, fs::file_time_type::clock::now() - 48h);
      std::vector<std::string> args{"write", file.string(), std::to_string(ours.size())};
      if (c.checked) {
        args.push_back("--if-modified");
        args.push_back(std::to_string(mtimeMs(file)));
      }
      SpawnOptions options = inPlace();
      options.traced = true;
      Running job(builtProgram("vesk-remote"), args, options);
      job.send(ours);
      job.closeInput();
      if (!job.holdAtCall(step)) {
        EXPECT_EQ(job.wait(), 0) << job.err();
        break;
      }
      ++steps;
      // What the path held as the other save replaced it.
      const std::string replaced = readFile(file);
      dir.write("theirs", theirs);
      ASSERT_EQ(rename((dir / "theirs").c_str(), file.c_str()), 0);
      job.release();
      const int code = job.wait().value_or(-1);
      if (code == 0) {
        // Done: the bytes were at the path, before the other save or over it.
        EXPECT_TRUE(replaced == ours || readFile(file) == ours) << "answered done, at call " << step;
        EXPECT_EQ(job.out().substr(job.out().find(' ')), " " + std::to_string(ours.size()) + "\n")
            << "at call " << step;
      } else {
        EXPECT_EQ(code, 9) << job.err() << " at call " << step;
        EXPECT_EQ(job.err(), "changed on the server\n") << "at call " << step;
        EXPECT_EQ(readFile(file), theirs) << "at call " << step;
      }
      EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{file.filename().string()}) << "at call " << step;
    }
    EXPECT_GT(steps, 5);
  }
}

// A file that is not there yet is made only whole, whatever its name's
// length and whether the storage has unnamed files: cut short, the write
// leaves nothing at the path and nothing beside it.
TEST(RemoteWrite, ANewFileIsMadeOnlyWhole) {
  struct Case {
    std::string name;
    std::string file;
    SpawnOptions options;
  } cases[] = {
      {"short name", "new.txt", {}},
      {"long name", std::string(250, 'n'), {}},
      {"short name, storage without unnamed files", "new.txt", withNamedTemporaries()},
      {"long name, storage without unnamed files", std::string(250, 'n'), withNamedTemporaries()},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path file = dir / c.file;
    {
      Running cut(builtProgram("vesk-remote"), {"write", file.string(), "10"}, c.options);
      cut.send("part");
      cut.closeInput();
      EXPECT_EQ(cut.wait(), 1);
      EXPECT_EQ(cut.err(), "the connection dropped part-way, so the file wasn't changed\n");
    }
    EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{});
    Running whole(builtProgram("vesk-remote"), {"write", file.string(), "5"}, c.options);
    whole.send("whole");
    whole.closeInput();
    ASSERT_EQ(whole.wait(), 0) << whole.err();
    EXPECT_EQ(readFile(file), "whole");
    EXPECT_EQ(whole.out(), successLine(file));
    EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{c.file});
  }
}

// Another user who can write in a shared sticky folder holds every slot
// name of a file: saves of it still go through, by a temporary of a name
// of the job's own, and leave that user's files as they are. When no name
// at all can be had, the message says so.
TEST(RemoteWrite, SlotNamesHeldByAnotherUserDoNotStopASave) {
  struct Case {
    std::string name;
    SpawnOptions options;
  } cases[] = {
      {"unnamed temporary", {}},
      {"storage without unnamed files", withNamedTemporaries()},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::create_directories(dir / "shared");
    openToOthers(dir / "shared");
    ASSERT_EQ(chmod((dir / "shared").c_str(), 01777), 0);
    auto file = dir.write("shared/a.txt", "old");
    // Every slot of the file, taken by killed writes of this (another) user.
    const auto taken = killedWrites(file, 16);
    std::set<std::string> foreign(taken.begin(), taken.end());
    ASSERT_EQ(foreign.size(), 16u);
    ASSERT_FALSE(foreign.count(""));
    ASSERT_EQ(chown(file.c_str(), kNobody, kNobody), 0);
    c.options.user = kNobody;
    const WriteEnd run = writeWhole({"write", file.string(), "3"}, "new", c.options);
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(readFile(file), "new");
    EXPECT_EQ(statOf(file).st_uid, kNobody);
    auto left = namesIn(dir / "shared");
    left.erase("a.txt");
    EXPECT_EQ(left, foreign);
  }
  // No name to be had at all.
  TempDir dir;
  auto file = dir.write("a.txt", "old");
  SpawnOptions options;
  options.failingCalls = {{SYS_linkat, EEXIST}};
  const WriteEnd run = writeWhole({"write", file.string(), "3"}, "new", options);
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.err, "every name for a temporary file beside it is taken by another file\n");
  EXPECT_EQ(readFile(file), "old");
  EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"a.txt"});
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

// Two writes of one file, the second held at each step of its job in turn
// (not by a sleep) while the first runs whole, or waits for the lock the
// second holds: the file is one save whole, each answer that says done
// names the bytes its own job wrote, and the time of the save that stayed.
// With the change check both went from the same version: one of them is a
// conflict. In place (a folder that takes no new file) and through a
// temporary file alike.
TEST(RemoteWrite, TwoWritesOfOneFileLeaveOneWholeSaveAndTrueAnswers) {
  struct Case {
    std::string name;
    bool inPlaceWrites;
    bool checked;
  } cases[] = {
      {"in place, with the change check", true, true},
      {"in place, without the change check", true, false},
      {"through a temporary, with the change check", false, true},
      {"through a temporary, without the change check", false, false},
  };
  const std::string first(5000, 'A');
  const std::string second = "the second writer's 30 bytes.";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path file = dir / "a.txt";
    int steps = 0;
    for (int step = 1;; ++step) {
      dir.write("a.txt", "old!");
      fs::last_write_time(file, fs::file_time_type::clock::now() - 48h);
      const long long base = mtimeMs(file);
      auto args = [&](const std::string& content) {
        std::vector<std::string> words{"write", file.string(), std::to_string(content.size())};
        if (c.checked) {
          words.push_back("--if-modified");
          words.push_back(std::to_string(base));
        }
        return words;
      };
      SpawnOptions heldOptions = c.inPlaceWrites ? inPlace() : SpawnOptions{};
      heldOptions.traced = true;
      Running held(builtProgram("vesk-remote"), args(second), heldOptions);
      held.send(second);
      held.closeInput();
      if (!held.holdAtCall(step)) {
        EXPECT_EQ(held.wait(), 0) << held.err();
        break;
      }
      ++steps;
      Running whole(builtProgram("vesk-remote"), args(first), c.inPlaceWrites ? inPlace() : SpawnOptions{});
      whole.send(first);
      whole.closeInput();
      ASSERT_TRUE(eventually([&] { return whole.wait(0ms).has_value() || flockSeen(writersLockOf(file), FlockSeen::waitedFor); }))
          << "at call " << step;
      held.release();
      const int heldCode = held.wait().value_or(-1);
      const int wholeCode = whole.wait().value_or(-1);
      const std::string now = readFile(file);
      ASSERT_TRUE(now == first || now == second) << "a mixed file at call " << step;
      for (auto [job, code, content] : {std::tuple{&held, heldCode, &second}, std::tuple{&whole, wholeCode, &first}}) {
        if (code == 0) {
          EXPECT_EQ(job->out().substr(job->out().find(' ')), " " + std::to_string(content->size()) + "\n")
              << "at call " << step;
          if (now == *content) {
            EXPECT_EQ(job->out(), successLine(file)) << "at call " << step;
          }
        } else {
          EXPECT_EQ(code, 9) << job->err() << " at call " << step;
          EXPECT_TRUE(c.checked) << "at call " << step;
          EXPECT_NE(now, *content) << "at call " << step;
        }
      }
      if (c.checked) {
        EXPECT_EQ((heldCode == 0) + (wholeCode == 0), 1) << "at call " << step;
      }
      EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"a.txt"}) << "at call " << step;
    }
    EXPECT_GT(steps, 10);
  }
}

// A new file (`--new`) is made only while nothing is at the path: a file
// there at the start, or one another writer made at any step of the job
// (held at each in turn), is a conflict, and that file stays as it is.
// A folder that takes no new file never has a file that is there written
// over in place by it.
TEST(RemoteWrite, ANewFileNeverReplacesAFileThatCameMeanwhile) {
  const std::string ours = "our new file";
  const std::string theirs = "another writer's file";
  struct Case {
    std::string name;
    SpawnOptions options;
  } cases[] = {{"unnamed temporary", {}}, {"storage without unnamed files", withNamedTemporaries()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path file = dir / "new.txt";
    {
      dir.write("new.txt", theirs);
      Running there(builtProgram("vesk-remote"), {"write", file.string(), std::to_string(ours.size()), "--new"},
                    c.options);
      there.send(ours);
      there.closeInput();
      EXPECT_EQ(there.wait(), 9);
      EXPECT_EQ(there.err(), "changed on the server\n");
      EXPECT_EQ(readFile(file), theirs);
      fs::remove(file);
    }
    int steps = 0;
    for (int step = 1;; ++step) {
      SpawnOptions options = c.options;
      options.traced = true;
      Running job(builtProgram("vesk-remote"), {"write", file.string(), std::to_string(ours.size()), "--new"}, options);
      job.send(ours);
      job.closeInput();
      if (!job.holdAtCall(step)) {
        ASSERT_EQ(job.wait(), 0) << job.err();
        EXPECT_EQ(readFile(file), ours);
        EXPECT_EQ(job.out(), successLine(file));
        break;
      }
      ++steps;
      dir.write("theirs", theirs);
      ASSERT_EQ(rename((dir / "theirs").c_str(), file.c_str()), 0);
      job.release();
      const int code = job.wait().value_or(-1);
      if (code == 0) {
        // Made before the other writer's file replaced it.
        EXPECT_EQ(readFile(file), theirs) << "at call " << step;
      } else {
        EXPECT_EQ(code, 9) << job.err() << " at call " << step;
        EXPECT_EQ(readFile(file), theirs) << "at call " << step;
      }
      EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"new.txt"}) << "at call " << step;
      fs::remove(file);
    }
    EXPECT_GT(steps, 5);
  }
  TempDir dir;
  auto file = dir.write("a.txt", "old");
  Running refused(builtProgram("vesk-remote"), {"write", (dir / "b.txt").string(), "3", "--new"}, inPlace());
  refused.send("new");
  refused.closeInput();
  EXPECT_EQ(refused.wait(), 1);
  EXPECT_EQ(refused.err(), "Permission denied\n");
  EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"a.txt"});
}

// A leftover temporary is taken away only as the file judged: another file
// that takes its name after the judgement (one a running write holds
// locked) comes back, at whichever step of the tidy it comes (held at each
// in turn).
TEST(RemoteWrite, ATidyTakesAwayOnlyTheLeftoverItJudged) {
  TempDir dir;
  auto file = dir.write("a.txt", "old");
  int steps = 0;
  for (int step = 1;; ++step) {
    const auto left = killedWrites(file, 1);
    ASSERT_FALSE(left.front().empty());
    SpawnOptions options;
    options.traced = true;
    Running run(builtProgram("vesk-remote"), {"write", file.string(), "3"}, options);
    run.send("new");
    run.closeInput();
    if (!run.holdAtCall(step)) {
      ASSERT_EQ(run.wait(), 0) << run.err();
      break;
    }
    ++steps;
    auto other = dir.write("other", "a running write's temporary");
    int holder = open(other.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX), 0);
    const ino_t inode = statOf(other).st_ino;
    ASSERT_EQ(rename(other.c_str(), (dir / left.front()).c_str()), 0);
    run.release();
    EXPECT_EQ(run.wait(), 0) << run.err() << " at call " << step;
    bool kept = false;
    for (const auto& name : namesIn(dir.path())) kept = kept || statOf(dir / name).st_ino == inode;
    EXPECT_TRUE(kept) << "at call " << step;
    close(holder);
    for (const auto& name : namesIn(dir.path())) {
      if (name != "a.txt") fs::remove(dir / name);
    }
  }
  EXPECT_GT(steps, 10);
}

// In place, a write ended part-way (by a signal, at each step in turn)
// cuts only the length it added: a file another writer (one that takes no
// lock of ours) made longer meanwhile than this write's bytes reach keeps
// its length and the bytes past them.
TEST(RemoteWrite, InPlaceAWriteEndedPartWayKeepsWhatAnotherWriterAdded) {
  TempDir dir, source;
  const fs::path file = dir / "a.txt";
  const std::string fresh(3 << 20, 'x');
  auto input = source.write("input", fresh);
  int steps = 0;
  for (int step = 1;; ++step) {
    dir.write("a.txt", "old!");
    int in = open(input.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(in, 0);
    SpawnOptions options = inPlace();
    options.traced = true;
    options.stdinFd = in;
    Running run(builtProgram("vesk-remote"), {"write", file.string(), std::to_string(fresh.size())}, options);
    close(in);
    if (!run.holdAtCall(step)) {
      ASSERT_EQ(run.wait(), 0) << run.err();
      break;
    }
    ++steps;
    const std::string tail(3000, 'y');
    {
      std::ofstream(file, std::ios::binary | std::ios::app)
          << std::string(fresh.size() - static_cast<std::size_t>(statOf(file).st_size), 'z') << tail;
    }
    const off_t grown = statOf(file).st_size;
    kill(run.pid(), SIGTERM);
    run.release();
    ASSERT_TRUE(run.wait().has_value());
    ASSERT_EQ(statOf(file).st_size, grown) << "at call " << step;
    EXPECT_EQ(readFile(file).substr(fresh.size()), tail) << "at call " << step;
  }
  EXPECT_GT(steps, 10);
}

// The lock another user takes on the file (one who can only read it can
// take either kind) holds no save of ours up, in place or by a rename.
TEST(RemoteWrite, AnotherUsersLockOnTheFileHoldsNoSaveUp) {
  struct Case {
    std::string name;
    int lock;
    bool inPlaceWrites;
  } cases[] = {
      {"shared, through a temporary", LOCK_SH, false},
      {"exclusive, through a temporary", LOCK_EX, false},
      {"shared, in place", LOCK_SH, true},
      {"exclusive, in place", LOCK_EX, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    openToOthers(dir.path());
    auto file = dir.write("a.txt", "old");
    ASSERT_EQ(chmod(file.c_str(), 0644), 0);
    int ready[2], hold[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(hold, O_CLOEXEC), 0);
    const pid_t holder = forked([&] {
      close(ready[0]);
      close(hold[1]);
      if (!becomeNobody()) return 90;
      int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || flock(fd, c.lock) != 0) return 91;
      char byte = 1;
      if (write(ready[1], &byte, 1) != 1) return 92;
      while (read(hold[0], &byte, 1) > 0) {
      }
      return 0;
    });
    close(ready[1]);
    close(hold[0]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1) << "the other user holds the lock";
    const WriteEnd run = writeWhole({"write", file.string(), "3", "--if-modified", std::to_string(mtimeMs(file))},
                                    "new", c.inPlaceWrites ? inPlace() : SpawnOptions{});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(readFile(file), "new");
    close(hold[1]);
    close(ready[0]);
    EXPECT_EQ(joined(holder), 0);
  }
}

// A write of ours that holds the file's lock is waited for only so long:
// then the save is told as locked, not as a lost connection, and nothing
// is left changed or beside the file. Let go, the lock is had at once.
TEST(RemoteWrite, AWriteOfOursHoldingTheLockIsWaitedForOnlyToTheBound) {
  for (bool inPlaceWrites : {false, true}) {
    SCOPED_TRACE(inPlaceWrites ? "in place" : "through a temporary");
    TempDir dir;
    auto file = dir.write("a.txt", "old");
    const fs::path lockFile = writersLockOf(file);
    fs::create_directories(lockFile.parent_path());
    const int holder = open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX), 0);
    SpawnOptions options = inPlaceWrites ? inPlace() : SpawnOptions{};
    options.env = {"VESK_REMOTE_LOCK_SECONDS=1"};
    {
      const WriteEnd run = writeWhole({"write", file.string(), "3"}, "new", options);
      EXPECT_EQ(run.code, 1);
      EXPECT_EQ(run.err, "the file is locked by another program\n");
      EXPECT_EQ(readFile(file), "old");
      EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"a.txt"});
    }
    close(holder);
    const WriteEnd run = writeWhole({"write", file.string(), "3"}, "new", options);
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(readFile(file), "new");
  }
}

// Storage that can't lock (a network file system without its lock service)
// takes no write in place, which another writer's bytes could mix with; a
// rename still replaces the file whole.
TEST(RemoteWrite, WithoutALockNothingIsWrittenInPlace) {
  struct Case {
    std::string name;
    int error;
    bool inPlaceWrites;
  } cases[] = {
      {"no locks, in place", ENOLCK, true},
      {"locks not supported, in place", EOPNOTSUPP, true},
      {"no locks, through a temporary", ENOLCK, false},
      {"locks not supported, through a temporary", EOPNOTSUPP, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto file = dir.write("a.txt", "old old");
    SpawnOptions options = c.inPlaceWrites ? inPlace() : SpawnOptions{};
    options.failingCalls = {{SYS_flock, c.error}};
    Running run(builtProgram("vesk-remote"), {"write", file.string(), "3"}, options);
    run.send("new");
    run.closeInput();
    if (c.inPlaceWrites) {
      EXPECT_EQ(run.wait(), 1);
      EXPECT_EQ(run.err(), "the file can't be locked for writing in place, so it wasn't changed\n");
      EXPECT_EQ(readFile(file), "old old");
    } else {
      EXPECT_EQ(run.wait(), 0) << run.err();
      EXPECT_EQ(readFile(file), "new");
    }
    EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"a.txt"});
  }
}

// The real-time clock as the file system's times read it, in milliseconds.
long long coarseNowMs() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

// An editor that takes no lock saves while a write in place is held at
// each of its system calls in turn (not by a sleep), its save later by the
// clock than any write before it: the job answers done only with its own
// bytes as the version it names, else it tells the file changed.
TEST(RemoteWrite, InPlaceALockFreeWriterMeanwhileIsToldAsAChange) {
  struct Case {
    std::string name;
    int flags;  // how the editor opens the file
  } cases[] = {
      {"an editor that empties the file and writes", O_WRONLY | O_TRUNC},
      {"an editor that writes over the front", O_WRONLY},
  };
  const std::string ours(5000, 'A');
  const std::string theirs = "the lock-free writer's 30 byte";
  ASSERT_EQ(theirs.size(), 30u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path file = dir / "a.txt";
    int steps = 0;
    for (int step = 1;; ++step) {
      dir.write("a.txt", "old!");
      fs::last_write_time(file, fs::file_time_type::clock::now() - 48h);
      SpawnOptions options = inPlace();
      options.traced = true;
      Running job(builtProgram("vesk-remote"),
                  {"write", file.string(), std::to_string(ours.size()), "--if-modified", std::to_string(mtimeMs(file))},
                  options);
      job.send(ours);
      job.closeInput();
      if (!job.holdAtCall(step)) {
        EXPECT_EQ(job.wait(), 0) << job.err();
        break;
      }
      ++steps;
      ASSERT_TRUE(eventually([&] {
        const struct stat s = statOf(file);
        return coarseNowMs() > s.st_ctim.tv_sec * 1000LL + s.st_ctim.tv_nsec / 1000000;
      }));
      const int editor = open(file.c_str(), c.flags | O_CLOEXEC);
      ASSERT_GE(editor, 0);
      ASSERT_EQ(write(editor, theirs.data(), theirs.size()), static_cast<ssize_t>(theirs.size()));
      close(editor);
      job.release();
      const int code = job.wait().value_or(-1);
      const std::string now = readFile(file);
      if (code == 0) {
        // Its bytes are there, or the editor's save came after the answer, with a later time.
        const long long answered = std::stoll(job.out());
        EXPECT_EQ(job.out().substr(job.out().find(' ')), " 5000\n") << "at call " << step;
        if (now == ours) {
          EXPECT_EQ(job.out(), successLine(file)) << "at call " << step;
        } else {
          EXPECT_LT(answered, mtimeMs(file)) << "done over another writer's bytes, at call " << step;
        }
      } else {
        EXPECT_EQ(code, 9) << job.err() << " at call " << step;
        EXPECT_EQ(job.err(), "changed on the server\n") << "at call " << step;
        EXPECT_NE(now, ours) << "at call " << step;
      }
    }
    EXPECT_GT(steps, 10);
  }
}

}  // namespace

}  // namespace write_test
