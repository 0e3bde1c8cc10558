// The built vesk program, and its alias names, against a stand-in app.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

// g++ 12 wrongly sees the variant inside JSONValue as maybe uninitialized in object literals.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <sys/stat.h>

#include <atomic>

#include "support/json_print.h"
#include "support/program_run.h"
#include "support/stand_in_app.h"
#include "support/temp_dir.h"

namespace vesk::test {
namespace vesk_test {
namespace {

using ::testing::HasSubstr;

ProgramOptions withEnv(std::map<std::string, std::optional<std::string>> env) {
  ProgramOptions options;
  options.env = std::move(env);
  return options;
}

// GoogleTest builds a new fixture for each test, so the folder, the socket path and the support
// folder below it are not shared between tests.
class VeskProgram : public ::testing::Test {
 protected:
  ProgramResult vesk(const std::vector<std::string>& args, ProgramOptions options = {}) {
    return run("vesk", args, std::move(options));
  }

  // The file that runs is vesk whatever the name is; only argv[0] changes, which is how the alias
  // names are tried. emplace leaves a key that is already present alone, so a value from withEnv
  // is kept.
  ProgramResult run(const std::string& name, const std::vector<std::string>& args, ProgramOptions options = {}) {
    options.env.emplace("VESK_SOCKET", socket());
    options.env.emplace("VESK_HOME", (dir / "support").string());
    // A null value marks a variable to be unset, so what the tests' own shell happens to hold
    // can't change a result. A test that needs one of these has set it before this loop.
    for (const char* unset : {"VESK_ITEM_ID", "VESK_SERVER_HELPER", "VESK_PLUGIN_NAME", "VESK_WORKSPACE"}) {
      options.env.emplace(unset, std::nullopt);
    }
    // Relative paths in the arguments start from here, which is why the tests expect "src/a.c"
    // back as the temporary folder plus that path.
    if (options.directory.empty()) options.directory = dir.path();
    return runProgram(builtProgram("vesk"), args, [&] {
      options.argv0 = (builtProgram(name)).string();
      return options;
    }());
  }

  std::string socket() const { return (dir / "app.sock").string(); }

  // An app that answers every request with the given result.
  std::unique_ptr<StandInApp> appAnswering(std::optional<JSONValue> result) {
    // The result is captured by copy because the lambda lives on in the returned app after this
    // call has ended.
    return std::make_unique<StandInApp>(socket(), [result](const std::string& line) {
      return StandInApp::okLine(line, result);
    });
  }

  TempDir dir;
};

// Nothing has bound the socket path, so connect fails with ENOENT and its text becomes part of the
// message. A socket file with no listener would give a different reason.
TEST_F(VeskProgram, NoAppRunning) {
  auto r = vesk({"ping"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Vesk isn't running (connect failed: No such file or directory). Open Vesk.app first.\n");
}

TEST_F(VeskProgram, SendsOneRequestLineAndPrintsTheAnswer) {
  auto app = appAnswering(JSONValue(JSONValue::Object{{"item", "I-7"}}));
  dir.write("src/a.c", "");
  auto r = vesk({"open", "src/a.c:42", "--split", "right"}, withEnv({{"VESK_ITEM_ID", "T-1"}}));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "I-7\n");
  EXPECT_EQ(r.err, "");
  auto requests = app->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].cmd, "open");
  // "src/a.c:42" is split into an absolute path and the number 42, and the source is the item id
  // taken from the environment.
  EXPECT_EQ(JSONValue(requests[0].args),
            JSONValue(JSONValue::Object{
                {"path", (dir / "src/a.c").string()}, {"line", 42}, {"split", "right"}, {"source", "T-1"}}));
  // The line itself: sorted keys, unescaped slashes, one newline.
  EXPECT_EQ(app->lines()[0], R"({"args":{"line":42,"path":")" + (dir / "src/a.c").string() +
                                 R"(","source":"T-1","split":"right"},"cmd":"open","id":")" + requests[0].id + R"("})");
}

