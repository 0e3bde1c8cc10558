/*
 * Exercises LSPFramer, which cuts a byte stream of Content-Length messages into bodies and also
 * writes such messages. Table tests feed lists of chunks to a framer and compare the bodies
 * gathered over all calls, with and without limits on header and body size. Other tests watch the
 * buffer through buffered() and capacity(), and the last one replays the output of a real clangd
 * session cut at every byte and at random places. A framer carries unread bytes and its failure
 * from one feed to the next, so each case, cut or round starts with a new one.
 */
#include "VeskCore/language_servers/lsp_framer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "VeskCore/core/json_value.h"
#include "VeskCore/core/process_run.h"
#include "VeskCore/core/shell_quote.h"
#include "support/temp_dir.h"

namespace vesk {
namespace lsp_framer_test {
namespace {

using Bodies = std::vector<std::string>;

std::string message(std::string_view body) { return LSPFramer::frame(body); }

struct FeedCase {
  const char* name;
  std::vector<std::string> chunks;
  Bodies bodies;  // all bodies, over every call
};

class FramerFeed : public ::testing::TestWithParam<FeedCase> {};

TEST_P(FramerFeed, GivesTheCompleteBodiesInOrder) {
  LSPFramer framer;
  Bodies got;
  for (const auto& chunk : GetParam().chunks) {
    for (auto& body : framer.feed(chunk)) got.push_back(std::move(body));
  }
  EXPECT_EQ(got, GetParam().bodies);
  // Holds for the cases with a bad length too: a header whose length can't be read is dropped and
  // reading goes on, which is not a failure. Only a passed limit sets failure(), as FramerLimits
  // shows.
  EXPECT_FALSE(framer.failure());
}

// In Overflow the length is 2^63, one more than a signed 64-bit integer holds, so it counts as
// invalid. In LoneLineFeedDoesNotEndALine the whole text before the separator is one line named X,
// so no length is found. In DroppedHeaderUntilAnEmptyBody the next header reads "{}Content-Length:
// 0" and is dropped as well, but since no body follows it, the header of "[1]" starts clean.
INSTANTIATE_TEST_SUITE_P(
    LanguageServers, FramerFeed,
    ::testing::Values(
        FeedCase{"TwoInOneChunk", {message("{\"a\":1}") + message("[2]")}, {"{\"a\":1}", "[2]"}},
        FeedCase{"LowerCaseName", {"content-length: 2\r\n\r\nhi"}, {"hi"}},
        FeedCase{"CapitalsWithoutBlank", {"CONTENT-LENGTH:2\r\n\r\nhi"}, {"hi"}},
        FeedCase{"BlankBeforeColonDropsTheHeader", {"Content-Length : 2\r\n\r\nhi"}, {}},
        FeedCase{"PlusSign", {"Content-Length: +2\r\n\r\nhi"}, {"hi"}},
        FeedCase{"TabBeforeBlankAfter", {"Content-Length:\t2 \r\n\r\nhi"}, {"hi"}},
        FeedCase{"NoBreakSpacesAround", {"Content-Length:\xC2\xA0" "2\xE3\x80\x80\r\n\r\nhi"}, {"hi"}},
        FeedCase{"LettersAfterDigitsAreInvalid", {"Content-Length: 2x\r\n\r\nhi"}, {}},
        FeedCase{"ContentTypeBefore", {"Content-Type: application/vscode-jsonrpc\r\nContent-Length: 2\r\n\r\nhi"}, {"hi"}},
        FeedCase{"ContentTypeAfter", {"Content-Length: 2\r\nContent-Type: x\r\n\r\nhi"}, {"hi"}},
        FeedCase{"LastLengthLineDecidesEvenWhenInvalid", {"Content-Length: 2\r\nContent-Length: two\r\n\r\nhi"}, {}},
        FeedCase{"LastLengthLineDecides", {"Content-Length: 9\r\nContent-Length: 2\r\n\r\nhi"}, {"hi"}},
        FeedCase{"Negative", {"Content-Length: -2\r\n\r\nhi"}, {}},
        FeedCase{"Overflow", {"Content-Length: 9223372036854775808\r\n\r\nhi"}, {}},
        FeedCase{"InvalidUTF8InAnotherLine", {"X-\xFF\xFE: 1\r\nContent-Length: 2\r\n\r\nhi"}, {"hi"}},
        FeedCase{"LoneLineFeedDoesNotEndALine", {"X: 1\nContent-Length: 2\r\n\r\nhi"}, {}},
        FeedCase{"EmptyBody", {"Content-Length: 0\r\n\r\n" + message("x")}, {"", "x"}},
        // After a dropped header its body is read as header text: a body
        // without a final CR LF swallows the next message's header too.
        FeedCase{"DroppedHeaderSwallowsTheNextOnes",
                 {"Content-Length: x\r\n\r\n{}" + message("[1]") + message("[2]")}, {}},
        FeedCase{"DroppedHeaderUntilAnEmptyBody",
                 {"Content-Length: x\r\n\r\n{}" + message("") + message("[1]")}, {"[1]"}},
        FeedCase{"DroppedHeaderWhoseBodyEndsWithCRLF", {"Content-Length: x\r\n\r\n{}\r\n" + message("[1]")}, {"[1]"}},
        FeedCase{"SplitInsideTheSeparator", {"Content-Length: 2\r\n\r", "\nhi"}, {"hi"}},
        FeedCase{"ManySmallChunks", {"Con", "tent-Len", "gth: 1", "0\r", "\n", "\r\n", "0123", "45678", "9"},
                 {"0123456789"}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(LSPFramer, ReturnsABodyOnlyByTheCallThatCompletesIt) {
  const std::string stream = message(R"({"jsonrpc":"2.0","id":1,"result":"h\u00e9llo"})");
  // Both ends are included, so the first or the second call also gets an empty chunk. With cut
  // equal to the size, the first call already returns the body and the empty second one must not
  // return it again.
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    LSPFramer framer;
    auto first = framer.feed(std::string_view(stream).substr(0, cut));
    auto second = framer.feed(std::string_view(stream).substr(cut));
    if (cut == stream.size()) {
      EXPECT_EQ(first.size(), 1u) << cut;
      EXPECT_TRUE(second.empty()) << cut;
    } else {
      EXPECT_TRUE(first.empty()) << cut;
      ASSERT_EQ(second.size(), 1u) << cut;
    }
    EXPECT_EQ(framer.buffered(), 0u);
  }
}

TEST(LSPFramer, WaitsForALongBodyWithoutLimit) {
  LSPFramer framer;
  EXPECT_TRUE(framer.feed("Content-Length: 100000\r\n\r\n" + std::string(99999, 'x')).empty());
  // The header stays in the buffer until its body is whole: 22 characters of "Content-Length:
  // 100000" and 4 of separator make 26, and with 99999 body bytes 100025 are held.
  EXPECT_EQ(framer.buffered(), 100000u - 1 + 26);
  auto bodies = framer.feed("y");
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0].size(), 100000u);
}

// A large answer arriving in read-sized pieces is held once, at its own size,
// and after it is handed on the framer keeps no more than a small buffer.
TEST(LSPFramer, HoldsALargeBodyOnceAndLetsItGo) {
  constexpr std::size_t kPiece = 65536;
  // The odd 5 bytes keep the size off a multiple of the piece, and the distinct first and last
  // bytes make a shifted or shortened body compare unequal.
  std::string body(8 * 1024 * 1024 + 5, 'b');
  body.front() = '[';
  body.back() = ']';
  const std::string stream = message(body) + message("[1]") + message("[2]");
  for (std::size_t offset : {std::size_t{0}, std::size_t{7}}) {
    SCOPED_TRACE(offset);
    LSPFramer framer;
    Bodies got;
    std::size_t peak = 0;
    for (std::size_t at = 0; at < stream.size();) {
      // Only the first piece is shortened, which moves every later cut by the offset. The last
      // piece may reach past the end, where substr clamps it.
      const std::size_t size = at == 0 ? kPiece - offset : kPiece;
      for (auto& b : framer.feed(std::string_view(stream).substr(at, size))) got.push_back(std::move(b));
      // Sampled between calls, so this is the largest capacity left standing after a feed, not a
      // peak inside one.
      peak = std::max(peak, framer.capacity());
      at += size;
    }
    ASSERT_EQ(got.size(), 3u);
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 8 MiB strings on a mismatch.
    EXPECT_TRUE(got[0] == body) << "the large body is whole";
    EXPECT_EQ(got[1], "[1]");
    EXPECT_EQ(got[2], "[2]");
    // The bound is the body plus 128 KiB. A buffer doubling from 64 KiB would find 8 MiB just too
    // small for the body and its header and go to 16 MiB, far above it.
    EXPECT_LE(peak, body.size() + 2 * kPiece) << "no growth by doubling while it arrives";
    EXPECT_LE(framer.capacity(), 2 * LSPFramer::kKeptCapacity) << "nothing large is kept after it";
    EXPECT_EQ(framer.buffered(), 0u);
  }
  // The same body in one piece is copied out and its buffer let go as well.
  LSPFramer framer;
  auto bodies = framer.feed(message(body));
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_LE(framer.capacity(), 2 * LSPFramer::kKeptCapacity);
}

TEST(LSPFramer, FrameWritesOnlyTheLengthHeader) {
  EXPECT_EQ(LSPFramer::frame("{}"), std::string("Content-Length: 2\r\n\r\n{}"));
  // 17 bytes of header line, 4 of separator and 2 of body.
  EXPECT_EQ(LSPFramer::frame("{}").size(), 23u);
  EXPECT_EQ(LSPFramer::frame("\xC3\xA9"), "Content-Length: 2\r\n\r\n\xC3\xA9") << "bytes, not characters";
  EXPECT_EQ(LSPFramer::frame(""), "Content-Length: 0\r\n\r\n");
  // In place, the header goes into the room before the body.
  for (std::string body : {std::string(), std::string("{}"), std::string(123456, 'b')}) {
    // The caller reserves kHeaderRoom bytes in front of the body. The header is written up against
    // the body, and the returned index tells where it begins; for 123456 bytes it is 26 long, so
    // that many bytes of the room are used and the dots before them are not part of the message.
    std::string message(LSPFramer::kHeaderRoom, '.');
    message += body;
    const std::size_t start = LSPFramer::frameInPlace(message);
    EXPECT_TRUE(message.substr(start) == LSPFramer::frame(body)) << body.size();
  }
}

struct LimitCase {
  const char* name;
  std::vector<std::string> chunks;
  Bodies bodies;  // given before the failure
  LSPFramingError::Kind kind;
};

class FramerLimits : public ::testing::TestWithParam<LimitCase> {};

TEST_P(FramerLimits, StopForGoodPastALimit) {
  // Both limits are small enough for the cases to pass them with a few bytes.
  LSPFramer framer(LSPFramerLimits{.maxHeaderBytes = 64, .maxBodyBytes = 1000});
  Bodies got;
  for (const auto& chunk : GetParam().chunks) {
    for (auto& body : framer.feed(chunk)) got.push_back(std::move(body));
  }
  EXPECT_EQ(got, GetParam().bodies);
  // An ASSERT, since the next lines read through the optional.
  ASSERT_TRUE(framer.failure());
  EXPECT_EQ(framer.failure()->kind, GetParam().kind);
  EXPECT_EQ(framer.buffered(), 0u) << "nothing more is held";
  EXPECT_TRUE(framer.feed(message("[1]")).empty()) << "and nothing more is read";
  EXPECT_FALSE(framer.failure()->description().empty());
}

// HeaderThatNeverEnds passes the limit at 80 unfinished bytes, without waiting for a separator,
// while LongHeaderThatEnds fails although its header is complete. BodyTooLarge fails on the
// announced 1001 alone, before a body byte arrives. The length in HugeAnnouncedBody still fits a
// 64-bit integer, so it is a limit failure and not a dropped header like Overflow above. Bodies
// completed before the failure are still handed out.
INSTANTIATE_TEST_SUITE_P(
    LanguageServers, FramerLimits,
    ::testing::Values(
        LimitCase{"HeaderThatNeverEnds", {message("[0]"), std::string(40, 'h'), std::string(40, 'h')}, {"[0]"},
                  LSPFramingError::Kind::headerTooLong},
        LimitCase{"LongHeaderThatEnds", {"X-Pad: " + std::string(70, 'p') + "\r\nContent-Length: 1\r\n\r\nx"}, {},
                  LSPFramingError::Kind::headerTooLong},
        LimitCase{"BodyTooLarge", {message("[0]") + "Content-Length: 1001\r\n\r\n"}, {"[0]"},
                  LSPFramingError::Kind::bodyTooLarge},
        LimitCase{"HugeAnnouncedBody", {"Content-Length: 9000000000000\r\n\r\n"}, {}, LSPFramingError::Kind::bodyTooLarge}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(LSPFramer, LimitsLetTheLargestAllowedThrough) {
  LSPFramer framer(LSPFramerLimits{.maxHeaderBytes = 64, .maxBodyBytes = 1000});
  // A header of exactly 64 bytes, arriving with its separator split.
  std::string header = "Content-Length: 1000\r\nX: " + std::string(64 - 25, 'p');
  // The 25 are 20 for the length line, 2 for its CR LF and 3 for "X: ".
  ASSERT_EQ(header.size(), 64u);
  // At this point 67 bytes have arrived without a complete separator. The three separator bytes
  // must not count towards the 64, or an allowed header would fail depending on where it was cut.
  EXPECT_TRUE(framer.feed(header + "\r\n\r").empty());
  auto bodies = framer.feed("\n" + std::string(1000, 'b'));
  EXPECT_EQ(bodies.size(), 1u);
  EXPECT_FALSE(framer.failure());
}

// clangd's own output for a short session, recorded by the test.
std::string recordedClangdStream(const test::TempDir& dir) {
  // The last line names a member that Point doesn't have, and its é takes two bytes in UTF-8.
  dir.write("p/a.cc", "struct Point { int x; int y; };\nint twice(int v) { return 2 * v; }\n"
                      "int main() { Point p{1, 2}; return twice(p.x) + p.\xC3\xA9t\xC3\xA9; }\n");
  // clangd finds its compile flags in this file next to the source.
  dir.write("p/compile_flags.txt", "-std=c++17\n");
  const std::string uri = "file://" + (dir / "p/a.cc").string();
  // Encoding yields a quoted and escaped JSON string, which is why the request below splices it in
  // without quotes of its own.
  auto text = JSONValue(test::readFile(dir / "p/a.cc")).encode().value();
  std::string head =
      LSPFramer::frame(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"processId":null,"rootUri":null,"capabilities":{}}})") +
      LSPFramer::frame(R"({"jsonrpc":"2.0","method":"initialized","params":{}})") +
      LSPFramer::frame(R"({"jsonrpc":"2.0","method":"textDocument/didOpen","params":{"textDocument":{"uri":")" + uri +
                       R"(","languageId":"cpp","version":1,"text":)" + text + "}}}") +
      LSPFramer::frame(R"({"jsonrpc":"2.0","id":2,"method":"textDocument/documentSymbol","params":{"textDocument":{"uri":")" +
                       uri + R"("}}})") +
      LSPFramer::frame(R"({"jsonrpc":"2.0","id":3,"method":"textDocument/completion","params":{"textDocument":{"uri":")" +
                       uri + R"("},"position":{"line":2,"character":47}}})") +
      LSPFramer::frame(R"({"jsonrpc":"2.0","id":4,"method":"textDocument/hover","params":{"textDocument":{"uri":")" +
                       uri + R"("},"position":{"line":1,"character":5}}})");
  std::string tail = LSPFramer::frame(R"({"jsonrpc":"2.0","id":5,"method":"shutdown","params":null})") +
                     LSPFramer::frame(R"({"jsonrpc":"2.0","method":"exit","params":null})");
  dir.write("head", head);
  dir.write("tail", tail);
  // The answers come before "exit" is read.
  std::string script = "{ cat " + ShellQuote::quote((dir / "head").string()) + "; sleep 2; cat " +
                       ShellQuote::quote((dir / "tail").string()) + "; } | /usr/bin/clangd --background-index=false";
  ProcessRunOptions options;
  options.timeout = 60;
  // The frames come on standard output, while clangd logs to standard error.
  options.discardErrors = true;
  auto ran = ProcessRun::wait(ProcessCommand{"/bin/sh", {"-c", script}, std::nullopt, (dir / "p").string()}, options);
  // A run that could not be made gives an empty stream, which the caller's check on the number of
  // bodies turns into a test failure.
  return ran ? ran->output : std::string();
}

