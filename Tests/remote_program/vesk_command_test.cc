// The server-side `vesk` command against a stand-in relay socket.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "VeskCore/core/json_value.h"
#include "remote_harness.h"
#include "support/program_run.h"
#include "support/temp_dir.h"

namespace vesk_command_test {

namespace fs = std::filesystem;
using namespace vesk::test;
using namespace std::chrono_literals;
using vesk::JSONValue;

namespace {

// Wall-clock time, because the tests compare it with the "at" stamp that another process puts in
// its request.
long long nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Each test gets its own folder, and the relay's socket path in it may or may not have a listener.
// A test that wants an answer puts a FakeRelaySocket there first; without one the command finds
// nobody to talk to. The spool is looked for beside the socket, under the same name with ".spool"
// added.
class VeskCommand : public ::testing::Test {
 protected:
  TempDir dir;
  std::string socket() const { return (dir / "control.sock").string(); }
  std::string spool() const { return socket() + ".spool"; }

  // Runs the command to its end in the test's folder, so the "cwd" it reports is known.
  // VESK_SOCKET is set after the caller's variables are taken over and so wins over them.
  ProgramResult vesk(const std::vector<std::string>& args, std::map<std::string, std::optional<std::string>> env = {},
                     std::string input = {}) {
    ProgramOptions options;
    options.env = std::move(env);
    options.env["VESK_SOCKET"] = socket();
    // Names the caller did not give are set to nullopt, so values from the shell running the tests
    // cannot add fields to the request. A name given as an empty string is kept as empty.
    for (const char* name : {"VESK_ITEM_ID", "VESK_WORKSPACE", "CLAUDE_CODE_ENTRYPOINT"}) {
      if (!options.env.count(name)) options.env[name] = std::nullopt;
    }
    options.input = std::move(input);
    options.directory = dir.path();
    std::vector<std::string> all{"vesk"};
    all.insert(all.end(), args.begin(), args.end());
    return runProgram(builtProgram("vesk-remote"), all, options);
  }

