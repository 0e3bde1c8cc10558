// Find in files on a real OpenSSH server for folders of its mirror: with
// git and without, the hit cap, cancelling between folders, files that
// mention a word, and the output of both search programs read alike.
#include <algorithm>
#include <fstream>
#include <mutex>

#include "VeskCore/remote/server_search.h"
#include "remote_printers.h"
#include "server_fixture.h"
#include "support/git_repository.h"

namespace vesk {
namespace server_search_test {
namespace {

namespace fs = std::filesystem;

// A server seen through a connection, each command recorded; may cancel a
// search once a number of commands have run.
class RecordingServer : public RemoteServer {
 public:
  // Without a cancellation the server just records. Both the inner server and the cancellation are
  // held by address, so they must outlive this object.
  RecordingServer(RemoteServer& inner, ContentSearch::Cancellation* cancelAfter = nullptr, std::size_t after = 0)
      : inner_(inner), cancel_(cancelAfter), after_(after) {}
  const RemotePathMap& map() const override { return inner_.map(); }
  std::optional<RemoteResult> run(const std::string& command, const std::optional<std::string>& stdinBytes,
                                  double timeout) override {
    commands.push_back(command);
    timeouts.push_back(timeout);
    auto result = inner_.run(command, stdinBytes, timeout);
    // Cancels after the command has run but before its result is returned, so the search receives
    // real output for a search that is already cancelled. With after_ = 1 this happens on the
    // first command.
    if (cancel_ && commands.size() >= after_) cancel_->cancel();
    return result;
  }
  std::vector<std::string> commands;
  std::vector<double> timeouts;

 private:
  RemoteServer& inner_;
  ContentSearch::Cancellation* cancel_;
  std::size_t after_;
};

// A server that runs nothing: answers no result.
class SilentServer : public RemoteServer {
 public:
  // Needs nothing but a path map, so tests can check which commands would be sent without a server
  // behind them.
  explicit SilentServer(RemotePathMap map) : map_(std::move(map)) {}
  const RemotePathMap& map() const override { return map_; }
  std::optional<RemoteResult> run(const std::string& command, const std::optional<std::string>&, double) override {
    commands.push_back(command);
    return std::nullopt;
  }
  std::vector<std::string> commands;

