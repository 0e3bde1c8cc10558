/*
 * Checks how a command is packed for a remote login shell and how its output is later told apart
 * from text the server printed first. A marked command prints a marker ahead of its own output.
 * RemoteOutputStart holds back what it is fed until that marker turns up, and finish() hands over
 * whatever is still held.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "VeskCore/remote/remote_shell.h"

namespace vesk {
namespace remote_shell_test {
namespace {

TEST(RemoteShellTest, WrapsForAnyLoginShell) {
  const std::string unmarked = RemoteShell::wrap("echo hi", false);
  const std::string encoded = "ZWNobyBoaQ==";
  EXPECT_EQ(unmarked, "sh -c 'eval \"$(printf %s " + encoded + " | base64 -d 2>/dev/null || printf %s " + encoded +
                          " | base64 -D)\"'");
  // The fixed text is 78 characters and the 12-character encoding appears twice, once for each
  // spelling of the decode option: 78 + 2 * 12 = 102.
  EXPECT_EQ(unmarked.size(), 102u);

  // Marked: the marker line (26 characters) comes first.
  const std::string marked = RemoteShell::wrap("echo hi", true);
  const std::string markedEncoded = "cHJpbnRmICdcMDM2dmVzay1vdXRcMDM2JwplY2hvIGhp";
  EXPECT_EQ(marked, "sh -c 'eval \"$(printf %s " + markedEncoded + " | base64 -d 2>/dev/null || printf %s " +
                        markedEncoded + " | base64 -D)\"'");
}

TEST(RemoteShellTest, QuotesArguments) {
  // A quote inside an argument closes the quoting, adds an escaped quote and reopens it. An empty
  // argument needs '' or it would vanish from the command line.
  EXPECT_EQ(RemoteShell::arguments({"ls", "", "a b", "it's", "/x/y.z:1=2+3,@%"}),
            "ls '' 'a b' 'it'\\''s' /x/y.z:1=2+3,@%");
}

struct StripCase {
  const char* name;
  std::string output;
  std::string kept;
  // True when text came before the marker, or when the output passed 1048576 bytes without one; in
  // that second case the output is still kept whole.
  bool noise;
};

TEST(RemoteOutputStartTest, CutsWhatCameBeforeTheMarker) {
  const std::string marker(RemoteShell::outputMarker);
  const StripCase cases[] = {
      {"clean", marker + "out", "out", false},
      {"greeting", "Welcome!\n" + marker + "out", "out", true},
      {"second marker stays", "hi" + marker + "a" + marker + "b", "a" + marker + "b", true},
      {"no marker, short", "0123456789", "0123456789", false},
      {"no marker, at the limit", std::string(1048576, 'x'), std::string(1048576, 'x'), false},
      {"no marker, past the limit", std::string(1048577, 'x'), std::string(1048577, 'x'), true},
      {"empty", "", "", false},
  };
  for (const auto& c : cases) {
    auto [kept, noise] = RemoteOutputStart::strip(c.output);
    EXPECT_EQ(kept, c.kept) << c.name;
    EXPECT_EQ(noise, c.noise) << c.name;
  }
}

TEST(RemoteOutputStartTest, FindsAMarkerSplitAcrossChunks) {
  const std::string marker(RemoteShell::outputMarker);
  const std::string stream = "motd line\n" + marker + "payload";
  // Both chunks are non-empty at each cut, so the marker is split at each of its inner positions
  // once.
  for (std::size_t cut = 1; cut < stream.size(); ++cut) {
    RemoteOutputStart start;
    std::string out = start.feed(stream.substr(0, cut));
    out += start.feed(stream.substr(cut));
    out += start.finish();
    EXPECT_EQ(out, "payload") << "cut at " << cut;
    EXPECT_TRUE(start.noise) << "cut at " << cut;
  }
}

TEST(RemoteOutputStartTest, ByteByByteWithoutMarkerComesBackAtTheEnd) {
  RemoteOutputStart start;
  std::string out;
  for (char c : std::string("no marker here")) out += start.feed(std::string(1, c));
  EXPECT_EQ(out, "");
  out += start.finish();
  EXPECT_EQ(out, "no marker here");
  EXPECT_FALSE(start.noise);
}

TEST(RemoteOutputStreamTest, ToldOfNoiseOnce) {
  std::atomic<int> told{0};
  RemoteOutputStream stream([&] { ++told; });
  const std::string marker(RemoteShell::outputMarker);
  EXPECT_EQ(stream.feed("greeting" + marker + "a"), "a");
  // After the marker, chunks pass straight through.
  EXPECT_EQ(stream.feed("b"), "b");
  EXPECT_EQ(told, 1);
}

}  // namespace
}  // namespace remote_shell_test
}  // namespace vesk
