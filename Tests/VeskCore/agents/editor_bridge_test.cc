// The bridge over a real WebSocket: a loopback server standing in for the
// app's, admitting connections and answering messages with the editor
// protocol, and a real agent-side client.
#include <atomic>
#include <sstream>
#include <mutex>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include "VeskCore/agents/editor_protocol.h"
#include "support/program_run.h"

namespace vesk {
namespace editor_bridge_test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// The app's WebSocket server, as a test stands it in: one connection at a time.
class StandInBridge {
 public:
  // Port 0 lets the system choose a free port. The thread starts in the body, once every member it
  // touches has been built.
  StandInBridge(std::string token, EditorProtocol::Host host)
      : token_(std::move(token)), host_(std::move(host)), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] { serve(); });
  }
  // Sets the flag before the waking connection, so serve() sees it as soon as accept returns, and
  // joins before the members the thread uses are destroyed. A connection still being served holds
  // up the join until its client leaves.
  ~StandInBridge() {
    stopping_ = true;
    // A connection of our own wakes the blocked accept.
    beast::error_code ignored;
    tcp::socket waker(io_);
    waker.connect({asio::ip::make_address("127.0.0.1"), port()}, ignored);
    thread_.join();
  }

  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port()) + "/"; }

  // Written on the server thread and read on the test's, hence atomic. refused and answered go up
  // before the reply is written, so they are settled for a client that has read its reply.
  std::atomic<int> refused{0};
  std::atomic<int> answered{0};
  std::atomic<int> agentPid{0};

 private:
  void serve() {
    while (!stopping_) {
      tcp::socket socket(io_);
      beast::error_code error;
      acceptor_.accept(socket, error);
      // The destructor's waking connection ends here too: continue goes back to the loop
      // condition, which then stops the loop.
      if (error || stopping_) continue;
      try {
        handle(std::move(socket));
      } catch (const std::exception&) {
        // The client went away; serve the next one.
      }
    }
  }

  // Reads the upgrade request as plain HTTP first, so that the token and Origin headers can be
  // judged before any WebSocket exists. An admitted connection then stays in the message loop
  // until a read or write throws, which serve() catches.
  void handle(tcp::socket socket) {
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    http::read(socket, buffer, request);
    EditorProtocol::Handshake handshake;
    handshake.peerAddress = socket.remote_endpoint().address().to_string();
    if (auto token = request.find(std::string(EditorProtocol::kTokenHeader)); token != request.end()) {
      handshake.token = std::string(token->value());
    }
    if (auto origin = request.find(http::field::origin); origin != request.end()) {
      handshake.origin = std::string(origin->value());
    }
    if (!websocket::is_upgrade(request) || !EditorProtocol::admits(handshake, token_)) {
      ++refused;
      http::response<http::string_body> response{http::status::unauthorized, request.version()};
      response.set(http::field::connection, "close");
      response.prepare_payload();
      http::write(socket, response);
      return;
    }
    websocket::stream<tcp::socket> ws(std::move(socket));
    // Completes the handshake from the request already read; accept() without it would wait for a
    // second one.
    ws.accept(request);
    for (;;) {
      beast::flat_buffer frame;
      ws.read(frame);
      const std::string message = beast::buffers_to_string(frame.data());
      // ide_connected is a notification: it sets the pid here, and respond() returns nothing for
      // it.
      if (auto pid = EditorProtocol::connectedProcess(message)) agentPid = *pid;
      if (auto answer = EditorProtocol::respond(message, host_)) {
        ++answered;
        ws.text(true);
        ws.write(asio::buffer(*answer));
      }
    }
  }

  std::string token_;
  EditorProtocol::Host host_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// Runs the agent side as a separate Python program and returns its exit code and output. The tests
// pass "-" for a token or origin that is not to be sent.
test::ProgramResult connect(const StandInBridge& bridge, const std::string& token, const std::string& origin,
                            std::vector<std::string> messages) {
  std::vector<std::string> args{VESK_TEST_FIXTURES "/agents/bridge_client.py", bridge.url(), token, origin};
  for (auto& m : messages) args.push_back(std::move(m));
  test::ProgramOptions options;
  options.timeout = std::chrono::seconds(60);
  return test::runProgram("/usr/bin/python3", args, options);
}

// Pastes both strings in unescaped, so arguments must already be valid JSON and name must hold no
// quote or backslash.
std::string toolCall(int id, const std::string& name, const std::string& arguments = "{}") {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" + name +
         R"(","arguments":)" + arguments + "}}";
}

