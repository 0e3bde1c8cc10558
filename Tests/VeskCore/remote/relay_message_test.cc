// The pure pieces of the relay: request and reply, status recognition and the
// spool choice, the frame splitter, the restart back-off, build names and the
// socket tag.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "VeskCore/remote/relay_frames.h"
#include "VeskCore/remote/remote_connection.h"
#include "VeskCore/remote/remote_relay_message.h"
#include "VeskCore/remote/restart_backoff.h"
#include "support/expected_error.h"

namespace vesk {
namespace relay_message_test {
namespace {

using RemoteRelayMessage::Reply;
using RemoteRelayMessage::Request;

// The code ends at the first line feed and the output follows it. The 0x1e byte comes only when
// there are errors to put after it.
TEST(RelayMessageTest, RepliesEncodeCodeOutputAndErrors) {
  EXPECT_EQ((Reply{2, "x", ""}.encoded()), "2\nx");
  // The literal is split because a hex escape takes every hex digit after it: \x1ee would be one
  // escape, not 0x1e and the letter e.
  EXPECT_EQ((Reply{2, "x", "e"}.encoded()), "2\nx\x1e" "e");
  EXPECT_EQ((Reply{-1, "", ""}.encoded()), "-1\n");
}

TEST(RelayMessageTest, DecodesRequests) {
  // The closing line feed is an ordinary literal, since a raw one would keep \n as two characters.
  // The at and other keys are not in the expected request: they are no error.
  auto full = Request::decode(std::string_view(
      R"({"argv":["open","a.txt"],"at":1700,"cwd":"/srv/p","item":"t1","workspace":"w","entrypoint":"cli",)"
      R"("ancestors":["bash","sshd"],"stdin":"{}","other":[1]})" "\n"));
  ASSERT_TRUE(full) << test::errorOf(full).description();
  EXPECT_EQ(*full, (Request{{"open", "a.txt"}, "/srv/p", "t1", "w", "cli",
                            std::vector<std::string>{"bash", "sshd"}, "{}"}));
  auto bare = Request::decode(std::string_view(R"({"argv":[]})"));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->cwd, std::nullopt);
  // Bytes a read brought after the line are not part of it.
  EXPECT_TRUE(Request::decode(std::string_view("{\"argv\":[\"x\"]}\ntrailing")));