 private:
  RemotePathMap map_;
};

// What one search gave, folder by folder.
struct Found {
  std::mutex lock;
  std::vector<std::vector<ContentMatch>> batches;
  // The callback captures this object, so the Found must stay alive until the search is over. A
  // search calls it once for each folder that has matches, which makes the number of batches the
  // number of such folders.
  ContentSearch::Found callback() {
    return [this](std::vector<ContentMatch> matches) {
      std::lock_guard guard(lock);
      batches.push_back(std::move(matches));
    };
  }
  // Reads the batches without taking the lock, so it is called after the search has returned. The
  // order is that of the batches and of the matches within them.
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    for (const auto& batch : batches) {
      for (const auto& match : batch) out.push_back(match.id());
    }
    return out;
  }
};

TEST(RemoteSearchScript, TheServerRunsGitGrepOrGrep) {
  // The folder is entered first, and a failing cd ends the script with status 0 and no output, so
  // a missing folder looks like one without matches. Excludes reach only the grep branch, as
  // folder names: "a/b" and "*.log" produce no option, while "build dir" is quoted. Both branches
  // put a NUL after the file name, so names containing colons stay readable, and head caps the
  // output at 8000000 bytes.
  EXPECT_EQ(RemoteSearch::script("/srv/my app", "it's", false, {"node_modules", "a/b", "*.log", "build dir"}, false,
                                 false),
            "cd '/srv/my app' || exit 0\n"
            "if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then\n"
            "  LC_ALL=C git grep -z -I --untracked --no-color -F -i -n -e 'it'\\''s' -- . 2>/dev/null\n"
            "else\n"
            "  LC_ALL=C grep -r -I -F --null -i -n --exclude-dir=node_modules --exclude-dir='build dir' -e 'it'\\''s' "
            ". 2>/dev/null\n"
            "fi | head -c 8000000");
  // With case matching on, -i disappears; the last two arguments add -w for whole words and put -l
  // in place of -n, so file names are listed instead of lines. The empty query still appears as ''
  // so that -e keeps its value.
  const std::string listing = RemoteSearch::script("/", "", true, {}, true, true);
  EXPECT_NE(listing.find("cd / ||"), std::string::npos);
  EXPECT_NE(listing.find("--no-color -F -w -l -e '' -- ."), std::string::npos);
  EXPECT_NE(listing.find("--null -w -l -e '' ."), std::string::npos);
}

struct ParseCase {
  const char* name;
  std::string output;
  std::string query;
  // The column counts from 1: in "  int foo = 1;" six characters come before foo, which gives 7.
  // An empty list means that each line of the output is dropped.
  std::vector<std::string> ids;  // path:line:column of each match
};

class RemoteSearchParse : public ::testing::TestWithParam<ParseCase> {};

// git grep -z puts a NUL after the line number as well, where grep puts a colon, and grep starts
// its names with "./". Both forms must yield the same ids under the root /m/srv.
TEST_P(RemoteSearchParse, ReadsBothProgramsAlike) {
  std::vector<std::string> ids;
  for (const auto& match : RemoteSearch::parse(GetParam().output, "/m/srv", GetParam().query)) {
    ids.push_back(match.id());
  }
  EXPECT_EQ(ids, GetParam().ids);
}

using namespace std::string_literals;

// The s suffix keeps the NULs, since a plain literal would end at the first one. Literals are
// split after \0 because a digit right behind it would join the escape: "\012" is a single
// newline. A query with a capital letter matches case exactly, so "Foo" finds neither FOO nor foo.
// Names that climb out of the root with ".." are dropped, and an invalid byte in a name becomes
// U+FFFD, which is EF BF BD in UTF-8.
INSTANTIATE_TEST_SUITE_P(
    Cases, RemoteSearchParse,
    ::testing::Values(
        ParseCase{"GitGrep", "src/a.c\0" "12\0" "  int foo = 1;\n"s, "foo", {"/m/srv/src/a.c:12:7"}},
        ParseCase{"Grep", "./src/a.c\0" "12:  int foo = 1;\n"s, "foo", {"/m/srv/src/a.c:12:7"}},
        ParseCase{"CaseFollowsTheQuery", "a\0" "1:FOO\na\0" "2:foo\n"s, "Foo", {}},
        ParseCase{"LowerCaseIgnoresCase", "a\0" "1:FOO\na\0" "2:x foo\n"s, "foo", {"/m/srv/a:1:1", "/m/srv/a:2:3"}},
        ParseCase{"ColonsInTheText", "a\0" "3:b:foo:c\n"s, "foo", {"/m/srv/a:3:3"}},
        ParseCase{"ClimbingNamesAreDropped", "../x\0" "1:foo\nsub/../../x\0" "1:foo\n./ok\0" "1:foo\n"s, "foo",
                  {"/m/srv/ok:1:1"}},
        ParseCase{"LinesWithoutANameOrNumber",
                  "no nul 1:foo\na\0" "x:foo\na\0" "-1:foo\na\0" "foo\na\0" ":foo\n\0" "1:foo\n"s, "foo", {}},
        ParseCase{"ANumberTooLarge", "a\0" "99999999999999999999:foo\n"s, "foo", {}},
        ParseCase{"TextWithoutTheQuery", "a\0" "1:bar\n"s, "foo", {}},
        ParseCase{"ACutLastLine", "a\0" "1:foo\na\0" "2:fo"s, "foo", {"/m/srv/a:1:1"}},
        ParseCase{"InvalidBytesInNames", "caf\xE9\0" "1:foo\n"s, "foo", {"/m/srv/caf\xEF\xBF\xBD:1:1"}}),
    [](const ::testing::TestParamInfo<ParseCase>& param) { return param.param.name; });

TEST(RemoteSearchOutput, ARootWithATrailingSlash) {
  auto matches = RemoteSearch::parse("a\0" "1:foo\n"s, "/m/", "foo");
  ASSERT_EQ(matches.size(), 1u);
  // The slash of the root is not doubled.
  EXPECT_EQ(matches[0].path, "/m/a");
  EXPECT_EQ(matches[0].text, "foo");
  // The offset counts from 0, unlike the column in id(), which would be 1 here.
  EXPECT_EQ(matches[0].matchOffset, 0);
  EXPECT_EQ(matches[0].matchLength, 3);
}

TEST(RemoteSearchFolders, OnlyFoldersOfTheMirrorGetACommand) {
  SilentServer server(RemotePathMap{"box", "/mirror/box"});
  ContentSearch::Cancellation cancellation;
  Found found;
  // "/mirror/boxer" shares the root's letters but is not inside it, and "/mirror/box/../x" climbs
  // out of it. That leaves the root itself, which is "/" on the server, and "/mirror/box/srv",
  // which is "/srv".
  RemoteSearch::run(server, {"/mirror/box", "/elsewhere", "/mirror/boxer", "/mirror/box/../x", "/mirror/box/srv"},
                    "foo", {}, cancellation, found.callback());
  ASSERT_EQ(server.commands.size(), 2u);
  EXPECT_TRUE(server.commands[0].starts_with("cd / ||"));
  EXPECT_TRUE(server.commands[1].starts_with("cd /srv ||"));
  // A command without a result gives no batch, not an empty one.
  EXPECT_TRUE(found.batches.empty());

  // Nothing to look for, nothing sent.
  RemoteSearch::run(server, {"/mirror/box"}, "", {}, cancellation, found.callback());
  EXPECT_EQ(RemoteSearch::filesMentioning("", server, {"/mirror/box"}, {}, 10), std::vector<std::string>{});
  // Still the two commands of the first search: an empty query stops both kinds of search before
  // they reach the server.
  EXPECT_EQ(server.commands.size(), 2u);
}

class RemoteSearchTest : public test::RemoteServerTest {
 protected:
  void SetUp() override {
    RemoteServerTest::SetUp();
    // A failed ASSERT in the base SetUp returns only from that function, so it has to be checked
    // here before connecting to a server that may not be running.
    if (HasFatalFailure()) return;
    connection_ = ready();
  }