// The host callbacks run on the bridge's thread while the test reads opened, so both sides take
// mutex. bridge is declared last and so destroyed first: its destructor joins the thread while the
// mutex and the list still exist.
struct EditorBridge : ::testing::Test {
  void SetUp() override {
    auto made = EditorProtocol::newToken();
    ASSERT_TRUE(made);
    token = *made;
    host.selection = [] { return EditorSelection{"/w/a.txt", "sel", 1, 0, 1, 3}; };
    host.openFiles = [] { return std::vector<std::pair<std::string, bool>>{{"/w/a.txt", true}}; };
    host.folders = [] { return std::vector<std::string>{"/w"}; };
    host.isDirty = [](const std::string&) { return false; };
    host.openFile = [this](const std::string& path) {
      std::lock_guard lock(mutex);
      opened.push_back(path);
    };
    // The bridge gets a copy of host, so the callbacks must all be set by now.
    bridge = std::make_unique<StandInBridge>(token, host);
  }

  std::string token;
  EditorProtocol::Host host;
  std::mutex mutex;
  std::vector<std::string> opened;
  std::unique_ptr<StandInBridge> bridge;
};

TEST_F(EditorBridge, AnAgentWithTheTokenCallsEveryTool) {
  std::vector<std::string> messages{R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{}})",
                                    R"({"jsonrpc":"2.0","id":"list","method":"tools/list"})"};
  int id = 1;
  for (const auto& tool : EditorProtocol::tools()) {
    messages.push_back(toolCall(id++, std::string(tool.name), R"({"filePath":"/w/a.txt","tab_name":"a.txt"})"));
  }
  messages.push_back("this is not json");
  messages.push_back(R"({"jsonrpc":"2.0","id":99,"method":"unknown/method"})");
  test::ProgramResult run = connect(*bridge, token, "-", messages);
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;

  std::vector<std::string> answers;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) answers.push_back(line);
  // Two opening requests, ten tool calls and the unknown method make 13; the text that is no JSON
  // adds none. Tool n of tools() is therefore answers[n + 2]: answers[9] belongs to tool 7.
  ASSERT_EQ(answers.size(), 13u) << run.out;
  EXPECT_NE(answers[0].find(R"("protocolVersion":"2025-03-26")"), std::string::npos) << answers[0];
  EXPECT_NE(answers[1].find(R"("id":"list")"), std::string::npos);
  EXPECT_NE(answers[2].find("Opened file: \\/w\\/a.txt"), std::string::npos) << answers[2];
  // A tool's JSON travels as a string inside the answer's JSON, so its quotes arrive escaped.
  EXPECT_NE(answers[3].find(R"(\"text\":\"sel\")"), std::string::npos) << answers[3];
  EXPECT_NE(answers[5].find(R"(\"label\":\"a.txt\")"), std::string::npos) << answers[5];
  EXPECT_NE(answers[9].find("Nothing to save"), std::string::npos) << answers[9];
  EXPECT_NE(answers[10].find("TAB_CLOSED"), std::string::npos);
  EXPECT_NE(answers[11].find("CLOSED_0_DIFF_TABS"), std::string::npos);
  // The bytes that were no JSON got no answer; the connection went on.
  EXPECT_EQ(answers[12], R"({"error":{"code":-32601,"message":"No method called unknown\/method"},"id":99,"jsonrpc":"2.0"})");
  // No message listed above carries a pid, so this one comes from a message the client program
  // sends on its own.
  EXPECT_EQ(bridge->agentPid, 4242);
  std::lock_guard lock(mutex);
  EXPECT_EQ(opened, (std::vector<std::string>{"/w/a.txt"}));
}

TEST_F(EditorBridge, StrangersAreRefusedBeforeAnythingIsAnswered) {
  struct Case {
    const char* name;
    std::string token;
    std::string origin;
  };
  // The third token keeps the right length and the first 31 characters, so a comparison that stops
  // early would let it in. The last case has the right token and fails on its Origin alone.
  const Case cases[] = {
      {"wrong token", std::string(32, '0'), "-"},
      {"missing token", "-", "-"},
      {"token of another case", token.substr(0, 31) + "X", "-"},
      {"browser page", token, "http://evil.example"},
  };
  for (const Case& c : cases) {
    // An admitted connection would get an answer to this ping, so answered staying 0 shows that
    // the refusal came first.
    test::ProgramResult run = connect(*bridge, c.token, c.origin, {R"({"jsonrpc":"2.0","id":1,"method":"ping"})"});
    EXPECT_EQ(run.exitCode, 3) << c.name << ": " << run.out << run.err;
    EXPECT_EQ(run.out, "refused 401\n") << c.name;
  }
  EXPECT_EQ(bridge->refused, 4);
  EXPECT_EQ(bridge->answered, 0);
  EXPECT_EQ(bridge->agentPid, 0);
  std::lock_guard lock(mutex);
  EXPECT_TRUE(opened.empty());
}

}  // namespace
}  // namespace editor_bridge_test
}  // namespace vesk
