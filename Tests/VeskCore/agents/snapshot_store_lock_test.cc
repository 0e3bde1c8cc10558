// A snapshot store shared by processes, a disk that fills up under a
// snapshot, and repositories that hold a snapshot up: every answer is a
// picture of the files as they are, or none.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "VeskCore/agents/turn_snapshots.h"
#include "snapshot_fixture.h"

namespace vesk {
namespace snapshot_store_lock_test {
namespace {

namespace fs = std::filesystem;
using test::SnapshotTest;

std::string randomBytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

// Runs `body` in a forked child whose files may grow to `largest` bytes (a
// full disk: writes past it fail with EFBIG); answers the child's exit code.
int exitCodeWithFilesUpTo(rlim_t largest, const std::function<int()>& body) {
  pid_t child = ::fork();
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit {largest, largest};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    ::_exit(body());
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// A disk that fills while a snapshot takes files in: git cannot write their
// objects, so its index stays as the last snapshot left it, and a tree
// written from that index would show nothing changed. No tree is answered;
// the next snapshot with room sees the change.
TEST_F(SnapshotTest, AFullDiskGivesNoSnapshotRatherThanAnOldTree) {
  struct Row {
    const char* name;
    std::string path;
  };
  const std::vector<Row> rows{{"a new file", "new.bin"}, {"an edited file", "a.txt"}, {"a file in a new folder", "deep/er/x.bin"}};
  const std::string root = repository();
  unsigned seed = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(snapshots.snapshot(root));
    const std::string bytes = randomBytes(256 * 1024, ++seed);
    fx.write(fs::path(root) / row.path, bytes);
    const int code = exitCodeWithFilesUpTo(64 * 1024, [&] { return snapshots.snapshot(root) ? 1 : 0; });
    EXPECT_EQ(code, 0) << "a tree was answered on a full disk";
    auto tree = snapshots.snapshot(root);
    ASSERT_TRUE(tree);
    EXPECT_EQ(content(root, *tree, row.path), bytes);
  }
}

// Two processes snapshot one folder into one store at the same moment,
// after every file changed: each answer is the tree of the files as they
// are (the one a snapshot alone gives afterwards), never the tree of the
// store's older index, and none fails.
TEST_F(SnapshotTest, TwoProcessesSnapshottingOneStoreBothAnswerTheFilesAsTheyAre) {
  const std::string root = repository();
  for (int f = 0; f < 150; ++f) fx.write(fs::path(root) / "files" / std::to_string(f), "start\n");
  ASSERT_TRUE(snapshots.snapshot(root));
  constexpr int kRounds = 8;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    for (int f = 0; f < 150; ++f) {
      fx.write(fs::path(root) / "files" / std::to_string(f), "round " + std::to_string(round) + " file " + std::to_string(f) + "\n");
    }
    int start[2];
    ASSERT_EQ(::pipe2(start, O_CLOEXEC), 0);
    std::vector<std::pair<pid_t, int>> children;
    for (int c = 0; c < 2; ++c) {
      int answer[2];
      ASSERT_EQ(::pipe2(answer, O_CLOEXEC), 0);
      pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        ::close(start[1]);
        char go = 0;
        (void)::read(start[0], &go, 1);  // both start when the parent closes its end
        TurnSnapshots own(stores);
        const std::string tree = own.snapshot(root).value_or("none");
        const bool sent = ::write(answer[1], tree.data(), tree.size()) == static_cast<ssize_t>(tree.size());
        ::_exit(sent ? 0 : 1);
      }
      ::close(answer[1]);
      children.emplace_back(child, answer[0]);
    }
    ::close(start[0]);
    ::close(start[1]);
    std::vector<std::string> answers;
    for (auto [child, from] : children) {
      std::string tree;
      char buffer[128];
      for (ssize_t n; (n = ::read(from, buffer, sizeof buffer)) > 0;) tree.append(buffer, static_cast<std::size_t>(n));
      ::close(from);
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      answers.push_back(tree);
    }
    auto alone = snapshots.snapshot(root);
    ASSERT_TRUE(alone);
    EXPECT_EQ(answers, (std::vector<std::string>{*alone, *alone}));
  }
}

// A large file left out (its entry marked unchanged) that a folder holding
// a large file replaces: the mark is taken off, and the folder's file is
// left out in turn, not taken in whole.
TEST_F(SnapshotTest, AFolderInThePlaceOfALeftOutFileHasItsLargeFileLeftOut) {
  const std::string root = repository();
  const std::int64_t size = TurnSnapshots::largestFile + 1'000'000;
  fx.sparseFile(fs::path(root) / "big.bin", size);
  auto first = snapshots.snapshot(root);
  ASSERT_TRUE(first);
  ASSERT_TRUE(content(root, *first, "big.bin").starts_with(TurnSnapshots::placeholderLine));

  fs::remove(fs::path(root) / "big.bin");
  fx.sparseFile(fs::path(root) / "big.bin/inner.bin", size);
  auto second = snapshots.snapshot(root);
  ASSERT_TRUE(second);
  auto files = entries(root, *second);
  EXPECT_FALSE(files.contains("big.bin"));
  ASSERT_TRUE(files.contains("big.bin/inner.bin"));
  EXPECT_TRUE(content(root, *second, "big.bin/inner.bin").starts_with(TurnSnapshots::placeholderLine));
}

// Whether a process working in `folder` waits to open a pipe for reading
// until something opens it for writing.
bool waitsForAWriter(const std::string& folder) {
  std::error_code error;
  for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
    const std::string pid = it->path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ignored;
    if (fs::read_symlink(it->path() / "cwd", ignored) != fs::path(folder)) continue;
    std::string wchan = test::readFile(it->path() / "wchan");
    if (wchan == "wait_for_partner") return true;
  }
  return false;
}

// A repository whose .gitignore is a pipe holds its own snapshot up until
// someone writes to the pipe (or git's time runs out). Snapshots of other
// folders go on meanwhile: the lock is the store's, not the process's.
TEST_F(SnapshotTest, ASnapshotHeldUpByAPipeHoldsUpNoOtherFolder) {
  const std::string stuck = repository("stuck");
  const std::string other = repository("other");
  ASSERT_EQ(::mkfifo((fs::path(stuck) / ".gitignore").c_str(), 0600), 0);
  TurnSnapshots patient(stores, {.limits = {.working = 60}});
  auto held = std::async(std::launch::async, [&] { return patient.snapshot(stuck); });

  // git waits in its opening of the pipe, for a writer that never comes.
  while (!waitsForAWriter(stuck)) {
    ASSERT_NE(held.wait_for(std::chrono::milliseconds(5)), std::future_status::ready) << "git never opened the pipe";
  }
  fx.write(fs::path(other) / "a.txt", "changed\n");
  auto tree = snapshots.snapshot(other);
  ASSERT_TRUE(tree);
  EXPECT_EQ(content(other, *tree, "a.txt"), "changed\n");
  // The stuck snapshot is still waiting for the pipe: the other one did not wait for it.
  EXPECT_NE(held.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  // Each opening of the pipe's other end lets one opening of it go on.
  while (held.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
    const int again = ::open((fs::path(stuck) / ".gitignore").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (again >= 0) ::close(again);
  }
  held.get();
}

}  // namespace
}  // namespace snapshot_store_lock_test
}  // namespace vesk