  for (std::string_view bad : {R"({"cwd":"/"})", R"({"argv":"open"})", R"({"argv":[1]})",
                               R"({"argv":[],"cwd":5})", R"([])", "not json"}) {
    EXPECT_FALSE(Request::decode(bad)) << bad;
  }
}

TEST(RelayMessageTest, RelayedPathsStayInTheMirror) {
  const RemotePathMap map{"box", "/m/box"};
  Request request;
  request.cwd = "/srv/../../etc";
  auto place = RemoteRelayMessage::relayedPlace(request, map, "/home/a");
  EXPECT_TRUE(map.contains(place.cwd)) << place.cwd;
  EXPECT_TRUE(map.contains(place.translate("/../../etc/passwd")));
  EXPECT_EQ(place.translate("/srv/a.txt"), "/m/box/srv/a.txt");
  EXPECT_EQ(place.home, "/home/a");
  // Without a folder (or with a relative one) the command stands in the server's home.
  request.cwd = std::nullopt;
  EXPECT_EQ(RemoteRelayMessage::relayedPlace(request, map, "/home/a").cwd, "/m/box/home/a");
  request.cwd = "relative";
  EXPECT_EQ(RemoteRelayMessage::relayedPlace(request, map, std::nullopt).cwd, "/m/box");
}

TEST(RelayMessageTest, RecognisesStatusRequests) {
  using RemoteSpool::Status;
  struct Case {
    const char* name;
    std::string line;
    std::optional<Status> status;
  };
  // The first word of argv decides: notify and hook are status requests, open is not. An item that
  // is missing or no string becomes the empty item and the status stands, while a number within
  // argv undoes it.
  const Case cases[] = {
      {"notify with item and time", R"({"argv":["notify","done"],"item":"t1","at":1700})", Status{"t1", 1700}},
      {"hook", R"({"argv":["hook","claude"],"item":"t2","at":5})", Status{"t2", 5}},
      {"no time", R"({"argv":["notify","done"],"item":"t1"})", Status{"t1", std::nullopt}},
      {"no item", R"({"argv":["notify","done"],"at":1700})", Status{"", 1700}},
      {"fraction dropped", R"({"argv":["notify"],"at":1700.9})", Status{"", 1700}},
      {"item of another kind", R"({"argv":["notify"],"item":3,"at":1})", Status{"", 1}},
      {"other command", R"({"argv":["open","x"]})", std::nullopt},
      {"empty argv", R"({"argv":[]})", std::nullopt},
      {"argv of numbers", R"({"argv":["notify",1]})", std::nullopt},
      {"not json", "notify", std::nullopt},
      {"not an object", R"(["notify"])", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RemoteSpool::status(c.line), c.status) << c.name;
    // An empty item and no status must stay apart: the "no item" case gives an empty string here,
    // "other command" gives nullopt.
    EXPECT_EQ(RemoteSpool::statusItem(c.line), c.status ? std::optional(c.status->item) : std::nullopt) << c.name;
  }
}

// Builds a status request; notify("") leaves the item key out. The at value only tells two
// requests of one item apart: the choice below goes by the time in front of each spool line.
std::string notify(const std::string& item, int at = 0) {
  std::string line = R"({"argv":["notify","x"])";
  if (!item.empty() || at < 0) line += R"(,"item":")" + item + "\"";
  return line + R"(,"at":)" + std::to_string(at) + "}";
}

TEST(RelayMessageTest, ChoosesSpooledRequests) {
  using RemoteSpool::Spooled;
  const std::int64_t day = 86'400'000;
  const std::string a100 = notify("a", 1), a200 = notify("a", 2), b = notify("b"), none = notify("");
  const std::string run = R"({"argv":["run","x"]})";
  struct Case {
    const char* name;
    std::string spool;
    std::int64_t now;
    std::map<std::string, std::int64_t> lastLive;
    std::vector<Spooled> chosen;
  };
  // A spool line is a time in milliseconds, a space and the request. An item's newest line must
  // also be newer than its last live delivery: 200 falls to a live time of 200 but stands against
  // 150. The day includes its end: the line of time 1000 is still chosen at 1000 + day, and no
  // longer one millisecond later. INT64_MAX minus -9223372036854775807 does not fit in 64 bits, so
  // a plain subtraction would overflow instead of finding that line too old.
  const Case cases[] = {
      {"newest of an item", "100 " + a100 + "\n200 " + a200 + "\n", 300, {}, {{200, a200}}},
      {"delivered live since", "100 " + a100 + "\n200 " + a200 + "\n", 300, {{"a", 200}}, {}},
      {"live older than the spool", "100 " + a100 + "\n200 " + a200 + "\n", 300, {{"a", 150}}, {{200, a200}}},
      {"exactly a day old", "1000 " + a100 + "\n", 1000 + day, {}, {{1000, a100}}},
      {"older than a day", "1000 " + a100 + "\n", 1001 + day, {}, {}},
      {"oldest first", "500 " + a100 + "\n400 " + b + "\n", 600, {}, {{400, b}, {500, a100}}},
      {"equal time: the later line", "100 " + a100 + "\n100 " + a200 + "\n", 100, {}, {{100, a200}}},
      {"no item is an item", "5 " + none + "\n", 6, {}, {{5, none}}},
      {"not a status request", "5 " + run + "\n", 6, {}, {}},
      {"bad lines skipped", "nospace\n12x " + a100 + "\n\n+7 " + b + "\n", 8, {}, {{7, b}}},
      {"times far apart do not overflow", "-9223372036854775807 " + a100 + "\n", INT64_MAX, {}, {}},
      {"a time from the future", "9000 " + a100 + "\n", 10, {}, {{9000, a100}}},
      {"no line feed at the end", "100 " + a100, 100, {}, {{100, a100}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RemoteSpool::choose(c.spool, c.now, c.lastLive), c.chosen) << c.name;
  }
}

using Frame = RelayFrames::Frame;

// A record is a header of kind, id and body length, ended by a line feed, then exactly that many
// bytes. The next header follows with nothing between.
TEST(RelayFramesTest, SplitsRecordsAsTheyArrive) {
  RelayFrames frames;
  EXPECT_EQ(frames.read("P 4242 0\nR 7 5\nab"), (std::vector<Frame>{{'P', 4242, ""}}));
  EXPECT_EQ(frames.read("cde"), (std::vector<Frame>{{'R', 7, "abcde"}}));
  // A header split across reads, and a body that holds line feeds.
  EXPECT_EQ(frames.read("S 17"), std::vector<Frame>{});
  // The id joins up as 1700 from 17 and 00. The length alone ends the body, so X starts right
  // after the b.
  EXPECT_EQ(frames.read("00 3\na\nbX 1 0\n"), (std::vector<Frame>{{'S', 1700, "a\nb"}, {'X', 1, ""}}));
}

TEST(RelayFramesTest, DropsBadHeaderLinesOnly) {
  const std::string tooLong = std::to_string(RelayFrames::maxBody + 1);
  struct Case {
    const char* name;
    std::string header;
  };
  // A good record follows each bad line and must still come out, so reading goes on right after
  // the line feed and no body is skipped. 9223372036854775808 is one more than a signed 64-bit id
  // holds.
  const Case cases[] = {
      {"two fields", "R 7\n"},
      {"id not a number", "R x 1\n"},
      {"four fields", "R 1 2 3\n"},
      {"negative length", "R 1 -1\n"},
      {"body too long", "R 1 " + tooLong + "\n"},
      {"id past 64 bits", "R 9223372036854775808 0\n"},
      {"empty line", "\n"},
  };
  for (const auto& c : cases) {
    RelayFrames frames;
    EXPECT_EQ(frames.read(c.header + "R 2 2\nok"), (std::vector<Frame>{{'R', 2, "ok"}})) << c.name;
  }
  // Extra spaces between fields are no fields.
  RelayFrames spaced;
  EXPECT_EQ(spaced.read("  A  -3   1 \nz"), (std::vector<Frame>{{'A', -3, "z"}}));
}

TEST(RelayFramesTest, ThrowsAwayTooMuchUnconsumedOutput) {
  RelayFrames frames;
  const std::string chunk(1 << 20, 'x');
  // The <= sends one chunk more than the division gives, so the total passes maxPending whatever
  // the remainder. Without a line feed no header ever ends.
  for (std::size_t i = 0; i <= RelayFrames::maxPending / chunk.size(); ++i) frames.read(chunk);
  // The garbage went; a header that comes next is read from its start.
  EXPECT_EQ(frames.read("\nP 1 0\n"), (std::vector<Frame>{{'P', 1, ""}}));
  // A body of the largest size is waited for, not dropped.
  RelayFrames big;
  // This is one byte short of a body of maxBody, so the limit on pending bytes must leave room for
  // such a body.
  EXPECT_TRUE(big.read("R 1 16777216\n" + std::string(16777215, 'y')).empty());
  auto last = big.read("z");
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].body.size(), RelayFrames::maxBody);
}

