// The keeper's mode tracker, its report encoding and its replay ring, tested
// on the keeper's own source.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "vesk-remote/session/codec.h"
#include "vesk-remote/session/modes.h"
#include "vesk-remote/session/replay.h"

namespace vesk::session {
namespace terminal_modes_test {
namespace {

std::string restoring(const ModeTracker& tracker) {
  char text[512];
  std::size_t length = tracker.restoring_text(text);
  return std::string(text, length);
}

struct ModeCase {
  const char* name;
  // Each chunk is one scan call on the same tracker, so a sequence cut between chunks needs
  // parsing state kept across calls.
  std::vector<std::string> chunks;
  std::string restored;
};

class ModeTrackerCases : public ::testing::TestWithParam<ModeCase> {};

TEST_P(ModeTrackerCases, RestoresWhatTheProgramLeftSet) {
  ModeTracker tracker;
  for (const auto& chunk : GetParam().chunks) {
    tracker.scan(reinterpret_cast<const unsigned char*>(chunk.data()), chunk.size());
  }
  EXPECT_EQ(restoring(tracker), GetParam().restored);
}

// gtest puts this in the test's name, so case names must be unique and hold only letters, digits
// and underscores.
std::string modeCaseName(const ::testing::TestParamInfo<ModeCase>& param) { return param.param.name; }

// FullScreenProgram scans 2004 before 1049 but wants 1049 first: the text does not follow the
// order of arrival. A mode last seen reset comes back in its "l" form, and 9999 is dropped from
// the list.
INSTANTIATE_TEST_SUITE_P(
    Output, ModeTrackerCases,
    ::testing::Values(
        ModeCase{"FullScreenProgram", {"\x1b[?2004h\x1b[?1049h\x1b[>1u"}, "\x1b[?1049h\x1b[?2004h\x1b[>1u"},
        ModeCase{"SetThenReset", {"\x1b[?1000h", "text", "\x1b[?1000l"}, "\x1b[?1000l"},
        ModeCase{"ListOfModes", {"\x1b[?1;25;9999h"}, "\x1b[?1h\x1b[?25h"},
        ModeCase{"SplitAcrossChunks", {"\x1b", "[?10", "49", "h"}, "\x1b[?1049h"},
        ModeCase{"TitleHoldingAModeText", {"\x1b]0;\x1b[?1049h title\x07", "x"}, ""},
        ModeCase{"StringEndedByEscapeBackslash", {"\x1bPdata[?25l\x1b\\\x1b[?25l"}, "\x1b[?25l"},
        ModeCase{"PoppedKeyboardFlags", {"\x1b[>5u", "\x1b[<u"}, ""},
        ModeCase{"NotAPrivateMode", {"\x1b[4h\x1b[2004h"}, ""},
        ModeCase{"NothingSeen", {"plain text\r\n"}, ""}),
    modeCaseName);

TEST(ModeTracker, RestoringTextStaysWithinItsBuffer) {
  ModeTracker tracker;
  // Sets every entry to make the text long; the limit of 511 leaves one of the 512 bytes in
  // restoring free.
  for (auto& state : tracker.mode_state) state = 1;
  tracker.kitty_level = 123456;
  std::string text = restoring(tracker);
  EXPECT_LE(text.size(), 511u);
  EXPECT_EQ(text.rfind("\x1b[?1h\x1b[?7h", 0), 0u);
}

TEST(PutEncoded, EscapesSeparatorsAndControlsAndStopsBeforeTheRoom) {
  char out[64];
  const std::string folder = "/a b;c%d\x7f\x01\xc3\xa9";
  std::size_t n = put_encoded(out, sizeof out, 0, reinterpret_cast<const unsigned char*>(folder.data()), folder.size());
  EXPECT_EQ(std::string(out, n), "/a%20b%3Bc%25d%7F%01\xc3\xa9");
  EXPECT_EQ(out[n], 0);

  const std::string longText(100, 'x');
  n = put_encoded(out, 20, 0, reinterpret_cast<const unsigned char*>(longText.data()), longText.size());
  // An x needs no escape, yet 4 of the 20 bytes stay free: the size of a three-byte escape and a
  // NUL.
  EXPECT_EQ(n, 16u);
}

// In the fourth case the last ESC alone would give 1, but all 14 bytes also start the mark, and
// the longer match wins.
TEST(ForgetPrefix, FindsTheLongestStartAtTheEnd) {
  struct Case {
    std::string bytes;
    std::size_t held;
  } cases[] = {{"ab", 0}, {"ab\x1b", 1}, {"ab\x1b_vesk:", 7}, {"\x1b_vesk:forget\x1b", 14}, {"\x1b_x", 0}, {"", 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(forget_prefix_at_end(reinterpret_cast<const unsigned char*>(c.bytes.data()), c.bytes.size()), c.held)
        << c.bytes;
  }
}

// Reads the frames a replay wrote to the other end of a socket pair.
std::string replayedOutput(int fd, std::string* modes) {
  std::string all;
  char chunk[65536];
  for (;;) {
    // The replay has already been written, so an empty socket means the end; without MSG_DONTWAIT
    // this would block, as the other end is still open.
    ssize_t n = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n <= 0) break;
    all.append(chunk, static_cast<std::size_t>(n));
  }
  std::string out;
  bool first = true;
  for (std::size_t at = 0; at + 5 <= all.size();) {
    auto b = reinterpret_cast<const unsigned char*>(all.data() + at);
    // The length has its highest byte first: 0, 0, 1, 4 means 260, and the next frame starts 265
    // bytes on.
    std::size_t length = static_cast<std::size_t>(b[1]) << 24 | b[2] << 16 | b[3] << 8 | b[4];
    if (b[0] == 'D' && first && modes) {
      *modes = all.substr(at + 5, length);
    } else if (b[0] == 'D') {
      out += all.substr(at + 5, length);
    }
    first = false;
    at += 5 + length;
  }
  return out;
}

class ReplayRing : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ring.allocate());
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    // replay_to runs to its end before the same thread reads, so the socket must hold the whole
    // replay; this asks for 16 MiB.
    int size = 16 << 20;
    setsockopt(ends[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    setsockopt(ends[1], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  void TearDown() override {
    close(ends[0]);
    close(ends[1]);
  }
  void append(const std::string& bytes) {
    ring.append(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  }
  Ring ring;
  ModeTracker tracker;
  // gtest runs TearDown even after a failed ASSERT in SetUp; close(-1) then touches no descriptor.
  int ends[2] = {-1, -1};
};

TEST_F(ReplayRing, KeepsTheNewestBytesAcrossTheWrap) {
  // Ten bytes short of full, so of the next 20 the last ten replace the oldest. Index 0 is the
  // oldest byte kept.
  std::string older(kRingSize - 10, 'o');
  append(older);
  append("0123456789abcdefghij");
  EXPECT_EQ(ring.count(), kRingSize);
  EXPECT_EQ(ring.at(kRingSize - 1), 'j');
  EXPECT_EQ(ring.at(kRingSize - 20), '0');
  EXPECT_EQ(ring.at(0), 'o');
}

TEST_F(ReplayRing, FullRingReplaysFromALineStartAfterTheModes) {
  tracker.scan(reinterpret_cast<const unsigned char*>("\x1b[?2004h"), 8);
  append(std::string(100, 'p') + "\nline start");
  // Exactly kRingSize bytes, so nothing of the first append is left. The line feed at index 200
  // makes the replay drop 201 bytes, the r run among them.
  append(std::string(kRingSize, 'q').replace(0, 50, std::string(50, 'r')).replace(200, 1, "\n"));
  ASSERT_TRUE(ring.replay_to(ends[0], tracker));
  std::string modes;
  std::string out = replayedOutput(ends[1], &modes);
  EXPECT_EQ(modes, "\x1b[?2004h");
  EXPECT_EQ(out.size(), kRingSize - 201);
  EXPECT_EQ(out[0], 'q');
}

TEST_F(ReplayRing, FullRingWithoutLineFeedSkips4097Bytes) {
  append(std::string(kRingSize, 'x'));
  ASSERT_TRUE(ring.replay_to(ends[0], tracker));
  EXPECT_EQ(replayedOutput(ends[1], nullptr).size(), kRingSize - 4097);
}

TEST_F(ReplayRing, PartialLineMarkAcrossTheWrapIsDropped) {
  const std::string mark = "\x1b[1m\x1b[7m%\x1b[27m\x1b[1m\x1b[0m";
  // After the dots and "before", 14 bytes remain to the buffer's end, so the 22-byte mark splits
  // into 14 and 8.
  append(std::string(kRingSize - 20, '.'));
  append("before" + mark + "  \r \rafter" + mark + "kept");  // the first mark meets the buffer's end
  ASSERT_TRUE(ring.replay_to(ends[0], tracker));
  std::string out = replayedOutput(ends[1], nullptr);
  // The first mark goes together with the blanks and carriage returns after it; the second is
  // followed by plain text and stays. Only the tail is compared, since a full ring's replay drops
  // bytes at the front.
  const std::string expected = "beforeafter" + mark + "kept";
  ASSERT_GE(out.size(), expected.size());
  EXPECT_EQ(out.substr(out.size() - expected.size()), expected);
}

}  // namespace
}  // namespace terminal_modes_test
}  // namespace vesk::session
