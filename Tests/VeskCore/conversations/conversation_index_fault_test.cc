// The index under faults: newer and foreign databases, damaged files, busy
// databases, two processes writing at once, and a commit that fails.
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "VeskCore/conversations/conversation_index.h"
#include "index_fixtures.h"
#include "support/temp_dir.h"
#include "support/expected_error.h"

namespace vesk {
namespace conversation_index_fault_test {
namespace {

using Failure = ConversationIndexFailure;
using test::openIndex;
using test::record;
using test::sqlite3Program;

// Runs `body` in a forked child; answers its exit code and what it wrote to `say`.
struct ChildResult {
  // Stays -1 when no child was started, so a failed pipe or fork can't pass for a clean exit of 0.
  int exitCode = -1;
  std::string said;
};

// Hand this to finishChild exactly once: it drains and closes the read end and reaps the process.
// A pid of -1 means the pipe or the fork failed, and finishChild then returns an empty result.
struct StartedChild {
  pid_t pid = -1;
  int said = -1;  // read end of what the child says
};

using ChildBody = std::function<int(const std::function<void(const std::string&)>& say)>;

// Forks at once; call from a thread that is the only one running, since a
// child forked beside another thread may inherit its allocator lock.
StartedChild startChild(const ChildBody& body) {
  // O_CLOEXEC keeps the pipe out of programs executed later; a forked child still inherits both
  // ends, which is what the body needs.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // The body's return value becomes the exit code. _exit then ends the child without running
    // exit handlers or flushing stdio buffers copied from the test runner, which would print the
    // parent's pending output twice.
    int code = body([&](const std::string& text) { (void)!::write(fds[1], text.data(), text.size()); });
    ::_exit(code);
  }
  ::close(fds[1]);
  // The parent's write end is closed by now, so reading ends when the child exits. It also means a
  // second child started afterwards doesn't inherit the first one's write end and hold that pipe
  // open.
  return {pid, fds[0]};
}

// Reads to the end before waiting. The other way round, a child that says more than the pipe can
// hold would block in write while the parent blocks in waitpid.
ChildResult finishChild(StartedChild child) {
  ChildResult result;
  if (child.pid < 0) return result;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = ::read(child.said, buffer, sizeof buffer)) > 0) result.said.append(buffer, static_cast<std::size_t>(n));
  ::close(child.said);
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  // A child killed by a signal answers 128 plus its number, as shells do: signal 9 gives 137,
  // which can't be confused with the small codes the bodies return.
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

ChildResult inChild(const ChildBody& body) { return finishChild(startChild(body)); }

// Finds the databases that were set aside, by the ".damaged" in their names. Journal files moved
// along with one are left out, so the size of the result counts databases. Sorted because
// directory iteration has no fixed order.
std::vector<std::filesystem::path> asideFiles(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> out;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.find(".damaged") != std::string::npos && !name.ends_with("-wal") && !name.ends_with("-shm")) {
      out.push_back(entry.path());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

class ConversationIndexFaults : public testing::Test {
 protected:
  test::TempDir dir;
  // Must be declared after dir, which its initializer uses. Nothing is created here, so a test
  // that opens the path first starts from a missing file.
  std::filesystem::path path = dir / "conversations.sqlite";
};

// The sql has to leave a labels row reading "Paid for", since the test reads that row back to see
// that the data survived.
struct ForeignCase {
  const char* name;
  std::string sql;  // run by the sqlite3 program on a new file
  Failure::Kind kind;
};

class ForeignDatabase : public testing::TestWithParam<ForeignCase> {};

TEST_P(ForeignDatabase, LeftAsItIs) {
  test::TempDir dir;
  auto path = dir / "conversations.sqlite";
  sqlite3Program(path, GetParam().sql);
  // Taken after the sqlite3 program has finished and compared before it runs again, so a
  // difference could come only from open(). Comparing bytes also catches a changed header, such as
  // a switch of journal mode, that a query would not show.
  auto before = test::readFile(path);
  auto index = ConversationIndex::open(path, {});
  ASSERT_FALSE(index);
  EXPECT_EQ(test::errorOf(index).kind, GetParam().kind) << test::errorOf(index).description();
  EXPECT_EQ(test::readFile(path), before);
  EXPECT_EQ(sqlite3Program(path, "SELECT label FROM labels;"), "Paid for");
  EXPECT_TRUE(asideFiles(dir.path()).empty());
}

// The version this index writes is 1. The cases take a version above it (2), the default 0 in a
// file that also holds a foreign notes table, and a version below zero.
INSTANTIATE_TEST_SUITE_P(
    Cases, ForeignDatabase,
    testing::Values(
        ForeignCase{"NewerVersion",
                    "CREATE TABLE labels(file TEXT PRIMARY KEY, seconds INTEGER NOT NULL, label TEXT NOT NULL);"
                    "INSERT INTO labels VALUES('/a', 1, 'Paid for'); PRAGMA user_version = 2;",
                    Failure::Kind::newerVersion},
        ForeignCase{"AnotherProgramsDatabase",
                    "CREATE TABLE notes(text); CREATE TABLE labels(file, seconds, label);"
                    "INSERT INTO labels VALUES('/a', 1, 'Paid for');",
                    Failure::Kind::notAnIndex},
        ForeignCase{"NegativeVersion",
                    "CREATE TABLE labels(file, seconds, label); INSERT INTO labels VALUES('/a', 1, 'Paid for');"
                    "PRAGMA user_version = -1;",
                    Failure::Kind::notAnIndex}),
    [](const testing::TestParamInfo<ForeignCase>& c) { return std::string(c.param.name); });

// The file has no tables at all, so the version number alone is enough for the refusal, and the
// message must carry both the path and that number.
TEST_F(ConversationIndexFaults, NewerVersionIsDescribed) {
  sqlite3Program(path, "PRAGMA user_version = 7;");
  auto index = ConversationIndex::open(path, {});
  ASSERT_FALSE(index);
  EXPECT_EQ(test::errorOf(index).description(), "The conversation index " + path.string() +
                                             " was written by a newer version (schema 7); it was left as it is.");
}

TEST_F(ConversationIndexFaults, TitlesSurviveAnEmptyStart) {
  // A version-0 file that holds only titles (written before its tables were made) keeps them.
  sqlite3Program(path, "CREATE TABLE labels(file TEXT PRIMARY KEY, seconds INTEGER NOT NULL, label TEXT NOT NULL);"
                       "INSERT INTO labels VALUES('/a', 5, 'Paid for');");
  // Unlike the foreign file with a notes table, this one is adopted: open() completes the schema
  // around the existing rows and raises the version from 0 to 1.
  auto index = openIndex(path);
  ASSERT_TRUE(index);
  // Label takes the title first and the seconds second, while the table's columns run file,
  // seconds, label; the 5 is the stored seconds.
  EXPECT_EQ(index->labels()->at("/a"), (ConversationIndex::Label{"Paid for", 5}));
  EXPECT_EQ(sqlite3Program(path, "PRAGMA user_version;"), "1");
}

// The file doesn't begin with SQLite's header, so it can't be opened as a database. Its bytes must
// turn up unchanged under another name while a fresh, empty index takes over the path.
TEST_F(ConversationIndexFaults, NotADatabaseIsSetAside) {
  std::string junk = "These are somebody's notes, not a database.\n" + std::string(5000, 'x');
  dir.write("conversations.sqlite", junk);
  auto index = openIndex(path);
  ASSERT_TRUE(index);
  auto aside = asideFiles(dir.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(test::readFile(aside[0]), junk);
  EXPECT_TRUE(index->known()->empty());
  EXPECT_EQ(sqlite3Program(path, "PRAGMA user_version;"), "1");
}

TEST_F(ConversationIndexFaults, DamagedIndexKeepsItsTitles) {
  {
    // The inner scope closes this connection before the file is checkpointed and overwritten from
    // outside.
    auto index = openIndex(path);
    ASSERT_TRUE(index);
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(index->store(record("/f" + std::to_string(i), "words to index")));
    ASSERT_TRUE(index->storeLabel("/f1", 11, "Paid for"));
  }
  // Overwrite the full-text index's own pages; the titles table stays readable.
  sqlite3Program(path, "PRAGMA wal_checkpoint(TRUNCATE);");
  // The checkpoint above moved the journal's pages into the main file; otherwise a newer copy in
  // the journal could hide the damage. conversations_data is the FTS5 table that holds the
  // full-text index, and rootpage is the number of its first page.
  auto root = std::stoll(sqlite3Program(path, "SELECT rootpage FROM sqlite_master WHERE name = 'conversations_data';"));
  auto pageSize = std::stoll(sqlite3Program(path, "PRAGMA page_size;"));
  {
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // One page of 0xA5 bytes, which isn't a valid b-tree page type. Pages count from 1, hence the
    // offset (root - 1) * pageSize: root 5 with 4096-byte pages starts at byte 16384.
    std::string garbage(static_cast<std::size_t>(pageSize), '\xA5');
    ASSERT_EQ(::pwrite(fd, garbage.data(), garbage.size(), (root - 1) * pageSize), pageSize);
    ::close(fd);
  }
  // Read before reopening, so the copy set aside can be compared with the file exactly as it was
  // damaged.
  auto damaged = test::readFile(path);
  auto index = openIndex(path);
  ASSERT_TRUE(index);
  auto aside = asideFiles(dir.path());
  ASSERT_FALSE(aside.empty());
  EXPECT_EQ(test::readFile(aside[0]), damaged);
  // Titles are carried into the new index, but the stored conversations are not: known() comes
  // back empty, so callers see that every file needs storing again.
  EXPECT_EQ(index->labels()->at("/f1"), (ConversationIndex::Label{"Paid for", 11}));
  EXPECT_TRUE(index->known()->empty());
}

// Holds a lock on the database from another connection until dropped.
class Holder {
 public:
  // The sql should begin a transaction and leave it open, for that is what holds the lock.
  // Failures are reported with EXPECT because a constructor can't use gtest's ASSERT macros.
  Holder(const std::filesystem::path& path, const char* sql) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db_, sql, nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
  }
  // Closing with the transaction still open rolls it back, so dropping a Holder discards its
  // writes.
  ~Holder() { sqlite3_close_v2(db_); }
  // Unlike dropping the Holder, this keeps what its transaction wrote.
  void release() { sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr); }

 private:
  sqlite3* db_ = nullptr;
};

// The short wait and the two attempts keep the test quick; with the lock held throughout, no
// number of attempts could succeed.
TEST_F(ConversationIndexFaults, BusyOpeningIsRetriedThenReported) {
  ConversationIndexOptions quick;
  quick.busyTimeout = std::chrono::milliseconds(30);
  quick.openAttempts = 2;
  {
    // The file is new and not yet in WAL mode, so an exclusive transaction shuts out readers as
    // well as writers.
    Holder holder(path, "BEGIN EXCLUSIVE");
    auto index = ConversationIndex::open(path, quick);
    ASSERT_FALSE(index);
    EXPECT_EQ(test::errorOf(index).kind, Failure::Kind::busy) << test::errorOf(index).description();
  }
  // The same quick options now succeed, so the failure above came from the lock and not from the
  // settings.
  EXPECT_TRUE(openIndex(path, quick));
}

TEST_F(ConversationIndexFaults, BusyStoreIsReportedAndLeavesNothing) {
  ConversationIndexOptions quick;
  quick.busyTimeout = std::chrono::milliseconds(30);
  auto index = openIndex(path, quick);
  ASSERT_TRUE(index);
  // The index has put the file in WAL mode, where this transaction blocks other writers but not
  // readers. Its row stays uncommitted until release().
  Holder holder(path, "BEGIN IMMEDIATE; INSERT INTO files VALUES('/other', 1);");
  auto stored = index->store(record("/a", "blocked"));
  ASSERT_FALSE(stored);
  EXPECT_EQ(test::errorOf(stored).kind, Failure::Kind::busy);
  // The message names the statement that failed. Failing at BEGIN IMMEDIATE means store() asks for
  // the write lock before it changes anything, so there is nothing to undo.
  EXPECT_NE(test::errorOf(stored).description().find("BEGIN IMMEDIATE"), std::string::npos) << test::errorOf(stored).description();
  EXPECT_FALSE(index->storeLabel("/a", 1, "x"));
  holder.release();
  ASSERT_TRUE(index->store(record("/a", "blocked")));
  // The two files are /other, committed by release(), and /a, stored by the retry on the same
  // index.
  EXPECT_EQ(index->known()->size(), 2u);
}

TEST_F(ConversationIndexFaults, TwoProcessesStoreAtOnce) {
  // Both start from a missing file, so they also race to make it.
  int gate[2];
  // The gate lines the children up: read() returns only when every copy of the write end is
  // closed, the parent's and both children's. That is why each child closes its own copy before
  // reading.
  ASSERT_EQ(::pipe2(gate, O_CLOEXEC), 0);
  constexpr int kEach = 60;
  auto writer = [&](char name) {
    // name is copied because writer() has returned by the time the body runs; the rest is captured
    // by reference and outlives the fork.
    return [&, name](const std::function<void(const std::string&)>& say) {
      ::close(gate[1]);
      char go;
      (void)!::read(gate[0], &go, 1);
      auto index = ConversationIndex::open(path, {});
      // Exit code 1 means the open failed and 2 that a write did; the text said beforehand carries
      // the reason.
      if (!index) {
        say(test::errorOf(index).description());
        return 1;
      }
      for (int i = 0; i < kEach; ++i) {
        std::string file = std::string("/") + name + std::to_string(i);
        auto stored = (*index)->store(record(file, std::string("shared word") + name));
        if (stored) stored = (*index)->storeLabel(file, i, "title");
        if (!stored) {
          say(test::errorOf(stored).description());
          return 2;
        }
      }
      return 0;
    };
  };
  // Both forked from this thread alone; they wait at the gate until it closes.
  StartedChild first = startChild(writer('a'));
  StartedChild second = startChild(writer('b'));
  ::close(gate[1]);
  ::close(gate[0]);
  ChildResult a = finishChild(first);
  ChildResult b = finishChild(second);
  EXPECT_EQ(a.exitCode, 0) << a.said;
  EXPECT_EQ(b.exitCode, 0) << b.said;

  auto index = openIndex(path);
  ASSERT_TRUE(index);
  // Two writers with 60 files each make 120 entries in files, titles and search alike; a smaller
  // number would mean a write was lost. The search limit of 1000 lies well above that.
  EXPECT_EQ(index->known()->size(), 2u * kEach);
  EXPECT_EQ(index->labels()->size(), 2u * kEach);
  EXPECT_EQ(index->search({"shared"}, 1000)->size(), 2u * kEach);
  EXPECT_EQ(sqlite3Program(path, "PRAGMA integrity_check;"), "ok");
}

// Two processes opening one damaged index at once: the damaged file is set
// aside once, whole, and neither moves the other's new index aside; both
// open, and both titles stay.
TEST_F(ConversationIndexFaults, TwoProcessesOpenADamagedIndexAtOnce) {
  const std::string junk = "These are somebody's notes, not a database.\n" + std::string(5000, 'x');
  // Which process wins depends on timing, so the race is run several times, each in its own folder
  // so that the files set aside are counted per round.
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::filesystem::path folder = dir / std::to_string(round);
    const std::filesystem::path file = dir.write(std::to_string(round) + "/conversations.sqlite", junk);
    int gate[2];
    ASSERT_EQ(::pipe2(gate, O_CLOEXEC), 0);
    auto opener = [&](char name) {
      return [&, name](const std::function<void(const std::string&)>& say) {
        ::close(gate[1]);
        char go;
        (void)!::read(gate[0], &go, 1);
        auto index = ConversationIndex::open(file, {});
        if (!index) {
          say(test::errorOf(index).description());
          return 1;
        }
        // Whichever child opens second must find the other's new index and keep it. If it replaced
        // that index, the title stored here by the first would be gone.
        auto stored = (*index)->storeLabel(std::string("/") + name, 1, std::string("title ") + name);
        if (!stored) {
          say(test::errorOf(stored).description());
          return 2;
        }
        return 0;
      };
    };
    StartedChild first = startChild(opener('a'));
    StartedChild second = startChild(opener('b'));
    ::close(gate[1]);
    ::close(gate[0]);
    ChildResult a = finishChild(first);
    ChildResult b = finishChild(second);
    EXPECT_EQ(a.exitCode, 0) << a.said;
    EXPECT_EQ(b.exitCode, 0) << b.said;

    auto index = openIndex(file);
    ASSERT_TRUE(index);
    auto labels = index->labels();
    ASSERT_TRUE(labels);
    EXPECT_TRUE(labels->contains("/a"));
    EXPECT_TRUE(labels->contains("/b"));
    auto aside = asideFiles(folder);
    // A second file here would be a healthy new index moved away by the slower process.
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(test::readFile(aside[0]), junk);
  }
}