  // Text that does not parse fails the test but still returns a default value, so the caller does
  // not dereference an empty optional.
  static JSONValue decode(const std::string& line) {
    auto value = JSONValue::decode(line);
    EXPECT_TRUE(value.has_value()) << line;
    return value ? *value : JSONValue();
  }
};

TEST_F(VeskCommand, SendsOneRequestLineAndPrintsTheAnswer) {
  FakeRelaySocket relay(socket(), [](const std::string&) { return std::string("0\nopened\n"); });
  long long before = nowMs();
  auto r = vesk({"open", "a.txt"}, {{"VESK_ITEM_ID", "i-abc"}, {"VESK_WORKSPACE", "w 1"}});
  long long after = nowMs();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "opened\n");
  ASSERT_EQ(relay.requests().size(), 1u);
  std::string line = relay.requests()[0];
  // The 5 skips the characters of "at": and the next line cuts at the comma. The stamp is checked
  // against the two clock readings, then put into the expected text so that the rest can be
  // compared exactly.
  std::string at = line.substr(line.find("\"at\":") + 5);
  at = at.substr(0, at.find(','));
  EXPECT_GE(std::stoll(at), before);
  EXPECT_LE(std::stoll(at), after);
  // Comparing the whole line also fixes the order of the keys and shows that variables that are
  // not set add no key.
  EXPECT_EQ(line, "{\"argv\":[\"open\",\"a.txt\"],\"at\":" + at + ",\"cwd\":\"" + dir.path().string() +
                      "\",\"item\":\"i-abc\",\"workspace\":\"w 1\"}\n");
}

TEST_F(VeskCommand, EncodesEveryArgumentAsValidJSON) {
  FakeRelaySocket relay(socket(), [](const std::string&) { return std::string("0\n"); });
  struct Case {
    std::string argument;
    // In the last case \xFF gives one U+FFFD, \xC3 without its continuation byte gives one and
    // leaves the "(" alone, and the encoded surrogate \xED\xA0\x80 gives three, one for each byte.
    std::string encoded;
  } cases[] = {
      {"tab\there", "\"tab\\there\""},
      {"say \"hi\" \\o/", "\"say \\\"hi\\\" \\\\o/\""},
      {std::string("\x01\x1f\r\n", 4), "\"\\u0001\\u001f\\r\\n\""},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80 \x7f", "\"caf\xC3\xA9 \xF0\x9F\x98\x80 \x7f\""},
      // Bytes that are not UTF-8 become U+FFFD.
      {"bad\xFF\xC3(\xED\xA0\x80", "\"bad\xEF\xBF\xBD\xEF\xBF\xBD(\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(vesk({"echo", c.argument}, {{"CLAUDE_CODE_ENTRYPOINT", ""}}).exitCode, 0);
    std::string line = relay.requests().back();
    // Cutting at the first "]," isolates argv, which works only while no argument in the table
    // contains those two characters.
    EXPECT_EQ(line.substr(0, line.find("],")), "{\"argv\":[\"echo\"," + c.encoded) << c.argument;
    // An empty variable is still sent.
    EXPECT_NE(line.find(",\"entrypoint\":\"\"}"), std::string::npos);
    decode(line);
  }
}

TEST_F(VeskCommand, HooksCarryTheirCallersAndStandardInput) {
  FakeRelaySocket relay(socket(), [](const std::string&) { return std::string("2\n"); });
  auto hook = vesk({"hook", "claude"}, {}, "{\"hook_event_name\":\"Stop\"}");
  EXPECT_EQ(hook.exitCode, 0) << "a hook never fails, whatever the app answers";
  auto request = decode(relay.requests().at(0));
  ASSERT_NE(request["stdin"], nullptr);
  EXPECT_EQ(*request["stdin"]->stringValue(), "{\"hook_event_name\":\"Stop\"}");
  ASSERT_NE(request["ancestors"], nullptr);
  const auto& ancestors = *request["ancestors"]->arrayValue();
  ASSERT_FALSE(ancestors.empty());
  EXPECT_LE(ancestors.size(), 16u);
  // The nearest caller comes first, and here that is the test program.
  EXPECT_THAT(*ancestors[0].stringValue(), ::testing::HasSubstr("remote_program_tests"));

  // Input is offered to notify too, but only a hook forwards its input and its callers.
  auto notify = vesk({"notify", "done"}, {}, "ignored");
  EXPECT_EQ(notify.exitCode, 0);
  auto note = decode(relay.requests().at(1));
  EXPECT_EQ(note["stdin"], nullptr);
  EXPECT_EQ(note["ancestors"], nullptr);

  // With a terminal as standard input there is nothing to read.
  int master = -1, replica = -1;
  ASSERT_EQ(openpty(&master, &replica, nullptr, nullptr, nullptr), 0);
  SpawnOptions options;
  // The master end stays open and silent until the run has ended, so a command that tried to read
  // this terminal would block instead of seeing an end of input.
  options.stdinFd = replica;
  options.env = {"VESK_SOCKET=" + socket()};
  Running run(builtProgram("vesk-remote"), {"vesk", "hook", "claude"}, options);
  EXPECT_EQ(run.wait(), 0);
  close(replica);
  close(master);
  auto fromTerminal = decode(relay.requests().at(2));
  EXPECT_EQ(fromTerminal["stdin"], nullptr);
  EXPECT_NE(fromTerminal["ancestors"], nullptr);
}

TEST_F(VeskCommand, SplitsTheAnswerIntoOutputErrorsAndExitCode) {
  // The answer's first line is the exit code, and the first \x1E after it parts output from
  // errors; a later \x1E belongs to the errors. Exit codes keep only their low 8 bits, so -1
  // becomes 255 and 256 becomes 0.
  struct Case {
    std::string answer;
    std::string out, err;
    int code;
  } cases[] = {
      {"3\nout\x1E" "err", "out", "err", 3},
      {"0\nno separator\n", "no separator\n", "", 0},
      {"1\n\x1E" "only errors\x1E" "and more", "", "only errors\x1E" "and more", 1},
      {"-1\n", "", "", 255},
      {"256\n", "", "", 0},
      {"7\n" + std::string(200000, 'x'), std::string(200000, 'x'), "", 7},
  };
  for (const auto& c : cases) {
    FakeRelaySocket relay(socket(), [&](const std::string&) { return c.answer; });
    auto r = vesk({"status"});
    EXPECT_EQ(r.exitCode, c.code) << c.answer.substr(0, 20);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(VeskCommand, WithoutARelayHooksAreSpooledAndOthersFail) {
  auto other = vesk({"open", "x"});
  EXPECT_EQ(other.exitCode, 1);
  EXPECT_EQ(other.err, "vesk: this terminal isn't connected to Vesk right now.\n");
  EXPECT_FALSE(fs::exists(spool()));

  long long before = nowMs();
  auto hook = vesk({"hook", "claude"}, {}, "{}");
  EXPECT_EQ(hook.exitCode, 0);
  EXPECT_EQ(hook.err, "");
  std::string spooled = readFile(spool());
  ASSERT_FALSE(spooled.empty());
  // A spooled entry is the stamp, a space and the request line, as in: 1700
  // {"argv":["hook","claude"],"at":1700,...}. Both stamps must be the same number.
  std::string at = spooled.substr(0, spooled.find(' '));
  EXPECT_GE(std::stoll(at), before);
  std::string line = spooled.substr(at.size() + 1);
  EXPECT_EQ(line.back(), '\n');
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  EXPECT_THAT(line, ::testing::HasSubstr("\"at\":" + at + ","));
  EXPECT_EQ(*decode(line)["argv"]->arrayValue()->at(0).stringValue(), "hook");
  struct stat s {};
  stat(spool().c_str(), &s);
  EXPECT_EQ(s.st_mode & 0777, 0600u);

  // A second event is appended, one line each, and does not replace the first.
  ASSERT_EQ(vesk({"notify", "hello"}).exitCode, 0);
  std::string both = readFile(spool());
  EXPECT_EQ(std::count(both.begin(), both.end(), '\n'), 2);
}

TEST_F(VeskCommand, ARelayThatClosesWithoutAnAnswer) {
  FakeRelaySocket relay(socket(), [](const std::string&) { return std::nullopt; });
  auto other = vesk({"open", "x"});
  EXPECT_EQ(other.exitCode, 1);
  EXPECT_EQ(other.err, "vesk: Vesk didn't answer.\n");
  // A relay that took the request but gave no answer counts as no delivery, so the notification
  // goes to the spool.
  auto hook = vesk({"notify", "x"});
  EXPECT_EQ(hook.exitCode, 0);
  EXPECT_THAT(readFile(spool()), ::testing::HasSubstr("\"argv\":[\"notify\",\"x\"]"));
}

TEST_F(VeskCommand, AFullSpoolKeepsItsNewestHalfOfWholeLines) {
  std::string old;
  // Each line is 1008 bytes, so the loop stops after 1041 lines with 1049328 bytes, just over 1
  // MiB.
  for (int i = 0; old.size() < 1048500; ++i) {
    std::string line = std::to_string(1000 + i) + " {\"argv\":[\"notify\",\"" + std::string(980, 'a') + "\"]}\n";
    old += line;
  }
  {
    std::ofstream(spool(), std::ios::binary) << old;
  }
  chmod(spool().c_str(), 0600);
  ASSERT_EQ(vesk({"notify", "newest"}).exitCode, 0);
  std::string now = readFile(spool());
  // These bounds must hold before going on: the checks below index into the old text and need the
  // kept part to be shorter than it.
  ASSERT_LE(now.size(), 512u * 1024 + 2048);
  ASSERT_GE(now.size(), 512u * 1024 - 2048);
  // Cut at a line boundary: what is left is the old text's tail.
  std::string kept = now.substr(0, now.rfind('\n', now.size() - 2) + 1);
  EXPECT_EQ(old.substr(old.size() - kept.size()), kept);
  // The byte before the kept part is a newline, so its first line was not cut in the middle.
  EXPECT_EQ(old[old.size() - kept.size() - 1], '\n');
  EXPECT_THAT(now.substr(kept.size()), ::testing::HasSubstr("newest"));
}

// The command still reports success, but neither writes through the link nor replaces it.
TEST_F(VeskCommand, ASpoolThatIsALinkIsLeftAlone) {
  auto target = dir.write("elsewhere", "precious\n");
  fs::create_symlink(target, spool());
  EXPECT_EQ(vesk({"notify", "x"}).exitCode, 0);
  EXPECT_EQ(readFile(target), "precious\n");
  EXPECT_TRUE(fs::is_symlink(spool()));
}

}  // namespace

}  // namespace vesk_command_test