TEST(RestartBackoffTest, GrowsCapsResetsAndGoesLimited) {
  // The first wait is 2 and doubles up to a cap of 10, so 10 comes in place of 16. A run of 60
  // counts as one that lasted, and the fifth quick end in a row sets limited.
  RestartBackoff backoff(RestartPolicy{2, 10, 60, 5});
  EXPECT_EQ(backoff.ended(1), 2);
  EXPECT_EQ(backoff.ended(1), 4);
  EXPECT_EQ(backoff.ended(1), 8);
  EXPECT_EQ(backoff.ended(1), 10);
  EXPECT_FALSE(backoff.limited());
  EXPECT_EQ(backoff.ended(1), 10);
  EXPECT_TRUE(backoff.limited());
  // A run that lasted starts the count again.
  EXPECT_EQ(backoff.ended(60), 2);
  EXPECT_FALSE(backoff.limited());
  // Still 2, not 4: the run of 60 was no quick end itself, so this is the first one counted.
  EXPECT_EQ(backoff.ended(0), 2);
  backoff.reset();
  EXPECT_EQ(backoff.quickEnds(), 0);
}

TEST(RelayNamesTest, BuildNamesForServerKinds) {
  // Letter case does not matter, but a second space finds nothing. Linux takes both names of each
  // processor, while darwin takes arm64 and not aarch64.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"Linux X86_64", "vesk-remote-linux-x86_64"},  {"linux amd64", "vesk-remote-linux-x86_64"},
      {"Linux aarch64", "vesk-remote-linux-aarch64"}, {"linux arm64", "vesk-remote-linux-aarch64"},
      {"Darwin arm64", "vesk-remote-darwin-arm64"},   {"Darwin x86_64", "vesk-remote-darwin-x86_64"},
      {"darwin aarch64", std::nullopt},               {"freebsd amd64", std::nullopt},
      {"linux  x86_64", std::nullopt},                {"", std::nullopt},
  };
  for (const auto& [kind, name] : cases) EXPECT_EQ(RemoteConnection::helperName(kind), name) << kind;
}