TEST(LSPFramer, ARecordedStreamSplitAnywhere) {
  test::TempDir dir;
  const std::string stream = recordedClangdStream(dir);
  LSPFramer whole;
  const Bodies bodies = whole.feed(stream);
  // One reply for each of the five requests is the least to expect; notifications such as
  // diagnostics come on top.
  ASSERT_GE(bodies.size(), 5u) << stream;
  std::string again;
  for (const auto& body : bodies) {
    EXPECT_TRUE(JSONValue::decode(body)) << body;
    again += LSPFramer::frame(body);
  }
  // Equality needs the server to write the length header alone, as frame() does. It also proves
  // that no bytes were skipped between bodies or left over at the end.
  EXPECT_EQ(again, stream) << "the bodies and their headers are the stream itself";

  // Cut in two at every byte.
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    LSPFramer framer;
    Bodies got = framer.feed(std::string_view(stream).substr(0, cut));
    for (auto& body : framer.feed(std::string_view(stream).substr(cut))) got.push_back(std::move(body));
    ASSERT_EQ(got, bodies) << "cut at " << cut;
  }
  // Cut into random pieces, one byte to a few kilobytes long.
  std::mt19937 random(7);
  for (int round = 0; round < 200; ++round) {
    LSPFramer framer;
    Bodies got;
    for (std::size_t at = 0; at < stream.size();) {
      // Odd rounds cut pieces of 1 to 7 bytes, which split headers and separators often; even
      // rounds go up to 4096.
      std::size_t size = 1 + random() % (round % 2 ? 7 : 4096);
      for (auto& body : framer.feed(std::string_view(stream).substr(at, size))) got.push_back(std::move(body));
      at += size;
    }
    ASSERT_EQ(got, bodies) << "round " << round;
  }
}

}  // namespace
}  // namespace lsp_framer_test
}  // namespace vesk
