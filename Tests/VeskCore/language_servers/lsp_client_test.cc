// The client against small Python servers: traffic, answers to the server's
// own requests, time-outs and cancellation, the server's end, stopping, and
// servers that break the framing limits.
#include "VeskCore/language_servers/lsp_client.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <fstream>
#include <future>
#include <latch>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>

#include "VeskCore/language_servers/lsp_messages.h"
#include "lsp_client_support.h"
#include "support/json_print.h"
#include "support/temp_dir.h"
#include "support/expected_error.h"

namespace vesk {
namespace lsp_client_test {
namespace {

using test::ask;
using test::fakeLaunch;
using test::Inbox;

JSONValue json(std::string_view text) {
  auto value = JSONValue::decode(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : JSONValue();
}

// The raw bodies the server read before the asking request.
std::vector<std::string> receivedBodies(LSPClient& client) {
  std::vector<std::string> bodies;
  auto answer = ask(client, "test/received");
  if (!answer || !answer->arrayValue()) return bodies;
  for (const auto& body : *answer->arrayValue()) bodies.push_back(*body.stringValue());
  return bodies;
}

LSPClientLimits shortLimits() {
  LSPClientLimits limits;
  limits.shutdownTimeout = 0.5;
  limits.exitGrace = 0.2;
  limits.killAfter = 0.3;
  limits.drainAfterExit = 0.3;
  return limits;
}

class LSPClientTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  std::filesystem::path marks = dir / "marks";

  std::string markText() { return test::readFile(marks); }

  // Waits until the process is reaped (or at most 30 s), so that what it marked is final.
  static void waitUntilGone(pid_t pid) {
    for (int i = 0; i < 3000 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_NE(::kill(pid, 0), 0) << "the server " << pid << " is still running";
  }
};

TEST_F(LSPClientTest, RequestsAndNotificationsTravelAsCompactJSONWithEscapedSlashes) {
  LSPClient client(fakeLaunch("normal", dir.path()), shortLimits());
  ASSERT_TRUE(client.start());
  ASSERT_TRUE(client.processIdentifier());

  client.notify("textDocument/didOpen", json(R"({"textDocument":{"uri":"file:///a/b.c","text":"x"}})"));
  auto echoed = ask(client, "test/echo", json(R"({"path":"/x/y","n":[1,2.5,null,true]})"));
  ASSERT_TRUE(echoed);
  EXPECT_EQ(*echoed, json(R"({"path":"/x/y","n":[1,2.5,null,true]})"));
  EXPECT_EQ(ask(client, "test/echo"), JSONValue()) << "params null are written and come back null";

  auto bodies = receivedBodies(client);
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(json(bodies[0]), json(R"({"jsonrpc":"2.0","method":"textDocument/didOpen",
                                     "params":{"textDocument":{"uri":"file:///a/b.c","text":"x"}}})"));
  EXPECT_NE(bodies[0].find(R"(file:\/\/\/a\/b.c)"), std::string::npos) << bodies[0];
  EXPECT_EQ(bodies[0].find(' '), std::string::npos) << "compact";
  EXPECT_EQ(json(bodies[1])["id"]->intValue(), 1);
  EXPECT_EQ(json(bodies[2])["id"]->intValue(), 2);
  ASSERT_TRUE(json(bodies[2])["params"]);
  EXPECT_TRUE(json(bodies[2])["params"]->isNull());
}

TEST_F(LSPClientTest, ResponsesAreReadByTheirShape) {
  // Read by the waiting caller itself, and by the client's thread for a callback.
  const std::pair<const char*, decltype(&ask)> ways[] = {{"waiting", &ask}, {"callback", &test::askByCallback}};
  for (const auto& [name, asking] : ways) {
    SCOPED_TRACE(name);
    LSPClient client(fakeLaunch("normal", dir.path()), shortLimits());
    ASSERT_TRUE(client.start());
    EXPECT_EQ(asking(client, "test/error", JSONValue(), 20), std::nullopt);
    EXPECT_EQ(asking(client, "test/errorNull", JSONValue(), 20), std::nullopt)
        << "an error member, even null, wins over a result";
    EXPECT_EQ(asking(client, "test/noResult", JSONValue(), 20), JSONValue()) << "neither result nor error reads as null";
    // A string id and an id that is not pending are ignored: the request takes
    // the answer that follows them, which carries its own id.
    EXPECT_EQ(asking(client, "test/wrongIds", JSONValue(), 20), JSONValue("its own id"));
    EXPECT_EQ(asking(client, "test/echo", 7, 20), JSONValue(7)) << "the client still works";
  }
}

// A caller waiting for its answer reads the server's output itself; every
// other message it meets is handled on the client's thread, in order, before
// the call returns, and the answers of other callers reach them.
TEST_F(LSPClientTest, AWaitingCallerHandsOverWhatIsNotItsAnswer) {
  Inbox<std::string> notes;
  std::atomic<int> onCallersThread{0};
  const auto caller = std::this_thread::get_id();
  LSPClient client(fakeLaunch("normal", dir.path()), shortLimits());
  client.setOnNotification([&](const std::string& method, const std::optional<JSONValue>&) {
    if (std::this_thread::get_id() == caller) ++onCallersThread;
    // A slow first callback: the answer behind it must still wait for it.
    if (notes.size() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    notes.put(method);
  });
  ASSERT_TRUE(client.start());
  ASSERT_EQ(ask(client, "test/notify", json(R"([{"jsonrpc":"2.0","method":"first"},
                                               {"jsonrpc":"2.0","method":"second"}])")),
            JSONValue());
  EXPECT_EQ(notes.values(), (std::vector<std::string>{"first", "second"})) << "handled before the answer returned";
  EXPECT_EQ(onCallersThread, 0) << "callbacks run on the client's thread";

  // Another caller's answer and a callback's answer come while one caller
  // waits; each reaches its own.
  auto token = std::make_shared<LSPClient::RequestToken>();
  auto late = std::async(std::launch::async, [&] {
    return client.request("test/late", json(R"({"seconds":0.5})"), 20, token);
  });
  while (!token->id()) std::this_thread::yield();
  Inbox<std::optional<JSONValue>> called;
  client.request("test/echo", "by callback", 20, nullptr, [&](std::optional<JSONValue> a) { called.put(a); });
  EXPECT_EQ(ask(client, "test/echo", "second caller"), JSONValue("second caller"));
  ASSERT_TRUE(called.waitFor(1));
  EXPECT_EQ(called.values()[0], JSONValue("by callback"));
  EXPECT_EQ(late.get(), JSONValue("late"));
}

// A waiting request ends as a callback's would: at its time-out, with the
// server's end even when a descendant keeps the output open, before the
// start, and at once in a callback of the same client (which would wait for
// itself).
TEST_F(LSPClientTest, AWaitingRequestEndsLikeAnyOther) {
  using namespace std::chrono;
  {
    SCOPED_TRACE("time-out");
    LSPClient client(fakeLaunch("normal", dir.path()), shortLimits());
    ASSERT_TRUE(client.start());
    EXPECT_EQ(ask(client, "test/never", JSONValue(), 0.2), std::nullopt);
    EXPECT_EQ(ask(client, "test/echo", 2), JSONValue(2)) << "the client still works";
  }
  {
    SCOPED_TRACE("before the start");
    LSPClient client(fakeLaunch("normal", dir.path()), shortLimits());
    EXPECT_EQ(ask(client, "test/echo", 1, 0.2), std::nullopt);
  }
  {
    SCOPED_TRACE("the server dies and a descendant holds its output");
    LSPClientLaunch launch = fakeLaunch("normal", dir.path());
    launch.executable = "/bin/sh";
    launch.arguments = {"-c", "sleep 60 & exec \"$0\" \"$@\"", test::kPython, test::kFakeServer, "normal"};
    LSPClient client(launch, shortLimits());
    ASSERT_TRUE(client.start());
    const pid_t group = *client.processIdentifier();
    const auto began = steady_clock::now();
    EXPECT_EQ(ask(client, "test/die", JSONValue(), 60), std::nullopt);
    EXPECT_LT(steady_clock::now() - began, seconds(30)) << "answered at the end, not at the time-out";
    ::kill(-group, SIGKILL);
  }
  {
    SCOPED_TRACE("in a callback of the same client");
    Inbox<std::optional<JSONValue>> inCallback;
    LSPClient client(fakeLaunch("normal", dir.path()), shortLimits());
    client.setOnNotification([&](const std::string&, const std::optional<JSONValue>&) {
      inCallback.put(client.request("test/echo", 3, 60));
    });
    ASSERT_TRUE(client.start());
    ASSERT_TRUE(ask(client, "test/notify", json(R"([{"jsonrpc":"2.0","method":"note"}])")));
    ASSERT_TRUE(inCallback.waitFor(1));
    EXPECT_EQ(inCallback.values()[0], std::nullopt);
  }
}

TEST_F(LSPClientTest, AnswersTheServersOwnRequests) {
  auto folder = dir / "my proj";
  std::filesystem::create_directories(folder);
  LSPClient client(fakeLaunch("normal", folder), shortLimits());
  ASSERT_TRUE(client.start());
  ASSERT_TRUE(ask(client, "test/ask", json(R"([
    {"jsonrpc":"2.0","id":"c3","method":"workspace/configuration","params":{"items":[{},{},{"section":"x"}]}},
    {"jsonrpc":"2.0","id":11,"method":"workspace/configuration"},
    {"jsonrpc":"2.0","id":12,"method":"workspace/workspaceFolders"},
    {"jsonrpc":"2.0","id":null,"method":"client/registerCapability","params":{"registrations":[]}},
    {"jsonrpc":"2.0","id":"p","method":"window/workDoneProgress/create","params":{"token":"t"}}
  ])")));
  // The answers travel back after our request; ask until all five came.
  std::optional<JSONValue> answers;
  for (int round = 0; round < 100; ++round) {
    answers = ask(client, "test/answers", json(R"(["c3",11,12,null,"p"])"));
    ASSERT_TRUE(answers && answers->arrayValue());
    bool all = true;
    for (const auto& a : *answers->arrayValue()) all = all && !a.isNull();
    if (all) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const auto& list = *answers->arrayValue();
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[0], json(R"({"jsonrpc":"2.0","id":"c3","result":[null,null,null]})"));
  EXPECT_EQ(list[1], json(R"({"jsonrpc":"2.0","id":11,"result":[]})"));
  JSONValue folders = JSONValue::Array{JSONValue(JSONValue::Object{
      {"uri", LSP::uri(folder.string())}, {"name", "my proj"}})};
  EXPECT_EQ(*list[2]["result"], folders);
  EXPECT_TRUE(list[2]["result"]->arrayValue()->at(0)["uri"]->stringValue()->ends_with("/my%20proj/"));
  EXPECT_EQ(list[3], json(R"({"jsonrpc":"2.0","id":null,"result":null})"));
  EXPECT_EQ(list[4], json(R"({"jsonrpc":"2.0","id":"p","result":null})"));
}

TEST_F(LSPClientTest, NotificationsReachTheCallbackWithOrWithoutParams) {
  Inbox<std::pair<std::string, std::optional<JSONValue>>> notes;
  LSPClient client(fakeLaunch("normal", dir.path()), shortLimits());
  client.setOnNotification([&](const std::string& method, const std::optional<JSONValue>& params) {
    notes.put({method, params});
  });
  ASSERT_TRUE(client.start());
  ASSERT_TRUE(ask(client, "test/notify", json(R"([
    {"jsonrpc":"2.0","method":"textDocument/publishDiagnostics","params":{"uri":"file:///a.c","diagnostics":[]}},
    {"jsonrpc":"2.0","method":"$/progress"}
  ])")));
  ASSERT_TRUE(notes.waitFor(2));
  auto got = notes.values();
  EXPECT_EQ(got[0].first, "textDocument/publishDiagnostics");
  ASSERT_TRUE(got[0].second);
  EXPECT_EQ(*(*got[0].second)["uri"]->stringValue(), "file:///a.c") << "escaped slashes read back";
  EXPECT_EQ(got[1].first, "$/progress");
  EXPECT_EQ(got[1].second, std::nullopt);
}

TEST_F(LSPClientTest, TimeOutsAndCancellation) {
  Inbox<std::optional<JSONValue>> answers;
  LSPClient client(fakeLaunch("normal", dir.path(), marks), shortLimits());
  ASSERT_TRUE(client.start());

  // A time-out answers absent; the server's later answer is ignored: once
  // the server sent it, the answer to the next request comes after it.
  EXPECT_EQ(ask(client, "test/late", json(R"({"seconds":0.4})"), 0.1), std::nullopt);
  for (int i = 0; i < 1000 && markText().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(markText(), "late answer sent\n");
  EXPECT_EQ(ask(client, "test/echo", "after"), JSONValue("after"));

  // Cancelling a pending request sends its id; the request stays pending.
  auto token = std::make_shared<LSPClient::RequestToken>();
  EXPECT_EQ(token->id(), std::nullopt);
  client.cancel(token);  // not sent yet: nothing goes out
  client.request("test/never", JSONValue(), 1.0, token, [&](std::optional<JSONValue> a) { answers.put(a); });
  client.cancel(token);
  ASSERT_TRUE(answers.waitFor(1));
  EXPECT_EQ(answers.values()[0], std::nullopt);
  ASSERT_TRUE(token->id());
  client.cancel(token);  // answered already: nothing goes out

  auto bodies = receivedBodies(client);
  std::vector<JSONValue> cancels;
  for (const auto& body : bodies) {
    JSONValue message = json(body);
    if (const auto* method = message["method"] ? message["method"]->stringValue() : nullptr;
        method && *method == "$/cancelRequest") {
      cancels.push_back(message);
    }
  }
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ((*cancels[0]["params"])["id"]->intValue(), token->id());
}

TEST_F(LSPClientTest, EveryPendingRequestIsAnsweredWhenTheServerDies) {
  Inbox<int> exits;
  Inbox<std::optional<JSONValue>> answers;
  auto client = std::make_unique<LSPClient>(fakeLaunch("normal", dir.path()), shortLimits());
  client->setOnExit([&] { exits.put(1); });
  ASSERT_TRUE(client->start());
  for (int i = 0; i < 5; ++i) {
    client->request("test/never", JSONValue(), 60, nullptr, [&](std::optional<JSONValue> a) { answers.put(a); });
  }
  client->request("test/die", JSONValue(), 60, nullptr, [&](std::optional<JSONValue> a) { answers.put(a); });
  ASSERT_TRUE(answers.waitFor(6));
  for (const auto& a : answers.values()) EXPECT_EQ(a, std::nullopt);
  ASSERT_TRUE(exits.waitFor(1));

  // Afterwards a request is answered absent at once, and nothing is sent.
  EXPECT_EQ(ask(*client, "test/echo", 1, 60), std::nullopt);
  client->notify("anything", JSONValue());
  // Once the client is released nothing of it runs any more: the counts are final.
  client.reset();
  EXPECT_EQ(exits.size(), 1u) << "onExit is called once";
  EXPECT_EQ(answers.size(), 6u) << "each answer exactly once";
}

TEST_F(LSPClientTest, StopOfAServerThatExitsSendsNoSignal) {
  Inbox<int> exits;
  // A grace no loaded machine outlasts: the server ends on its own well before.
  LSPClientLimits limits = shortLimits();
  limits.exitGrace = 30;
  LSPClient client(fakeLaunch("normal", dir.path(), marks), limits);
  client.setOnExit([&] { exits.put(1); });
  ASSERT_TRUE(client.start());
  // Listening for signals before it could get one, so that one sent would be marked.
  ASSERT_EQ(ask(client, "test/echo", 1), JSONValue(1));
  client.stop();
  ASSERT_TRUE(exits.waitFor(1));
  // Once the server's process is gone, nothing more can be marked.
  waitUntilGone(*client.processIdentifier());
  EXPECT_EQ(markText(), "exit 0\n");
}

TEST_F(LSPClientTest, StopOfAServerThatIgnoresShutdownEndsWithSIGTERM) {
  Inbox<int> exits;
  // It ends as soon as it notes the signal; a kill before it got the
  // processor to do so would hide the signal.
  LSPClientLimits limits = shortLimits();
  limits.killAfter = 3.0;
  LSPClient client(fakeLaunch("ignore-shutdown", dir.path(), marks), limits);
  client.setOnExit([&] { exits.put(1); });
  ASSERT_TRUE(client.start());
  // Listening for signals before it gets one.
  ASSERT_EQ(ask(client, "test/echo", 1), JSONValue(1));
  const auto before = std::chrono::steady_clock::now();
  client.stop();
  ASSERT_TRUE(exits.waitFor(1));
  // The full shutdown limit passes before "exit", then the grace before SIGTERM.
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(700));
  // The end of its input may be read before the signal comes.
  EXPECT_NE(markText().find("TERM\n"), std::string::npos) << markText();
}

TEST_F(LSPClientTest, StopOfAServerThatIgnoresSIGTERMEndsWithSIGKILL) {
  Inbox<int> exits;
  // Killed only after a grace long enough for it to get the processor and
  // note the signal on a loaded machine.
  LSPClientLimits limits = shortLimits();
  limits.killAfter = 3.0;
  LSPClient client(fakeLaunch("ignore-term", dir.path(), marks), limits);
  client.setOnExit([&] { exits.put(1); });
  ASSERT_TRUE(client.start());
  // Listening for signals before it gets one.
  ASSERT_EQ(ask(client, "test/echo", 1), JSONValue(1));
  client.stop();
  ASSERT_TRUE(exits.waitFor(1));
  // It also read the end of its input, before or after the signal, and went on.
  EXPECT_NE(markText().find("TERM\n"), std::string::npos) << markText();
}

TEST_F(LSPClientTest, StopNowEndsManyServersAtOnce) {
  auto marks2 = dir / "marks2";
  Inbox<int> exits;
  LSPClient obedient(fakeLaunch("ignore-shutdown", dir.path(), marks), shortLimits());
  LSPClient stubborn(fakeLaunch("ignore-term", dir.path(), marks2), shortLimits());
  LSPClient never(fakeLaunch("normal", dir.path()), shortLimits());  // not started: skipped
  obedient.setOnExit([&] { exits.put(1); });
  stubborn.setOnExit([&] { exits.put(2); });
  ASSERT_TRUE(obedient.start());
  ASSERT_TRUE(stubborn.start());
  // Both must be listening for signals before they get one.
  ASSERT_EQ(ask(obedient, "test/echo", 1), JSONValue(1));
  ASSERT_EQ(ask(stubborn, "test/echo", 1), JSONValue(1));
  // The stubborn one is killed only after the grace: long enough for it to
  // get the processor and note the signal on a loaded machine.
  LSPClient::stopNow({&obedient, &stubborn, &never}, 3.0);
  ASSERT_TRUE(exits.waitFor(2));
  EXPECT_EQ(markText(), "TERM\n");
  EXPECT_EQ(test::readFile(marks2), "TERM\n");
}

TEST_F(LSPClientTest, AStopAfterTheServerEndedSendsNothing) {
  Inbox<int> exits;
  LSPClient client(fakeLaunch("normal", dir.path(), marks), shortLimits());
  client.setOnExit([&] { exits.put(1); });
  ASSERT_TRUE(client.start());
  client.request("test/die", JSONValue(), 30, nullptr, [](std::optional<JSONValue>) {});
  ASSERT_TRUE(exits.waitFor(1));
  client.stop();
  waitUntilGone(*client.processIdentifier());
  EXPECT_EQ(markText(), "") << "no exit read, no signal";
  EXPECT_EQ(exits.size(), 1u);
}

struct BrokenStream {
  const char* name;
  std::string bytes;
  LSPFramingError::Kind kind;
};

class LSPClientLimitsTest : public ::testing::TestWithParam<BrokenStream> {};

TEST_P(LSPClientLimitsTest, AServerPastALimitIsStoppedAndReported) {
  test::TempDir dir;
  auto limits = shortLimits();
  limits.framing.maxHeaderBytes = 1024;
  limits.framing.maxBodyBytes = 4096;
  Inbox<std::string> failures;
  Inbox<int> exits;
  std::optional<LSPClientError> failure;
  Inbox<std::optional<JSONValue>> answers;
  LSPClient client(fakeLaunch("ignore-shutdown", dir.path(), dir / "marks"), limits);
  client.setOnFailure([&](const LSPClientError& error) {
    failure = error;
    failures.put(error.description());
  });
  client.setOnExit([&] { exits.put(1); });
  ASSERT_TRUE(client.start());
  client.request("test/never", JSONValue(), 60, nullptr, [&](std::optional<JSONValue> a) { answers.put(a); });
  client.request("test/rawOnly", GetParam().bytes, 60, nullptr, [&](std::optional<JSONValue> a) { answers.put(a); });
  ASSERT_TRUE(failures.waitFor(1));
  ASSERT_TRUE(exits.waitFor(1));
  ASSERT_TRUE(answers.waitFor(2));
  for (const auto& a : answers.values()) EXPECT_EQ(a, std::nullopt);
  ASSERT_TRUE(failure && failure->framing);
  EXPECT_EQ(failure->framing->kind, GetParam().kind);
  EXPECT_NE(test::readFile(dir / "marks").find("TERM\n"), std::string::npos);
  EXPECT_EQ(failures.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    LanguageServers, LSPClientLimitsTest,
    ::testing::Values(BrokenStream{"HeaderWithoutEnd", "Content-Length: 10\r\n" + std::string(2000, 'x'),
                                   LSPFramingError::Kind::headerTooLong},
                      BrokenStream{"BodyTooLarge", "Content-Length: 300000000\r\n\r\n{",
                                   LSPFramingError::Kind::bodyTooLarge}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(LSPClientTest, BadFramesAndBadBodiesAreSkipped) {
  Inbox<std::string> notes;
  LSPClient client(fakeLaunch("normal", dir.path()), shortLimits());
  client.setOnNotification([&](const std::string& method, const std::optional<JSONValue>&) { notes.put(method); });
  ASSERT_TRUE(client.start());
  // A header without a length, a body that is not JSON, one that is no
  // object, and then a good notification; after them the answer itself.
  std::string raw = "X-Nothing: 1\r\n\r\n"
                    "Content-Length: 5\r\n\r\n{oops"
                    "Content-Length: 3\r\n\r\n[1]"
                    "Content-Type: application/vscode-jsonrpc; charset=utf-8\r\ncontent-length: 31\r\n\r\n"
                    R"({"jsonrpc":"2.0","method":"ok"})";
  EXPECT_EQ(ask(client, "test/raw", raw), JSONValue("after raw"));
  ASSERT_TRUE(notes.waitFor(1));
  EXPECT_EQ(notes.values(), std::vector<std::string>{"ok"});
}

TEST_F(LSPClientTest, AServerOnAMirroredFolderSeesItsOwnPaths) {
  // A mirror root with a blank and a letter outside ASCII.
  const std::string root = (dir / "mirror r\u00f6\u00f6t").string();
  const std::string project = root + "/home/u/proj";
  std::filesystem::create_directories(project);
  auto launch = fakeLaunch("normal", project);
  launch.remoteMap = RemotePathMap{"server", root};
  Inbox<std::optional<JSONValue>> notes;
  LSPClient client(launch, shortLimits());
  client.setOnNotification([&](const std::string&, const std::optional<JSONValue>& params) { notes.put(params); });
  ASSERT_TRUE(client.start());

  // Out: URI and path members are mapped; a document's text is not.
  const std::string text = "see " + root + "/home/u/b.c and " + LSP::uri(project + "/b.c");
  JSONValue::Object document{{"uri", LSP::uri(project + "/a.c")}, {"text", text}};
  client.notify("textDocument/didOpen", JSONValue::Object{{"textDocument", document}});
  client.notify("initialized", JSONValue::Object{{"rootPath", project}, {"rootUri", LSP::uri(project)}});
  auto bodies = receivedBodies(client);
  ASSERT_EQ(bodies.size(), 2u);
  const JSONValue opened = *json(bodies[0])["params"];
  EXPECT_EQ(*(*opened["textDocument"])["uri"]->stringValue(), "file:///home/u/proj/a.c");
  EXPECT_EQ(*(*opened["textDocument"])["text"]->stringValue(), text);
  const JSONValue initialized = *json(bodies[1])["params"];
  EXPECT_EQ(*initialized["rootPath"]->stringValue(), "/home/u/proj");
  EXPECT_EQ(*initialized["rootUri"]->stringValue(), "file:///home/u/proj/");

  // The workspace folder the client answers with is the server's.
  ASSERT_TRUE(ask(client, "test/ask", json(R"([{"jsonrpc":"2.0","id":1,"method":"workspace/workspaceFolders"}])")));
  std::optional<JSONValue> folders;
  for (int round = 0; round < 100 && !folders; ++round) {
    for (const auto& body : receivedBodies(client)) {
      JSONValue message = json(body);
      if (message["result"] && message["id"] && message["id"]->intValue() == 1) folders = *message["result"];
    }
  }
  ASSERT_TRUE(folders);
  EXPECT_EQ(*folders, json(R"([{"uri":"file:///home/u/proj/","name":"proj"}])"));

  // In: file URIs become mirror ones, also with escaped slashes; other text stays.
  ASSERT_TRUE(ask(client, "test/notify", json(R"([{"jsonrpc":"2.0","method":"textDocument/publishDiagnostics",
    "params":{"uri":"file:///home/u/proj/a.c","diagnostics":[{"message":"see file:///home/u/x.c",
    "range":{"start":{"line":0,"character":0},"end":{"line":0,"character":1}}}]}}])")));
  ASSERT_TRUE(notes.waitFor(1));
  const JSONValue params = *notes.values()[0];
  EXPECT_EQ(*params["uri"]->stringValue(), LSP::uri(project + "/a.c"));
  EXPECT_EQ(LSP::path(*params["uri"]->stringValue()), project + "/a.c");
  EXPECT_EQ(LSP::diagnostics(params["diagnostics"]).at(0).message, "see file:///home/u/x.c");
}

TEST_F(LSPClientTest, EnvironmentFolderAndLog) {
  auto launch = fakeLaunch("normal", dir.path());
  launch.path = "";
  launch.log = dir / "logs/server.log";
  Inbox<int> exits;
  LSPClient client(launch, shortLimits());
  ASSERT_TRUE(client.start());
  auto environment = ask(client, "test/environment");
  ASSERT_TRUE(environment);
  EXPECT_EQ(*environment, JSONValue(JSONValue::Object{{"PATH", ""}, {"cwd", dir.path().string()}}));
  ASSERT_TRUE(ask(client, "test/stderr", "complaint\n"));
  client.setOnExit([&] { exits.put(1); });
  client.stop();
  ASSERT_TRUE(exits.waitFor(1));
  for (int i = 0; i < 100 && test::readFile(dir / "logs/server.log").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(test::readFile(dir / "logs/server.log"), "complaint\n");
}

TEST_F(LSPClientTest, AProgramThatCannotStart) {
  LSPClientLaunch launch;
  launch.executable = (dir / "missing-server").string();
  launch.directory = dir.path().string();
  LSPClient client(launch, shortLimits());
  auto started = client.start();
  ASSERT_FALSE(started);
  EXPECT_EQ(test::errorOf(started).call, "posix_spawn");
  EXPECT_EQ(client.processIdentifier(), std::nullopt);
  EXPECT_EQ(ask(client, "x", JSONValue(), 0.1), std::nullopt) << "answered when its time-out passes";
}

TEST_F(LSPClientTest, AwaitedInACoroutine) {
  LSPClient client(fakeLaunch("normal", dir.path()), shortLimits());
  ASSERT_TRUE(client.start());
  asio::io_context context;
  std::optional<JSONValue> got;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        got = co_await client.asyncRequest("test/echo", "from a coroutine", 20, nullptr, asio::use_awaitable);
      },
      asio::detached);
  context.run();
  EXPECT_EQ(got, JSONValue("from a coroutine"));
}

// Two clients whose callbacks each destroy the other at the same moment: on
// threads that wait for each other this would freeze every server.
TEST_F(LSPClientTest, ClientsDestroyedFromEachOthersCallbacksAtOnce) {
  Inbox<int> done;
  std::latch both(2);
  auto first = std::make_unique<LSPClient>(fakeLaunch("normal", dir.path()), shortLimits());
  auto second = std::make_unique<LSPClient>(fakeLaunch("normal", dir.path()), shortLimits());
  first->setOnNotification([&](const std::string&, const std::optional<JSONValue>&) {
    both.arrive_and_wait();
    second.reset();
    done.put(1);
  });
  second->setOnNotification([&](const std::string&, const std::optional<JSONValue>&) {
    both.arrive_and_wait();
    first.reset();
    done.put(2);
  });
  ASSERT_TRUE(first->start());
  ASSERT_TRUE(second->start());
  const JSONValue note = json(R"([{"jsonrpc":"2.0","method":"ping"}])");
  first->request("test/notify", note, 20, nullptr, [](std::optional<JSONValue>) {});
  second->request("test/notify", note, 20, nullptr, [](std::optional<JSONValue>) {});
  ASSERT_TRUE(done.waitFor(2, std::chrono::seconds(10))) << "a destructor waited for the other client's thread";

  // Other clients still work.
  LSPClient third(fakeLaunch("normal", dir.path()), shortLimits());
  ASSERT_TRUE(third.start());
  EXPECT_EQ(ask(third, "test/echo", 3), JSONValue(3));
}

// A client that destroys itself from its own callback, and one destroyed
// from the callback of another while its own callback is still running.
TEST_F(LSPClientTest, ClientsDestroyedFromCallbacksWhileTheirOwnRun) {
  Inbox<std::string> steps;
  std::latch running(1);
  auto self = std::make_unique<LSPClient>(fakeLaunch("normal", dir.path()), shortLimits());
  auto busy = std::make_unique<LSPClient>(fakeLaunch("normal", dir.path()), shortLimits());
  LSPClient other(fakeLaunch("normal", dir.path()), shortLimits());
  ASSERT_TRUE(self->start());
  ASSERT_TRUE(busy->start());
  ASSERT_TRUE(other.start());
  self->request("test/echo", 1, 20, nullptr, [&](std::optional<JSONValue>) {
    self.reset();
    steps.put("self gone");
  });
  ASSERT_TRUE(steps.waitFor(1));
  // Busy's callback runs until busy is gone (10 s at most, were the destructor to wait for it).
  std::promise<void> gone;
  auto goneSeen = gone.get_future();
  busy->request("test/echo", 1, 20, nullptr, [&](std::optional<JSONValue>) {
    running.count_down();
    goneSeen.wait_for(std::chrono::seconds(10));
    steps.put("busy callback ended");
  });
  running.wait();
  other.request("test/echo", 1, 20, nullptr, [&](std::optional<JSONValue>) {
    busy.reset();
    steps.put("busy gone");
    gone.set_value();
  });
  ASSERT_TRUE(steps.waitFor(3));
  EXPECT_EQ(steps.values()[1], "busy gone") << "the destructor in another client's callback waited for the running callback";
}

// Callbacks of other clients that sleep hold up neither this client's
// time-out nor its answers.
TEST_F(LSPClientTest, SlowCallbacksOfOtherClientsDelayNoTimeOut) {
  constexpr int kSleepers = 4;
  Inbox<int> asleep;
  std::vector<std::unique_ptr<LSPClient>> sleepers;
  for (int i = 0; i < kSleepers; ++i) {
    sleepers.push_back(std::make_unique<LSPClient>(fakeLaunch("normal", dir.path()), shortLimits()));
    ASSERT_TRUE(sleepers.back()->start());
  }
  LSPClient client(fakeLaunch("normal", dir.path()), shortLimits());
  ASSERT_TRUE(client.start());
  ASSERT_EQ(ask(client, "test/echo", 0), JSONValue(0));
  // The sleepers' callbacks run until the time-out has answered (10 s at most).
  std::promise<void> answered;
  std::shared_future<void> answeredSeen = answered.get_future().share();
  for (auto& sleeper : sleepers) {
    sleeper->request("test/echo", 1, 20, nullptr, [&, answeredSeen](std::optional<JSONValue>) {
      asleep.put(1);
      answeredSeen.wait_for(std::chrono::seconds(10));
    });
  }
  ASSERT_TRUE(asleep.waitFor(kSleepers));
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(ask(client, "test/never", JSONValue(), 1.0), std::nullopt);
  const auto waited = std::chrono::steady_clock::now() - before;
  answered.set_value();
  EXPECT_GE(waited, std::chrono::milliseconds(950));
  EXPECT_LT(waited, std::chrono::milliseconds(2500)) << "the time-out waited for callbacks of other clients";
  EXPECT_EQ(ask(client, "test/echo", 2), JSONValue(2));
}

// A server that stops reading: messages wait for it in order, the sender
// never blocks, and they all arrive once it reads again.
TEST_F(LSPClientTest, AFullPipeNeitherBlocksTheSenderNorReordersMessages) {
  LSPClient client(fakeLaunch("normal", dir.path(), marks), shortLimits());
  ASSERT_TRUE(client.start());
  Inbox<std::optional<JSONValue>> answers;
  client.request("test/sleep", json(R"({"seconds":3.0})"), 20, nullptr,
                 [&](std::optional<JSONValue> a) { answers.put(std::move(a)); });
  // Far more than a pipe holds, sent while the server sleeps: every send
  // returns before it wakes.
  const std::string filler(64 * 1024, 'f');
  for (int i = 0; i < 8; ++i) client.notify("test/filler", JSONValue::Object{{"n", i}, {"text", filler}});
  EXPECT_EQ(markText(), "") << "a send waited for the server to read";
  auto bodies = receivedBodies(client);
  ASSERT_TRUE(answers.waitFor(1));
  std::vector<std::int64_t> order;
  for (const auto& body : bodies) {
    JSONValue message = json(body);
    if (message["method"] && *message["method"]->stringValue() == "test/filler") {
      order.push_back(*(*message["params"])["n"]->intValue());
    }
  }
  EXPECT_EQ(order, (std::vector<std::int64_t>{0, 1, 2, 3, 4, 5, 6, 7}));
}

// A server that stops reading for good: past the cap on bytes waiting for
// it, the client gives up on it, reports why and stops it.
TEST_F(LSPClientTest, AServerThatStopsReadingIsStoppedPastTheCap) {
  auto limits = shortLimits();
  limits.maxUnsentBytes = 256 * 1024;
  Inbox<LSPClientError> failures;
  Inbox<std::optional<JSONValue>> answers;
  LSPClient client(fakeLaunch("normal", dir.path(), marks), limits);
  client.setOnFailure([&](const LSPClientError& error) { failures.put(error); });
  ASSERT_TRUE(client.start());
  // Up and handling its signals before it stops reading.
  ASSERT_EQ(ask(client, "test/echo", 1), JSONValue(1));
  client.request("test/sleep", json(R"({"seconds":20.0})"), 60, nullptr,
                 [&](std::optional<JSONValue> a) { answers.put(std::move(a)); });
  const std::string filler(64 * 1024, 'f');
  for (int i = 0; i < 16; ++i) client.notify("test/filler", JSONValue::Object{{"n", i}, {"text", filler}});
  ASSERT_TRUE(failures.waitFor(1));
  const LSPClientError failure = failures.values()[0];
  EXPECT_EQ(failure.kind, LSPClientError::Kind::unreadInput);
  EXPECT_GT(failure.unsentBytes, limits.maxUnsentBytes);
  EXPECT_NE(failure.description().find(std::to_string(failure.unsentBytes) + " bytes"), std::string::npos);
  ASSERT_TRUE(answers.waitFor(1));
  EXPECT_EQ(answers.values()[0], std::nullopt);
  for (int i = 0; i < 500 && markText().find("TERM") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(markText(), "TERM\n") << "the server was not stopped";
  EXPECT_EQ(failures.size(), 1u);
}

// A client destroyed from another client's callback in the middle of a burst
// of answers: once the destructor returned, no answer with a value starts;
// the rest come absent.
TEST_F(LSPClientTest, NoAnswerStartsAfterADestructorOnAnotherClientsThreadReturned) {
  constexpr int kAnswers = 1000;
  // Answers in one write, with results long enough that reading each takes a while.
  std::string burst;
  const std::string result(2000, 'r');
  for (int id = 1; id <= kAnswers; ++id) {
    std::string body = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":")" + result + "\"}";
    burst += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::atomic<bool> destroyed{false};
    std::atomic<int> valued{0};
    std::atomic<int> late{0};
    Inbox<int> called;
    Inbox<int> destroyer;
    Inbox<int> waiting;
    std::promise<void> midway, sent;
    std::shared_future<void> reached = midway.get_future().share();
    std::shared_future<void> allSent = sent.get_future().share();
    auto client = std::make_unique<LSPClient>(fakeLaunch("normal", dir.path()), shortLimits());
    LSPClient other(fakeLaunch("normal", dir.path()), shortLimits());
    ASSERT_TRUE(client->start());
    ASSERT_TRUE(other.start());
    other.request("test/echo", 1, 20, nullptr, [&](std::optional<JSONValue>) {
      waiting.put(1);
      // The test's thread is done with the client before it goes.
      allSent.wait_for(test::kPatience);
      reached.wait_for(test::kPatience);
      client.reset();
      destroyed = true;
      destroyer.put(1);
    });
    ASSERT_TRUE(waiting.waitFor(1));
    for (int i = 0; i < kAnswers; ++i) {
      client->request("test/never", JSONValue(), 60, nullptr, [&](std::optional<JSONValue> answer) {
        if (answer && destroyed) ++late;
        if (answer && ++valued == kAnswers / 10) midway.set_value();
        called.put(1);
      });
    }
    client->request("test/rawOnly", burst, 60, nullptr, [&](std::optional<JSONValue>) { called.put(1); });
    sent.set_value();
    ASSERT_TRUE(destroyer.waitFor(1));
    ASSERT_TRUE(called.waitFor(kAnswers + 1)) << "a pending request was never answered";
    // Callbacks run one at a time: the one the client's thread had begun when
    // the destructor returned may be held up before its first line and count
    // here; any other started afterwards.
    EXPECT_LE(late, 1) << "answers started after the destructor returned";
    EXPECT_LT(valued, kAnswers) << "the client was destroyed after the burst; the round shows nothing";
  }
}

TEST_F(LSPClientTest, ReleasingTheClientCallsNothingMore) {
  Inbox<int> exits;
  {
    LSPClient client(fakeLaunch("normal", dir.path(), marks), shortLimits());
    client.setOnExit([&] { exits.put(1); });
    ASSERT_TRUE(client.start());
    ASSERT_EQ(ask(client, "test/echo", 1), JSONValue(1));
  }
  // The server reads the end of its input and leaves; nobody is told.
  for (int i = 0; i < 200 && markText().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(markText(), "eof\n");
  // The client was released before: no callback of it can start any more.
  EXPECT_EQ(exits.size(), 0u);
}

}  // namespace
}  // namespace lsp_client_test
}  // namespace vesk