TEST(RelayNamesTest, SocketTagsKeepTheSocketPathShortAndInItsFolder) {
  const std::string run = "/home/someone/.vesk/run";
  EXPECT_EQ(RemoteConnection::socketTag("mac-1.local", run), "mac-1.local");
  const std::string longRun(69, 'r');
  for (std::string tag : {std::string(200, 'a'), std::string("../../etc/x"), std::string("-rf"), std::string("a b"),
                          std::string("."), std::string(""), std::string(30, '/')}) {
    for (const std::string& folder : {run, longRun}) {
      const std::string made = RemoteConnection::socketTag(tag, folder);
      SCOPED_TRACE(tag + " in " + folder + ": " + made);
      // A Linux socket path has 108 bytes with its closing zero, so 107 characters. With the slash
      // and the 13, longRun leaves 24 for the tag.
      EXPECT_LE(folder.size() + 1 + made.size() + 13, 107u);
      EXPECT_FALSE(made.empty());
      EXPECT_EQ(made.find('/'), std::string::npos);
      EXPECT_NE(made.front(), '-');
      EXPECT_NE(made, ".");
    }
  }
  // Two long tags that share their start stay apart.
  EXPECT_NE(RemoteConnection::socketTag(std::string(100, 'a') + "1", run),
            RemoteConnection::socketTag(std::string(100, 'a') + "2", run));
}

TEST(RelayHeartbeatTest, BeatsNeverBlock) {
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  RemoteConnection::beat(ends[1]);
  char got[8] = {};
  EXPECT_EQ(read(ends[0], got, sizeof got), 1);
  EXPECT_EQ(got[0], '\n');
  // A full pipe takes no beat, and the caller goes on at once.
  fcntl(ends[1], F_SETFL, O_NONBLOCK);
  // Only the non-blocking mode lets this loop end: the write that finds no room fails, where a
  // blocking one would wait for good.
  while (write(ends[1], "x", 1) == 1) {
  }
  // Back to blocking, so that not waiting is up to beat alone. If it did wait, the test would hang
  // rather than fail.
  fcntl(ends[1], F_SETFL, 0);
  RemoteConnection::beat(ends[1]);
  // With the reading end closed, a plain write raises SIGPIPE, which by default ends the whole
  // test process.
  close(ends[0]);
  // A pipe nobody reads any more: the beat fails quietly, without SIGPIPE.
  RemoteConnection::beat(ends[1]);
  close(ends[1]);
}

}  // namespace
}  // namespace relay_message_test
}  // namespace vesk