// A refusal with a text prints that text and one without prints a general one, both with exit code
// 1. notify exits 0 and stays silent although the app refused it.
TEST_F(VeskProgram, AnswersThatAreNotOk) {
  StandInApp app(socket(), [](const std::string& line) {
    auto request = ControlCoding::decodeRequest(line);
    if (request->cmd == "focus") return StandInApp::errorLine(line, "No item i-9");
    return std::string(R"({"id":")") + request->id + R"(","ok":false})";
  });
  struct Case {
    std::vector<std::string> words;
    int code;
    std::string out, err;
  } cases[] = {
      {{"focus", "i-9"}, 1, "", "No item i-9\n"},
      {{"items"}, 1, "", "Unknown error\n"},
      {{"notify", "done", "--item", "i-1"}, 0, "", ""},
  };
  for (const auto& c : cases) {
    auto r = vesk(c.words);
    EXPECT_EQ(r.exitCode, c.code) << c.words[0];
    EXPECT_EQ(r.out, c.out) << c.words[0];
    EXPECT_EQ(r.err, c.err) << c.words[0];
  }
  // The event the app did not take is kept for it, quietly.
  EXPECT_TRUE(std::filesystem::exists(dir / "support" / "agent-status" / "i-1.json"));
}

// With --json an error answer goes to standard output and standard error stays empty, so only the
// exit code and the "ok" field tell failure. The flag works before and after the command word.
TEST_F(VeskProgram, JSONPrintsTheRawAnswerLine) {
  StandInApp app(socket(), [](const std::string& line) {
    auto request = ControlCoding::decodeRequest(line);
    if (request->cmd == "ping") return StandInApp::okLine(line, JSONValue(JSONValue::Object{{"url", "a/b"}}));
    return StandInApp::errorLine(line, "nope");
  });
  auto ok = vesk({"ping", "--json"});
  EXPECT_EQ(ok.exitCode, 0);
  // The id differs from what a test could write down beforehand, so it is read from the recorded
  // request and put into the expected line.
  auto id = app.requests().at(0).id;
  EXPECT_EQ(ok.out, R"({"id":")" + id + R"(","ok":true,"result":{"url":"a/b"}})" + "\n");
  auto bad = vesk({"--json", "items"});
  EXPECT_EQ(bad.exitCode, 1);
  // The same app serves both runs and keeps its list, so the second run's request is at index 1.
  EXPECT_EQ(bad.out, R"({"error":"nope","id":")" + app.requests().at(1).id + R"(","ok":false})" + "\n");
  EXPECT_EQ(bad.err, "");
}

TEST_F(VeskProgram, OpenWaitReturnsWhenTheTabCloses) {
  // Atomic because the handler may read it on another thread than the one that sets it.
  std::atomic<bool> closeBadly = false;
  StandInApp app(socket(), [&closeBadly](const std::string& line) {
    auto request = ControlCoding::decodeRequest(line);
    if (request->cmd == "wait") {
      // Each return names the optional type in full, since a lambda without a declared return type
      // must deduce the same type from all its returns.
      if (closeBadly) return std::optional<std::string>();  // the app goes away
      return std::optional<std::string>(StandInApp::okLine(line));
    }
    return std::optional<std::string>(StandInApp::okLine(line, JSONValue(JSONValue::Object{{"item", "I-3"}})));
  });
  auto r = vesk({"open", "notes.md", "--wait"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "");
  auto requests = app.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The item in the open answer, I-3, is what the second request waits for. Here the id and the
  // command are both the word "wait".
  EXPECT_EQ(requests[1], (ControlRequest{"wait", "wait", {{"item", "I-3"}}}));

  // The next run still gets its item from open and loses the app only while waiting, so it has to
  // report failure instead of a closed tab.
  closeBadly = true;
  r = vesk({"open", "notes.md", "--wait"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "Vesk closed before you were done with the file. What you typed is still there, in a tab.\n");
}

TEST_F(VeskProgram, EditAliasCreatesTheMissingFileAndWaits) {
  auto app = appAnswering(JSONValue(JSONValue::Object{{"item", "I-1"}}));
  dir.write("old.txt", "x");
  auto r = run("vesk-edit", {"+12", "new.txt", "-n", "old.txt"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(std::filesystem::exists(dir / "new.txt"));
  EXPECT_EQ(readFile(dir / "old.txt"), "x");
  auto requests = app->requests();
  // Files are taken one at a time, with an open and a wait for each: the wait at index 1 comes
  // before old.txt is opened at index 2.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(JSONValue(requests[0].args),
            JSONValue(JSONValue::Object{{"path", (dir / "new.txt").string()}, {"line", 12}, {"wait", true}}));
  EXPECT_EQ(requests[1].cmd, "wait");
  EXPECT_EQ(JSONValue(requests[2].args), JSONValue(JSONValue::Object{{"path", (dir / "old.txt").string()}, {"wait", true}}));
}

TEST_F(VeskProgram, AliasNamesWithoutFilesOrApp) {
  // No file is named, so there is nothing to open and the run succeeds even though no app is
  // listening.
  auto edit = run("vesk-edit", {"-n"});
  EXPECT_EQ(edit.exitCode, 0);
  EXPECT_EQ(edit.err, "");
  auto open = run("vesk-open", {"f.txt", "3", "4"});
  EXPECT_EQ(open.exitCode, 1);
  EXPECT_EQ(open.err, "Vesk isn't running (connect failed: No such file or directory). Open Vesk.app first.\n");
  auto app = appAnswering(std::nullopt);
  open = run("vesk-open", {"f.txt", "3", "4"});
  EXPECT_EQ(open.exitCode, 0);
  EXPECT_EQ(JSONValue(app->requests().at(0).args),
            JSONValue(JSONValue::Object{{"path", (dir / "f.txt").string()}, {"line", 3}, {"col", 4}, {"front", true}}));
}

TEST_F(VeskProgram, NotifyWithNoAppKeepsTheRecord) {
  auto r = vesk({"notify", "needs-input", "--message", "Allow?"}, withEnv({{"VESK_ITEM_ID", "i-ab12cd"}}));
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  // The record's file is named after the item id from the environment.
  auto file = dir / "support" / "agent-status" / "i-ab12cd.json";
  auto record = JSONValue::decode(readFile(file));
  // Stops the test if the file doesn't decode, because the lines below dereference the record.
  ASSERT_TRUE(record);
  EXPECT_EQ(*(*record)["state"], JSONValue("needs-input"));
  EXPECT_EQ(*(*record)["message"], JSONValue("Allow?"));
  EXPECT_EQ(*(*record)["unseen"], JSONValue(true));
  EXPECT_EQ(*(*record)["heard"], JSONValue(false));
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits from st_mode; 0600 lets only the owner read and write the
  // record.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Outside the app's terminals notify does nothing.
  auto outside = vesk({"notify", "done"});
  EXPECT_EQ(outside.exitCode, 0);
  EXPECT_EQ(outside.err, "");
}

// An app with no place free answers that it is busy before it closes: a
// hook keeps its event on disk, as when the app isn't running; open --wait
// says the app is busy, not that it closed the file.
TEST_F(VeskProgram, BusyAppAnswers) {
  const std::string busy =
      R"({"error":"Vesk is busy: too many clients are connected. Try again in a moment.","id":"","ok":false})";
  StandInApp app(socket(), [&busy](const std::string& line) {
    auto request = ControlCoding::decodeRequest(line);
    // open succeeds here so that --wait meets the busy answer only at its second request, with the
    // tab already open.
    if (request && request->cmd == "open") return StandInApp::okLine(line, JSONValue(JSONValue::Object{{"item", "I-3"}}));
    return busy;
  });
  auto hook = vesk({"notify", "needs-input", "--message", "Allow?"}, withEnv({{"VESK_ITEM_ID", "i-ab12cd"}}));
  EXPECT_EQ(hook.exitCode, 0);
  EXPECT_EQ(hook.err, "");
  auto record = JSONValue::decode(readFile(dir / "support" / "agent-status" / "i-ab12cd.json"));
  ASSERT_TRUE(record);
  EXPECT_EQ(*(*record)["state"], JSONValue("needs-input"));

  auto ping = vesk({"ping"});
  EXPECT_EQ(ping.exitCode, 1);
  EXPECT_EQ(ping.err, "Vesk is busy: too many clients are connected. Try again in a moment.\n");

  auto wait = vesk({"open", "notes.md", "--wait"});
  EXPECT_EQ(wait.exitCode, 1);
  EXPECT_EQ(wait.err, "Vesk is busy (too many clients are connected), so vesk can't wait for the file. It is still open, in a tab.\n");
}

TEST_F(VeskProgram, UsageErrorsAndTexts) {
  auto unknown = vesk({"opne"});
  // Exit code 2 marks wrong use, apart from the 1 of a failed request. No app runs in this test,
  // so these answers can't depend on one.
  EXPECT_EQ(unknown.exitCode, 2);
  EXPECT_EQ(unknown.err, "Unknown command \"opne\". Run vesk --help.\n");
  auto bad = vesk({"read", "i-1", "--lines", "0"});
  EXPECT_EQ(bad.exitCode, 2);
  EXPECT_EQ(bad.err, "--lines must be a positive number\n");
  auto help = vesk({});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_THAT(help.out, ::testing::StartsWith("vesk — control a running Vesk\n\n"));
  EXPECT_THAT(help.out, ::testing::EndsWith("Add --json to print the raw response.\n"));
}

TEST_F(VeskProgram, HandsOverToAServerHelper) {
  // The script prints its own path and its words and exits with 7, so both the output and the code
  // show that it ran in place of vesk.
  auto helper = dir.write("helper", "#!/bin/sh\necho \"helper $0 $*\"\nexit 7\n");
  std::filesystem::permissions(helper, std::filesystem::perms::owner_all);
  auto r = vesk({"ping", "a b"}, withEnv({{"VESK_SERVER_HELPER", helper.string()}}));
  EXPECT_EQ(r.exitCode, 7);
  EXPECT_EQ(r.out, "helper " + helper.string() + " ping a b\n");

  auto plain = dir.write("plain", "#!/bin/sh\necho no\n");
  // An empty value, a path that doesn't exist and a script not made executable each leave vesk to
  // handle the command itself.
  for (std::string value : {std::string(), (dir / "missing").string(), plain.string()}) {
    auto normal = vesk({"--version"}, withEnv({{"VESK_SERVER_HELPER", value}}));
    EXPECT_EQ(normal.exitCode, 0) << value;
    EXPECT_EQ(normal.out, "vesk 0.5.0\n") << value;
  }
}

TEST_F(VeskProgram, ItemListsArePrintedAsRows) {
  auto app = appAnswering(*JSONValue::decode(
      R"([{"id":"I-1","kind":"terminal","status":"working","title":"zsh","active":true,"workspace":"w"}])"));
  auto r = vesk({"items"});
  EXPECT_EQ(r.exitCode, 0);
  // The columns are separated by tabs; "active":true turns into "(active)" and the workspace is
  // put in square brackets.
  EXPECT_EQ(r.out, "I-1\tterminal\tworking\tzsh\t(active)\t[w]\n");
}

}  // namespace
}  // namespace vesk_test
}  // namespace vesk::test