  // Writes a file in the server's home folder (the server is this machine).
  void writeOnServer(const std::string& relative, const std::string& text) {
    const fs::path path = home() / relative;
    fs::create_directories(path.parent_path());
    // The temporary stream is closed at the end of the statement, so the file is complete on disk
    // before a search starts. Binary mode keeps NUL bytes and line ends as given.
    std::ofstream(path, std::ios::binary) << text;
  }

  // The mirror path of a folder in the server's home.
  std::string mirrorOf(const fs::path& serverPath) { return connection_->map().local(serverPath.string()); }

  std::shared_ptr<RemoteConnection> connection_;
};

TEST_F(RemoteSearchTest, AFolderWithoutGitSkipsTheExcludedFolders) {
  const fs::path plain = home() / "plain";
  writeOnServer("plain/a.txt", "a foo here\nFoo twice foo\nnothing\n");
  writeOnServer("plain/node_modules/dep.txt", "foo\n");
  writeOnServer("plain/sub/b.txt", "xfoox\n");
  // The length is given because the text contains a NUL, and that NUL is what makes grep -I treat
  // the file as binary and skip it although it contains foo.
  writeOnServer("plain/image.bin", std::string("foo\0\1\2", 6));
  const std::string local = mirrorOf(plain);

  ContentSearch::Cancellation cancellation;
  Found lower;
  // "*" must not reach grep as an excluded folder name: it would match "sub" too, and the match in
  // sub/b.txt would be missing.
  RemoteSearch::run(*connection_, {local}, "foo", {"node_modules", "*"}, cancellation, lower.callback());
  ASSERT_EQ(lower.batches.size(), 1u);
  auto ids = lower.ids();
  // grep -r lists files in directory order, which is not fixed, so the ids are sorted before
  // comparing.
  std::sort(ids.begin(), ids.end());
  // A line gives one match, at its first hit: "Foo twice foo" appears once, at column 1.
  EXPECT_EQ(ids, (std::vector<std::string>{local + "/a.txt:1:3", local + "/a.txt:2:1", local + "/sub/b.txt:1:2"}));

  Found upper;
  RemoteSearch::run(*connection_, {local}, "Foo", {"node_modules"}, cancellation, upper.callback());
  EXPECT_EQ(upper.ids(), std::vector<std::string>{local + "/a.txt:2:1"});

  // An exclude with "/" skips nothing.
  Found unexcluded;
  RemoteSearch::run(*connection_, {local}, "foo", {"plain/node_modules"}, cancellation, unexcluded.callback());
  // The three matches from before plus the one in node_modules/dep.txt.
  EXPECT_EQ(unexcluded.ids().size(), 4u);
}

TEST_F(RemoteSearchTest, AGitWorkTreeFollowsGitsOwnRules) {
  const fs::path repo = home() / "repo";
  test::initRepository(repo);
  writeOnServer("repo/.gitignore", "ignored.txt\n");
  writeOnServer("repo/tracked.txt", "one foo\n");
  writeOnServer("repo/node_modules/dep.txt", "foo\n");
  // Everything written so far is committed, including node_modules. untracked.txt comes later so
  // that it stays untracked, and ignored.txt is covered by .gitignore.
  test::commitAll(repo);
  writeOnServer("repo/untracked.txt", "foo too\n");
  writeOnServer("repo/ignored.txt", "foo\n");
  const std::string local = mirrorOf(repo);

  ContentSearch::Cancellation cancellation;
  Found found;
  RemoteSearch::run(*connection_, {local}, "foo", {"node_modules"}, cancellation, found.callback());
  auto ids = found.ids();
  std::sort(ids.begin(), ids.end());
  // git's ignore rules, not the excludes; tracked and untracked files alike.
  EXPECT_EQ(ids, (std::vector<std::string>{local + "/node_modules/dep.txt:1:1", local + "/tracked.txt:1:5",
                                           local + "/untracked.txt:1:1"}));
}

TEST_F(RemoteSearchTest, AFolderGivesAtMostFiveHundredMatches) {
  std::string many;
  for (int i = 1; i <= 700; ++i) many += "line " + std::to_string(i) + " needle\n";
  writeOnServer("many/lines.txt", many);
  writeOnServer("few/one.txt", "needle\n");
  const std::string manyLocal = mirrorOf(home() / "many");
  const std::string fewLocal = mirrorOf(home() / "few");

  ContentSearch::Cancellation cancellation;
  Found found;
  RemoteSearch::run(*connection_, {manyLocal, fewLocal}, "needle", {}, cancellation, found.callback());
  ASSERT_EQ(found.batches.size(), 2u);
  ASSERT_EQ(found.batches[0].size(), 500u);
  EXPECT_EQ(found.batches[0].front().line, 1);
  EXPECT_EQ(found.batches[0].back().line, 500);
  // The cap counts for each folder on its own: a full first folder takes nothing from the second.
  EXPECT_EQ(found.batches[1].size(), 1u);
}

TEST_F(RemoteSearchTest, CancellingStopsBetweenFolders) {
  writeOnServer("one/a.txt", "needle\n");
  writeOnServer("two/b.txt", "needle\n");
  const std::vector<std::string> folders = {mirrorOf(home() / "one"), mirrorOf(home() / "two")};

  // Cancelled while the first folder's command ran: its output is dropped too.
  {
    ContentSearch::Cancellation cancellation;
    RecordingServer server(*connection_, &cancellation, 1);
    Found found;
    RemoteSearch::run(server, folders, "needle", {}, cancellation, found.callback());
    // The second folder is never asked, because the cancellation is noticed once the first command
    // returns.
    EXPECT_EQ(server.commands.size(), 1u);
    EXPECT_TRUE(found.batches.empty());
  }
  // Cancelled by the one who got the first folder's matches.
  {
    ContentSearch::Cancellation cancellation;
    RecordingServer server(*connection_);
    std::vector<std::size_t> sizes;
    RemoteSearch::run(server, folders, "needle", {}, cancellation, [&](std::vector<ContentMatch> matches) {
      sizes.push_back(matches.size());
      // Cancels from inside the callback, when the first folder's matches are already delivered;
      // they stay delivered, and the next folder's command is not sent.
      cancellation.cancel();
    });
    EXPECT_EQ(server.commands.size(), 1u);
    EXPECT_EQ(sizes, std::vector<std::size_t>{1});
    // 60 is the timeout of a search that is given no options.
    EXPECT_EQ(server.timeouts, std::vector<double>{60});
  }
  // Not cancelled: both folders.
  {
    ContentSearch::Cancellation cancellation;
    RecordingServer server(*connection_);
    Found found;
    RemoteSearch::Options options;
    options.searchTimeout = 7;
    RemoteSearch::run(server, folders, "needle", {}, cancellation, found.callback(), options);
    // The timeout applies to each folder's command, not to the search as a whole.
    EXPECT_EQ(server.timeouts, (std::vector<double>{7, 7}));
    EXPECT_EQ(found.batches.size(), 2u);
  }
}

TEST_F(RemoteSearchTest, AMissingFolderOrAConnectionDownGivesNothing) {
  ContentSearch::Cancellation cancellation;
  Found found;
  RemoteSearch::run(*connection_, {mirrorOf(home() / "not-there")}, "foo", {}, cancellation, found.callback());
  EXPECT_TRUE(found.batches.empty());

  writeOnServer("there/a.txt", "foo\n");
  // Made but never connected. Its path map works all the same, and the folder exists on the
  // server, so the empty result comes from the connection and not from a missing path.
  auto down = connection();
  RemoteSearch::run(*down, {down->map().local((home() / "there").string())}, "foo", {}, cancellation,
                    found.callback());
  EXPECT_TRUE(found.batches.empty());
}

TEST_F(RemoteSearchTest, FilesMentioningAWholeWordMatchingCase) {
  writeOnServer("words/exact.txt", "call Widget here\n");
  writeOnServer("words/lower.txt", "a widget\n");
  writeOnServer("words/longer.txt", "Widgets\n");
  for (int i = 0; i < 12; ++i) writeOnServer("more/f" + std::to_string(i) + ".txt", "Widget\n");
  const std::string words = mirrorOf(home() / "words");
  const std::string more = mirrorOf(home() / "more");

  // Unlike a search in files, case counts here, and so do word boundaries: "widget" and "Widgets"
  // are both left out.
  EXPECT_EQ(RemoteSearch::filesMentioning("Widget", *connection_, {words}, {}, 10),
            std::vector<std::string>{words + "/exact.txt"});
  // One file from the first folder leaves room for nine of the twelve in the second, 10 in all.
  auto limited = RemoteSearch::filesMentioning("Widget", *connection_, {words, more}, {}, 10);
  ASSERT_EQ(limited.size(), 10u);
  EXPECT_EQ(limited.front(), words + "/exact.txt");
  // Results follow the order of the folders, but which nine files come from the second one is left
  // open, so only their folder is checked.
  for (std::size_t i = 1; i < limited.size(); ++i) EXPECT_TRUE(limited[i].starts_with(more + "/f")) << limited[i];

  // Once the limit is reached no further folder is asked.
  RecordingServer server(*connection_);
  EXPECT_EQ(RemoteSearch::filesMentioning("Widget", server, {more, words}, {}, 3).size(), 3u);
  EXPECT_EQ(server.commands.size(), 1u);
  // Looking for files that mention a word has its own default timeout, 30 rather than 60.
  EXPECT_EQ(server.timeouts, std::vector<double>{30});
}

}  // namespace
}  // namespace server_search_test
}  // namespace vesk
