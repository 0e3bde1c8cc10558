// Editors' recently opened lists in real state databases made by sqlite3,
// read-only, also while another process holds them; and their workspace
// storage folders with times set by touch.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <sstream>
#include <thread>

#include "VeskCore/workspace/recent_places.h"
#include "recent_fixtures.h"

namespace vesk {
namespace editor_recents_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::at;
using testing::datedFile;
using testing::stateDatabase;
using Entries = std::vector<std::pair<std::string, bool>>;

constexpr std::string_view kEntries = R"({"entries":[
  {"folderUri":"file:///Users/x/my%20proj"},
  {"folderUri":"vscode-remote://ssh-remote+box/home/x"},
  {"folderUri":"vscode-remote://ssh-remote+box/home/y","workspace":{"id":"1","configPath":"file:///Users/x/both.code-workspace"}},
  {"workspace":{"id":"2","configPath":"file:///Users/x/team.code-workspace"}},
  {"workspace":{"id":"3","configPath":"vscode-remote://ssh-remote+box/w.code-workspace"}},
  {"folderUri":"file://"},
  {"fileUri":"file:///Users/x/notes.md"},
  {"folderUri":"file:///Users/x/trailing/","label":"t"}
]})";

// The flag is true for a workspace file and false for a folder. The order is that of the stored
// list.
const Entries kExpected = {{"/Users/x/my proj", false},
                           {"/Users/x/both.code-workspace", true},
                           {"/Users/x/team.code-workspace", true},
                           {"/Users/x/trailing", false}};

// The parameter chooses the type in which the value is stored: true for a blob, false for text.
// Both must read alike.
class RecentlyOpenedStored : public ::testing::TestWithParam<bool> {};

TEST_P(RecentlyOpenedStored, EntriesInOrderWithRemoteAndEmptyOnesDropped) {
  test::TempDir dir;
  stateDatabase(dir / "state.vscdb", kEntries, GetParam());
  EXPECT_EQ(RecentPlaces::recentlyOpened((dir / "state.vscdb").string()), kExpected);
}

INSTANTIATE_TEST_SUITE_P(Values, RecentlyOpenedStored, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& param) { return param.param ? "Blob" : "Text"; });

struct ShapeCase {
  std::string name;
  std::string value;
};

// Makes GoogleTest show the case by its name rather than by the bytes of the struct.
void PrintTo(const ShapeCase& c, std::ostream* out) { *out << c.name; }

class RecentlyOpenedShape : public ::testing::TestWithParam<ShapeCase> {};

// A wrong shape is answered with an empty list, not with the part that could be read: in
// NumberAmongEntries the valid "/a" is lost because of the 7 after it.
TEST_P(RecentlyOpenedShape, AnyOtherShapeGivesNothing) {
  test::TempDir dir;
  stateDatabase(dir / "state.vscdb", GetParam().value);
  EXPECT_EQ(RecentPlaces::recentlyOpened((dir / "state.vscdb").string()), Entries{});
}