TEST_F(ConversationIndexFaults, FailedCommitIsRolledBack) {
  // Runs in a child because the file size limit and the ignored signal apply to a whole process
  // and would otherwise reach the tests that follow.
  auto child = inChild([&](const std::function<void(const std::string&)>& say) {
    auto index = ConversationIndex::open(path, {});
    if (!index || !(*index)->store(record("/small", "before the disk filled"))) return 1;
    // The files may not grow any more, as on a full disk: the commit's new pages have nowhere to go.
    ::signal(SIGXFSZ, SIG_IGN);
    // With SIGXFSZ ignored, writing past the limit fails with an error instead of killing the
    // process. The limit holds for each file separately, so the larger of the two sizes still lets
    // existing pages be rewritten.
    std::uintmax_t largest = std::max(std::filesystem::file_size(path), std::filesystem::file_size(path.string() + "-wal"));
    struct rlimit limit {};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    // Lowers the soft limit alone. The hard limit stays, so the process may raise the soft one
    // again below without privileges.
    struct rlimit full = {static_cast<rlim_t>(largest), limit.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &full);
    std::string big;
    // 20000 different words, about 229 KB, so that the store needs many new pages in the text
    // table and the full-text index.
    for (int i = 0; i < 20000; ++i) big += "filler" + std::to_string(i) + " ";
    auto stored = (*index)->store(record("/big", "unmistakable " + big));
    // The codes 2 to 5 tell which step went wrong, since a gtest assertion made in the child
    // wouldn't reach the parent's results.
    if (stored) return 2;
    say(test::errorOf(stored).description());
    auto known = (*index)->known();
    // The same connection must still answer after the failure, and with the state from before it.
    if (!known || known->contains("/big") || !known->contains("/small")) return 3;
    auto hits = (*index)->search({"unmistakable"}, 10);
    if (!hits || !hits->empty()) return 4;
    // Room again: the same store goes through.
    ::setrlimit(RLIMIT_FSIZE, &limit);
    // This would fail if the earlier store had left its transaction open on the connection.
    if (!(*index)->store(record("/big", "unmistakable " + big))) return 5;
    return 0;
  });
  EXPECT_EQ(child.exitCode, 0) << child.said;
  // Shows that the error arose at the commit, the step this test is about, and not at an earlier
  // statement.
  EXPECT_NE(child.said.find("COMMIT"), std::string::npos) << child.said;
  EXPECT_EQ(sqlite3Program(path, "PRAGMA integrity_check;"), "ok");
  EXPECT_EQ(sqlite3Program(path, "SELECT file FROM files ORDER BY file;"), "/big\n/small");
  // One match, not two: the failed attempt left no row behind for the retry to double.
  EXPECT_EQ(sqlite3Program(path, "SELECT count(*) FROM conversations WHERE conversations MATCH 'unmistakable';"), "1");
}

}  // namespace
}  // namespace conversation_index_fault_test
}  // namespace vesk