// TooDeep is balanced JSON, 600 lists inside one another, so it is the depth that gets it refused.
INSTANTIATE_TEST_SUITE_P(
    Values, RecentlyOpenedShape,
    ::testing::Values(ShapeCase{"NumberAmongEntries", R"({"entries":[{"folderUri":"file:///a"},7]})"},
                      ShapeCase{"EntriesNotAList", R"({"entries":{"folderUri":"file:///a"}})"},
                      ShapeCase{"TopLevelList", R"([{"folderUri":"file:///a"}])"},
                      ShapeCase{"NotJSON", R"({"entries":[)"},
                      ShapeCase{"TooDeep", std::string(600, '[') + std::string(600, ']')}),
    [](const ::testing::TestParamInfo<ShapeCase>& param) { return param.param.name; });

TEST(RecentlyOpened, MissingRowTableOrDatabase) {
  test::TempDir dir;
  // The table exists here but has no rows, so the query itself works and finds nothing;
  // "notable.vscdb" lacks the table altogether.
  testing::sqlite(dir / "other.vscdb", "CREATE TABLE ItemTable (key TEXT, value BLOB);");
  testing::sqlite(dir / "notable.vscdb", "CREATE TABLE Other (x);");
  dir.write("garbage.vscdb", std::string(4096, 'x'));
  for (const char* name : {"other.vscdb", "notable.vscdb", "garbage.vscdb", "missing.vscdb"}) {
    EXPECT_EQ(RecentPlaces::recentlyOpened((dir / name).string()), Entries{}) << name;
  }
  EXPECT_FALSE(fs::exists(dir / "missing.vscdb")) << "nothing is created";
}

// SQLite takes "?" and "#" as the end of the path in a file address and decodes "%" escapes. All
// three are therefore encoded: "x%41" becomes "x%2541", which SQLite turns back into "x%41" and
// not into "xA". The one bare "?" left is the one that starts "mode=ro".
TEST(RecentlyOpened, AddressKeepsEveryPathCharacterInThePath) {
  EXPECT_EQ(RecentPlaces::databaseURI("/a b/c?mode=rw#x%41/é/ok-_.~!$&'()*+,;=:@"),
            "file:/a%20b/c%3Fmode=rw%23x%2541/%C3%A9/ok-_.~!$&'()*+,;=:@?mode=ro");
  // A folder whose name looks like address parameters still opens, read-only.
  test::TempDir dir;
  // Left unescaped, this folder name would cut the path short and hand SQLite parameters of its
  // own, among them a mode that allows writing.
  const fs::path database = dir / "odd ?immutable=1&mode=rwc #%2F" / "state.vscdb";
  stateDatabase(database, kEntries);
  EXPECT_EQ(RecentPlaces::recentlyOpened(database.string()), kExpected);
}

TEST(RecentlyOpened, ReadingWritesNothing) {
  test::TempDir dir;
  const fs::path database = dir / "User/globalStorage/state.vscdb";
  stateDatabase(database, kEntries);
  // The time is set after the database is made and before it is read, so any write by the reader
  // would move it away from this value.
  testing::dated(database, 1700000000);
  const std::string before = test::readFile(database);
  ASSERT_EQ(RecentPlaces::recentlyOpened(database.string()), kExpected);
  EXPECT_EQ(test::readFile(database), before);
  EXPECT_EQ(RecentPlaces::modified(database.string()), at(1700000000));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(database.parent_path())) names.push_back(entry.path().filename());
  // The database must be alone in its folder: a reader that left a journal, log or shared memory
  // file behind would add a name.
  EXPECT_EQ(names, std::vector<std::string>{"state.vscdb"});
}

// A sqlite3 process holding the database in a transaction, until closed.
class HeldDatabase {
 public:
  // The sqlite3 process reads its commands from the pipe in order, so the marker is touched only
  // after the statements in begin have run. The caller must pass a marker that does not exist yet,
  // or the wait ends before the lock is taken.
  HeldDatabase(const fs::path& database, const fs::path& marker, const std::string& begin) {
    // The command goes through a shell. The single quotes let the path hold spaces, but the path
    // itself must not contain a single quote.
    pipe_ = ::popen(("/usr/bin/sqlite3 -batch '" + database.string() + "' >/dev/null").c_str(), "w");
    EXPECT_NE(pipe_, nullptr);
    if (pipe_ == nullptr) return;
    // The marker appears once the lock is taken.
    std::string script = begin + "\n.system touch '" + marker.string() + "'\n";
    ::fputs(script.c_str(), pipe_);
    ::fflush(pipe_);
    // Waits at most 3000 times 10 ms, about 30 seconds, for the marker.
    for (int i = 0; i < 3000 && !fs::exists(marker); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(fs::exists(marker)) << "sqlite3 never took the lock";
  }
  ~HeldDatabase() { release(); }
  // Closing the pipe ends the input of sqlite3, which then exits; its open transaction is rolled
  // back and the lock freed. pclose waits for that exit, so the database is free on return.
  // Clearing pipe_ lets the destructor call this again without closing twice.
  void release() {
    if (pipe_ != nullptr) ::pclose(pipe_);
    pipe_ = nullptr;
  }

 private:
  FILE* pipe_ = nullptr;
};

TEST(RecentlyOpened, ADatabaseLockedByAnotherProcessGivesNothingThenReadsOnceFree) {
  test::TempDir dir;
  const fs::path database = dir / "state.vscdb";
  stateDatabase(database, kEntries);
  // An exclusive transaction in a rollback journal database shuts out readers as well. The update
  // is never committed, so the entries are whole again after release. held is declared after dir
  // and so ends first, while the folder still exists.
  HeldDatabase held(database, dir / "locked", "BEGIN EXCLUSIVE; UPDATE ItemTable SET value = 'x';");
  EXPECT_EQ(RecentPlaces::recentlyOpened(database.string(), 50ms), Entries{});
  held.release();
  EXPECT_EQ(RecentPlaces::recentlyOpened(database.string(), 50ms), kExpected);
}

TEST(RecentlyOpened, AWriterThatHasNotCommittedDoesNotStopTheReader) {
  test::TempDir dir;
  const fs::path database = dir / "state.vscdb";
  stateDatabase(database, kEntries);
  // An immediate transaction reserves the right to write but still admits readers, and its change
  // is not visible to them before a commit. The reader therefore gets the stored entries while the
  // writer is still open.
  HeldDatabase held(database, dir / "writing",
                    "BEGIN IMMEDIATE; UPDATE ItemTable SET value = 'x' WHERE key = 'workbench.panel';");
  EXPECT_EQ(RecentPlaces::recentlyOpened(database.string(), 50ms), kExpected);
}

// What the call answers, read in a child that is killed when it takes longer
// than a few seconds; nothing when it hung.
std::optional<Entries> answeredInTime(const std::function<Entries()>& call) {
  // The child sends its entries through this pipe and the parent rebuilds them. A hang inside
  // SQLite cannot be broken off within the same process, but a child can be killed. The fork comes
  // before the killer thread starts, so the child has no copy of that thread.
  int pipe[2];
  if (::pipe(pipe) != 0) return std::nullopt;
  pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe[0]);
    std::string out;
    // One line per entry: the path, a tab and 1 or 0. The parent splits on line breaks, so a path
    // must not contain one.
    for (const auto& [path, isWorkspace] : call()) out += path + (isWorkspace ? "\t1\n" : "\t0\n");
    (void)!::write(pipe[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(pipe[1]);
  // Looks every 10 ms whether the child has ended and kills it after 500 rounds, about 5 seconds.
  // It runs beside the read below, because that read blocks for as long as the child hangs.
  std::thread killer([child] {
    for (int n = 0; n < 500; ++n) {
      if (::kill(child, 0) != 0) return;
      int status = 0;
      if (::waitpid(child, &status, WNOHANG) == child) return;
      std::this_thread::sleep_for(10ms);
    }
    ::kill(child, SIGKILL);
  });
  std::string out;
  char buffer[4096];
  // Ends when the last write end of the pipe closes, by the child's exit or its death. The parent
  // has closed its own copy first; otherwise this read would never see the end.
  for (ssize_t n; (n = ::read(pipe[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  ::close(pipe[0]);
  // The thread has to be finished before the status is read, since it may be the one that collects
  // the child. In that case the waitpid below finds no child and status stays 0, which counts as
  // an exit. A child killed at the limit is collected below and shows the signal.
  killer.join();
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status)) return std::nullopt;
  Entries entries;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    // The last two characters are the tab and the flag: "/a\t1" has four, so the first two, "/a",
    // are the path.
    entries.emplace_back(line.substr(0, line.size() - 2), line.back() == '1');
  }
  return entries;
}

// A pipe where the database or a file SQLite opens beside it belongs: the
// reader neither hangs nor reads.
struct PipePlace {
  const char* name;
  // Appended to "state.vscdb"; the empty suffix puts the pipe in place of the database itself.
  const char* suffix;
  bool writeAheadLog;  // the database in WAL mode, whose readers open "-wal" and "-shm"
};

void PrintTo(const PipePlace& place, std::ostream* out) { *out << place.name; }

class RecentlyOpenedPipe : public ::testing::TestWithParam<PipePlace> {};

TEST_P(RecentlyOpenedPipe, GivesNothingAtOnce) {
  test::TempDir dir;
  const fs::path database = dir / "state.vscdb";
  stateDatabase(database, kEntries);
  // The journal mode is stored in the database file, so it still holds when the reader opens it
  // later.
  if (GetParam().writeAheadLog) testing::sqlite(database, "PRAGMA journal_mode=WAL;");
  const fs::path pipe = dir / (std::string("state.vscdb") + GetParam().suffix);
  // mkfifo fails if the name is taken, so whatever lies there goes first. With the empty suffix
  // that is the database just made.
  fs::remove(pipe);
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  // A hang gives nullopt, which differs from an empty list, so only an answer in time passes.
  EXPECT_EQ(answeredInTime([&] { return RecentPlaces::recentlyOpened(database.string()); }), Entries{});
  // Through a link to the database, whose files beside it SQLite names after the link's target.
  fs::create_directories(dir / "elsewhere");
  // The link lies in another folder with no pipe beside it. A reader that looked for the extra
  // files next to the link would miss the pipe.
  fs::create_symlink(database, dir / "elsewhere/linked.vscdb");
  EXPECT_EQ(answeredInTime([&] { return RecentPlaces::recentlyOpened((dir / "elsewhere/linked.vscdb").string()); }),
            Entries{});
}

// The last case puts a pipe at "-wal" although the database does not use that log; the answer is
// still to be empty.
INSTANTIATE_TEST_SUITE_P(Places, RecentlyOpenedPipe,
                         ::testing::Values(PipePlace{"Database", "", false}, PipePlace{"Journal", "-journal", false},
                                           PipePlace{"Log", "-wal", true}, PipePlace{"SharedMemory", "-shm", true},
                                           PipePlace{"LogOfARollbackDatabase", "-wal", false}),
                         [](const ::testing::TestParamInfo<PipePlace>& param) { return param.param.name; });

TEST(LocalPath, FileAddresses) {
  // The host part may be empty or "localhost", and a query or fragment is cut off. A trailing
  // slash goes, except in "/" itself. A broken escape, an encoded zero byte or bytes that are not
  // UTF-8 refuse the whole address instead of giving a partly decoded path.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"file:///Users/x/proj", "/Users/x/proj"},
      {"file:///Users/x/a%20b/%C3%A9", "/Users/x/a b/é"},
      {"file:///Users/x/proj/", "/Users/x/proj"},
      {"file:///Users/x/p?query#part", "/Users/x/p"},
      {"file://localhost/Users/x/p", "/Users/x/p"},
      {"file:///", "/"},
      {"file://", std::nullopt},
      {"file:/Users/x", std::nullopt},
      {"vscode-remote://ssh-remote+box/x", std::nullopt},
      {"file:///bad%zzescape", std::nullopt},
      {"file:///cut%4", std::nullopt},
      {"file:///nul%00byte", std::nullopt},
      {"file:///not%FFutf8", std::nullopt},
  };
  for (const auto& [uri, path] : cases) EXPECT_EQ(RecentPlaces::localPath(uri), path) << uri;
}

TEST(LastUse, LatestOfStateFileOrFolderPerPath) {
  test::TempDir dir;
  const fs::path storage = dir / "workspaceStorage";
  datedFile(dir, "workspaceStorage/a/workspace.json", R"({"folder":"file:///Users/x/proj"})", 1000);
  // With a state file present its time counts, here 2000. Folder "b" names the same project
  // without one and counts with its own time, 3000, and the later of the two is kept.
  datedFile(dir, "workspaceStorage/a/state.vscdb", "", 2000);
  dir.write("workspaceStorage/b/workspace.json", R"({"folder":"file:///Users/x/proj"})");
  // The folder is dated after the file is written into it, as adding a file changes the folder's
  // time.
  testing::dated(storage / "b", 3000);
  dir.write("workspaceStorage/c/workspace.json", R"({"workspace":"file:///Users/x/w.code-workspace"})");
  datedFile(dir, "workspaceStorage/c/state.vscdb", "", 500);
  testing::dated(storage / "c", 9000);  // the state file decides, not the folder
  // A folder member that is not text is passed over and the workspace member used instead.
  dir.write("workspaceStorage/d/workspace.json", R"({"folder":7,"workspace":"file:///Users/x/second"})");
  testing::dated(storage / "d", 4000);
  // From here on nothing may add an entry: text that is not JSON, a remote folder, a storage
  // folder without "workspace.json" and a plain file among the folders.
  dir.write("workspaceStorage/e/workspace.json", "not json");
  dir.write("workspaceStorage/f/workspace.json", R"({"folder":"vscode-remote://ssh-remote+box/x"})");
  fs::create_directories(storage / "g");
  dir.write("workspaceStorage/stray-file", "x");

  std::map<std::string, RecentTime> expected = {
      {"/Users/x/proj", at(3000)}, {"/Users/x/w.code-workspace", at(500)}, {"/Users/x/second", at(4000)}};
  EXPECT_EQ(RecentPlaces::lastUse(storage.string()), expected);
  EXPECT_TRUE(RecentPlaces::lastUse((dir / "missing").string()).empty());
}

TEST(Editors, EachEditorsEntriesTimedByItsOwnStorage) {
  test::TempDir dir;
  const fs::path support = dir / "Library/Application Support";
  stateDatabase(support / "Code/User/globalStorage/state.vscdb",
                R"({"entries":[{"folderUri":"file:///Users/x/code-a"},{"folderUri":"file:///Users/x/shared"}]})");
  dir.write("Library/Application Support/Code/User/workspaceStorage/1/workspace.json",
            R"({"folder":"file:///Users/x/code-a"})");
  // No state file lies in this storage folder, so its own time, 1111, becomes the time of
  // "code-a".
  testing::dated(support / "Code/User/workspaceStorage/1", 1111);
  stateDatabase(support / "Cursor/User/globalStorage/state.vscdb",
                R"({"entries":[{"workspace":{"configPath":"file:///Users/x/c.code-workspace"}}]})");
  // Another editor's storage does not time this one's entries.
  dir.write("Library/Application Support/VSCodium/User/workspaceStorage/9/workspace.json",
            R"({"folder":"file:///Users/x/shared"})");
  // An editor folder without a user folder, and a user folder without a database.
  fs::create_directories(support / "Windsurf");
  fs::create_directories(support / "Code - Insiders/User");

  using RecentPlaces::Sighting;
  // "shared" has no time although a storage folder names it, because that folder belongs to an
  // editor whose own list does not hold the entry.
  std::vector<Sighting> expected = {Sighting{"/Users/x/c.code-workspace", std::nullopt, true},
                                    Sighting{"/Users/x/code-a", at(1111), false},
                                    Sighting{"/Users/x/shared", std::nullopt, false}};
  EXPECT_EQ(RecentPlaces::editors(dir.path().string()), expected);
}

}  // namespace
}  // namespace editor_recents_test
}  // namespace vesk
