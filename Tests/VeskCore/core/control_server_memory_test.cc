// Every byte the control server holds for a client is asked of its memory
// and charged before it exists: requests of shapes that cost many times
// their length, answers whose lines cost many times their text, and the
// budget's refusals, cuts and waits. Counted through the server's memory
// (a counting resource given as its upstream), never sampled.
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "VeskCore/core/control_server.h"
#include "VeskCore/core/control_server_core.h"
#include "socket_peers.h"
#include "support/expected_error.h"
#include "support/temp_dir.h"

namespace vesk {
namespace control_server_memory_test {
namespace {

using namespace std::chrono_literals;
using test::CountingMemory;
using test::decoded;
using test::RawConnection;
using test::requestLine;
using test::waitFor;

constexpr std::string_view kAnswerTooLarge =
    "The answer is larger than the memory Vesk has left for answers now. Try again in a moment.";
constexpr std::string_view kRequestTooLarge =
    "The request is larger than the memory Vesk has left for requests now. Try again in a moment.";

// What the server held at one moment of a handler.
struct Seen {
  std::size_t counted = 0;  // asked of the memory and not given back
  std::size_t charged = 0;  // charged to the budget
  std::size_t grown = 0;    // the process's allocation since the baseline
  // At the entry: bytes the handler's thread asked of the heap besides the
  // memory since answerBytes sized the request (its reply made); after
  // reply(): since the reply was called.
  std::size_t madeOutside = 0;
};

// What this thread had asked of the heap when answerBytes last sized a request here.
thread_local std::size_t heapAskedWhenSized = 0;

// A small constant: what a connection holds besides its requests and
// answers (its queues' first blocks, a ticket); and the read blocks lent to
// threads reading at once (a few: the process's other threads, a server of
// an earlier test winding down among them, also come and go).
constexpr std::size_t kSmall = 64 * 1024;
constexpr std::size_t kReadBlocks = 4 * 256 * 1024;

// A server whose memory is counted; its handler notes what is held at its
// entry and after its reply, and answers as args.kind asks:
//   "text" size bytes of 'a', "controls" of 0x01, "badUtf8" of 0xFF,
//   "doubles" size doubles of seventeen digits, anything else "ok";
// "hold" keeps the reply until release(), "declare" is what answerBytes
// declares.
class MemoryTest : public ::testing::Test {
 protected:
  struct State {
    std::shared_ptr<CountingMemory> memory = std::make_shared<CountingMemory>();
    ControlServer* server = nullptr;
    std::atomic<std::size_t> baseline{0};
    std::mutex mutex;
    std::vector<Seen> entries;
    std::vector<Seen> afterReplies;
    std::vector<ControlServer::Reply> held;
    std::atomic<int> handled{0};
    std::atomic<int> inHandler{0};  // handlers still running, which look at the server
  };

  // A handler may still run once its answer is sent (stop() does not wait
  // for it): the server it looks at stays until it has returned.
  ~MemoryTest() override {
    release();
    if (server_) {
      server_->stop();
      EXPECT_TRUE(waitFor([&] { return state_->inHandler.load() == 0; }));
    }
  }

  std::string path() const { return dir_ / "control.sock"; }

  ControlServer& serve(ControlServer::Limits limits = {}) {
    heapCounted_ = test::countHeapAsks();
    limits.memory = state_->memory.get();
    if (!limits.answerBytes) {
      limits.answerBytes = [](const ControlServer::Request& request) {
        return static_cast<std::size_t>(test::intArg(request, "declare"));
      };
    }
    limits.answerBytes = [declared = std::move(limits.answerBytes)](const ControlServer::Request& request) {
      const std::size_t bytes = declared(request);
      heapAskedWhenSized = test::heapAskedHere;
      return bytes;
    };
    server_ = std::make_unique<ControlServer>(
        path(),
        [state = state_](ControlServer::Request request, ControlServer::Reply reply) {
          ++state->inHandler;
          struct Leaving {
            State& state;
            ~Leaving() { --state.inHandler; }
          } leaving{*state};
          auto seen = [&] {
            const std::size_t allocated = test::heapInUse();
            return Seen{state->memory->live.load(), state->server->counts().heldBytes,
                        allocated - std::min(allocated, state->baseline.load())};
          };
          Seen entry = seen();
          entry.madeOutside = test::heapAskedHere - heapAskedWhenSized;
          ++state->handled;
          if (request.cmd() == "hold") {
            std::lock_guard lock(state->mutex);
            state->entries.push_back(entry);
            state->held.push_back(std::move(reply));
            return;
          }
          const auto size = static_cast<std::size_t>(test::intArg(request, "size"));
          const auto kind = request.arg("kind");
          const std::string_view what = kind && kind->stringValue() ? *kind->stringValue() : "";
          JSONValue result("ok");
          if (what == "text") result = JSONValue(std::string(size, 'a'));
          if (what == "controls") result = JSONValue(std::string(size, '\x01'));
          if (what == "badUtf8") result = JSONValue(std::string(size, '\xFF'));
          if (what == "doubles") {
            JSONValue::Array doubles;
            for (std::size_t i = 0; i < size; ++i) doubles.push_back(JSONValue::fromDouble(0.12345678901234567 + static_cast<double>(i)));
            result = JSONValue(std::move(doubles));
          }
          // Nothing of the answer is kept here once it is given.
          auto answer = ControlResponse::success(std::string(request.id()), std::move(result));
          const std::size_t asked = test::heapAskedHere;
          reply(std::move(answer));
          const std::size_t madeOutside = test::heapAskedHere - asked;
          Seen after = seen();
          after.madeOutside = madeOutside;
          std::lock_guard lock(state->mutex);
          state->entries.push_back(entry);
          state->afterReplies.push_back(after);
        },
        limits);
    state_->server = server_.get();
    auto started = server_->start();
    EXPECT_TRUE(started) << test::errorOf(started).description();
    // Threads, read blocks and the first connection's parts are made before the baseline.
    RawConnection warm(path());
    EXPECT_TRUE(warm.send(requestLine("warm")));
    EXPECT_EQ(decoded(warm.readLine()).id, "warm");
    // Its end read and closed too: no thread reads for it past the baseline.
    warm.shutdownWrite();
    EXPECT_TRUE(warm.waitClosed());
    return *server_;
  }

  // The baseline of the process's allocation: taken once the server holds
  // nothing for clients.
  void takeBaseline() {
    EXPECT_TRUE(waitFor([&] { return server_->counts().heldBytes == 0; }));
    state_->baseline = test::heapInUse();
  }

  void release() {
    std::vector<ControlServer::Reply> held;
    {
      std::lock_guard lock(state_->mutex);
      held.swap(state_->held);
    }
    for (auto& reply : held) reply(ControlResponse::success("held", JSONValue("held")));
  }

  // What the handler saw at the entry, or after the reply, of the n-th
  // request (the warm-up is the first); nothing before it has been seen.
  std::optional<Seen> entry(std::size_t n) {
    std::lock_guard lock(state_->mutex);
    if (state_->entries.size() < n) return std::nullopt;
    return state_->entries[n - 1];
  }
  std::optional<Seen> afterReply(std::size_t n) {
    std::lock_guard lock(state_->mutex);
    if (state_->afterReplies.size() < n) return std::nullopt;
    return state_->afterReplies[n - 1];
  }

  // An answer's line, and the reply that will give it, are made in the
  // memory, once charged, never first elsewhere: the thread asked the heap
  // for little besides.
  void expectMadeInMemory(const Seen& seen) {
    if (!heapCounted_) return;
    EXPECT_LE(seen.madeOutside, kSmall) << "bytes made outside the memory while answering";
  }

  test::TempDir dir_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::unique_ptr<ControlServer> server_;
  bool heapCounted_ = false;
};

// What was held at a moment is in the memory and charged: counted within
// the charge and a small constant, and the process grown by no more than
// what was counted and the read blocks.
void expectCharged(const Seen& seen, std::size_t least) {
  EXPECT_LE(seen.counted, seen.charged + kSmall) << "bytes asked of the memory and not charged";
  EXPECT_LE(seen.grown, seen.counted + kReadBlocks + kSmall) << "bytes held outside the memory";
  EXPECT_GE(seen.counted, least) << "the request or answer is not in the memory";
}

// --- requests of costly shapes ---

struct RequestCase {
  const char* name;
  std::string element;    // repeated inside the "pad" argument's array
  std::size_t lineBytes;  // about this long
  bool handled;           // else refused as larger than the memory left
};

std::string requestOf(const RequestCase& c) {
  std::string pad;
  if (c.element.empty()) {
    pad = "\"" + std::string(c.lineBytes, 's') + "\"";
  } else {
    pad = "[";
    while (pad.size() < c.lineBytes) pad += c.element + ",";
    pad.back() = ']';
  }
  return R"({"args":{"pad":)" + pad + R"(},"cmd":"take","id":"r"})" "\n";
}

class RequestShapeTest : public MemoryTest, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(RequestShapeTest, ATreeIsChargedBeforeItIsBuilt) {
  const auto& param = GetParam();
  // Only the tree's size decides here: a loaded machine's slow sending is given all the time it needs.
  serve({.readingWindow = std::chrono::minutes(5), .requestLimit = std::chrono::minutes(5)});
  const std::string line = requestOf(param);
  auto tree = JSONTree::measure(std::string_view(line).substr(0, line.size() - 1));
  ASSERT_TRUE(tree);
  takeBaseline();
  RawConnection client(path());
  // A refusal may come, and the server stop reading, before the whole line
  // is sent: the answer is read either way.
  const bool sent = client.send(line);
  if (param.handled) {
    ASSERT_TRUE(sent);
  }
  auto answer = decoded(client.readLine(60s));
  if (param.handled) {
    ASSERT_EQ(answer.id, "r") << answer.error.value_or("");
    ASSERT_TRUE(waitFor([&] { return entry(2).has_value(); }));
    expectCharged(*entry(2), tree->bytes());
  } else {
    EXPECT_EQ(answer, ControlResponse::failure("r", std::string(kRequestTooLarge)));
    EXPECT_EQ(state_->handled.load(), 1);  // the warm-up alone
  }
  // Nothing is held once the client has gone.
  client.shutdownWrite();
  EXPECT_TRUE(client.waitClosed());
  EXPECT_TRUE(waitFor([&] { return server_->counts().heldBytes == 0 && state_->memory->live.load() == 0; }))
      << server_->counts().heldBytes;
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, RequestShapeTest,
    ::testing::Values(RequestCase{"OneString", "", 4 << 20, true}, RequestCase{"OneLongString", "", 15 << 20, true},
                      RequestCase{"Numbers", "0", 1 << 20, true}, RequestCase{"EmptyObjects", "{}", 1 << 20, true},
                      RequestCase{"DeepArrays", "[[[[[[0]]]]]]", 1 << 20, true},
                      RequestCase{"NumbersPastTheCeiling", "0", 8 << 20, false},
                      RequestCase{"EmptyObjectsPastTheCeiling", "{}", 12 << 20, false},
                      RequestCase{"DeepArraysPastTheCeiling", "[[[[[[0]]]]]]", 8 << 20, false}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// A line refused for its tree echoes its id when the id is short once
// read, however it was written: a short id written all in escapes comes
// back whole; one byte past the short length, the refusal has no id.
TEST_F(MemoryTest, ARefusalEchoesAShortIdByItsReadLength) {
  serve();
  auto escaped = [](const std::string& id) {
    std::string text = "\"";
    for (unsigned char c : id) {
      if (c < 0x80) {
        char escape[7];
        std::snprintf(escape, sizeof escape, "\\u%04x", c);
        text += escape;
      } else {
        text += static_cast<char>(c);
      }
    }
    return text + "\"";
  };
  std::string accents;
  for (int i = 0; i < 50; ++i) accents += "\\u00e9";
  struct Case {
    const char* name;
    std::string idText;  // as written in the request
    std::string echoed;
  } cases[] = {
      {"AccentsAsEscapes", "\"" + accents + "\"", [] {
         std::string id;
         for (int i = 0; i < 50; ++i) id += "\xC3\xA9";
         return id;
       }()},
      {"ShortIdAllEscapes", escaped(std::string(256, 'i')), std::string(256, 'i')},
      {"PastTheShortLength", escaped(std::string(257, 'i')), ""},
  };
  std::string pad = "[";
  while (pad.size() < (8u << 20)) pad += "0,";
  pad.back() = ']';
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection client(path());
    (void)client.send(R"({"args":{"pad":)" + pad + R"(},"cmd":"take","id":)" + c.idText + "}\n");
    EXPECT_EQ(decoded(client.readLine(60s)), ControlResponse::failure(c.echoed, std::string(kRequestTooLarge)));
  }
}

// Three clients of long lines that cost many times their length: each is
// refused, and what the server asks of its memory at once stays within the
// ceiling and one line read on past the budget.
TEST_F(MemoryTest, ClientsOfCostlyLinesStayWithinTheCeiling) {
  // A client the busy machine slows is not taken as one gone quiet, nor as
  // one holding its place with no request on its way.
  const ControlServer::Limits limits{.readingWindow = std::chrono::minutes(5), .requestLimit = std::chrono::minutes(5)};
  serve(limits);
  const std::string line = requestOf(RequestCase{"", "0", 12 << 20, false});
  state_->memory->resetPeak();
  std::vector<std::thread> clients;
  std::vector<std::string> answers(3);
  for (int i = 0; i < 3; ++i) {
    clients.emplace_back([&, i] {
      RawConnection client(path());
      // The refusal may come, and the server stop reading, before the whole
      // line is sent: the answer is read either way.
      (void)client.send(line);
      answers[i] = decoded(client.readLine(120s)).error.value_or("(no refusal)");
    });
  }
  for (auto& client : clients) client.join();
  for (const auto& answer : answers) EXPECT_EQ(answer, kRequestTooLarge);
  const std::size_t ceiling = std::max(limits.memoryBudget, limits.maxPendingBytes) + limits.maxRequestBytes + 1024 * 1024;
  EXPECT_LE(state_->memory->peak.load(), ceiling);
}

// --- answers whose lines cost more than their text ---

struct AnswerCase {
  const char* name;
  const char* kind;
  std::int64_t size;
  std::size_t idBytes;  // of control bytes, echoed escaped
  std::size_t leastLine;
  bool tooLarge;  // becomes the short failure
};

class AnswerShapeTest : public MemoryTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(AnswerShapeTest, ALineIsChargedAsItIsAskedFor) {
  const auto& param = GetParam();
  serve();
  const std::string id(param.idBytes, '\x01');
  const std::string line = requestLine(param.idBytes ? id : "a", "answer", {{"kind", param.kind}, {"size", param.size}});
  takeBaseline();
  RawConnection client(path());
  ASSERT_TRUE(client.send(line));
  ASSERT_TRUE(waitFor([&] { return afterReply(2).has_value(); }, 60s));
  // The client reads nothing yet: the line waits, charged.
  expectCharged(*afterReply(2), param.tooLarge ? 0 : param.leastLine);
  expectMadeInMemory(*entry(2));
  expectMadeInMemory(*afterReply(2));
  auto answer = decoded(client.readLine(60s));
  EXPECT_EQ(answer.id, param.idBytes ? id : "a");
  if (param.tooLarge) {
    EXPECT_EQ(answer.error, std::string(kAnswerTooLarge));
  } else {
    EXPECT_TRUE(answer.ok) << answer.error.value_or("");
  }
  client.shutdownWrite();
  EXPECT_TRUE(client.waitClosed());
  EXPECT_TRUE(waitFor([&] { return server_->counts().heldBytes == 0; }));
}

// The answer's copy of a long id goes back with its answer, the client still connected.
TEST_F(MemoryTest, ALongIdIsHeldNoLongerThanItsAnswer) {
  serve();
  takeBaseline();
  RawConnection client(path());
  const std::string id(1 << 20, 'i');
  ASSERT_TRUE(client.send(requestLine(id, "answer", {{"kind", "ok"}})));
  EXPECT_EQ(decoded(client.readLine(60s)).id, id);
  EXPECT_TRUE(waitFor([&] { return server_->counts().heldBytes < kSmall; })) << server_->counts().heldBytes;
}

INSTANTIATE_TEST_SUITE_P(
    Answers, AnswerShapeTest,
    ::testing::Values(AnswerCase{"PlainText", "text", 4 << 20, 0, 4 << 20, false},
                      AnswerCase{"ControlBytes", "controls", 1 << 20, 0, 6 << 20, false},
                      AnswerCase{"BadUtf8", "badUtf8", 2 << 20, 0, 6 << 20, false},
                      AnswerCase{"LongDoubles", "doubles", 200000, 0, 3 << 20, false},
                      AnswerCase{"LongId", "ok", 0, 1 << 20, 6 << 20, false},
                      AnswerCase{"ControlBytesPastTheOutputLimit", "controls", 12 << 20, 0, 0, true}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });


// --- the budget's refusals, cuts and waits ---

bool readBytes(RawConnection& client, std::size_t bytes) { return client.receive(bytes); }

// A text answer of size bytes, and the line it comes in.
std::string textRequest(const std::string& id, std::int64_t size, JSONValue::Object more = {}) {
  more.emplace("kind", "text");
  more.emplace("size", size);
  return requestLine(id, "answer", std::move(more));
}

// An answer that the budget can't take beside another client's waiting
// answers becomes the short failure, before anything of it is queued; the
// other client, reading nothing but within its reading window, keeps its
// answer. A budget that took every charge sent it whole.
TEST_F(MemoryTest, AnAnswerPastTheBudgetBecomesTheShortFailure) {
  serve({.maxPendingBytes = 8 << 20, .memoryBudget = 4 << 20, .readingWindow = std::chrono::hours(1)});
  RawConnection holder(path());
  ASSERT_TRUE(holder.send(textRequest("held", 3 << 20)));
  ASSERT_TRUE(waitFor([&] { return server_->counts().budgetBytes >= (3 << 20) - (256 << 10); }));
  RawConnection asker(path());
  ASSERT_TRUE(asker.send(textRequest("asked", 2 << 20)));
  EXPECT_EQ(decoded(asker.readLine(60s)), ControlResponse::failure("asked", std::string(kAnswerTooLarge)));
  ASSERT_TRUE(waitFor([&] { return afterReply(3).has_value(); }));
  expectMadeInMemory(*afterReply(3));
  auto held = decoded(holder.readLine(60s));
  EXPECT_EQ(held.id, "held");
  EXPECT_EQ(held.result, JSONValue(std::string(3 << 20, 'a')));
}

// A request whose tree the budget can't take beside another client's
// waiting answers is refused with the failure answer; its line was read.
TEST_F(MemoryTest, ARequestPastTheBudgetIsRefused) {
  serve({.maxPendingBytes = 8 << 20, .memoryBudget = 4 << 20, .readingWindow = std::chrono::hours(1)});
  RawConnection holder(path());
  ASSERT_TRUE(holder.send(textRequest("held", 3 << 20)));
  ASSERT_TRUE(waitFor([&] { return server_->counts().budgetBytes >= (3 << 20) - (256 << 10); }));
  RawConnection asker(path());
  ASSERT_TRUE(asker.send(requestLine("asked", "take", {{"pad", std::string(2 << 20, 'p')}})));
  EXPECT_EQ(decoded(asker.readLine(60s)), ControlResponse::failure("asked", std::string(kRequestTooLarge)));
  EXPECT_EQ(decoded(holder.readLine(60s)).id, "held");
  // With the budget free again, the same request is handled.
  ASSERT_TRUE(asker.send(requestLine("again", "take", {{"pad", std::string(2 << 20, 'p')}})));
  EXPECT_EQ(decoded(asker.readLine(60s)).id, "again");
}

// A request whose answer's room (what answerBytes declares, the failure
// that may stand in, and the reply's copy of its id) the budget can't take
// while another client holds some of it waits, and goes on once it is
// alone, though it holds some of the budget itself: its answer comes whole,
// with its id. A reply's copy of a long id once came out of the
// reservation's room, and was refused past it.
struct WaitingRequestCase {
  const char* name;
  std::string holder;         // the request of the client that holds part of the budget
  std::size_t holding;        // the budget it holds, at least
  std::string askerId;
  std::int64_t answerBytes;
  JSONValue::Object more;     // the asker's other arguments
};

class WaitingRequestTest : public MemoryTest, public ::testing::WithParamInterface<WaitingRequestCase> {};

TEST_P(WaitingRequestTest, GoesOnOnceAlone) {
  const auto& param = GetParam();
  serve({.maxPendingBytes = 4 << 20, .memoryBudget = 1 << 20, .readingWindow = std::chrono::hours(1)});
  RawConnection holder(path());
  ASSERT_TRUE(holder.send(param.holder));
  ASSERT_TRUE(waitFor([&] { return server_->counts().budgetBytes >= param.holding; }));
  RawConnection asker(path());
  ASSERT_TRUE(asker.send(textRequest(param.askerId, param.answerBytes, param.more)));
  ASSERT_TRUE(waitFor([&] { return server_->counts().waitingRequests == 1; }));
  EXPECT_EQ(state_->handled.load(), 2);  // the warm-up and the holder's
  release();
  EXPECT_EQ(decoded(holder.readLine(60s)).id, "held");
  auto asked = decoded(asker.readLine(60s));
  EXPECT_EQ(asked.id, param.askerId);
  EXPECT_EQ(asked.result, JSONValue(std::string(static_cast<std::size_t>(param.answerBytes), 'a'))) << asked.error.value_or("");
}

INSTANTIATE_TEST_SUITE_P(
    Budget, WaitingRequestTest,
    ::testing::Values(WaitingRequestCase{"AnAnswerDeclaredPastTheBudget", textRequest("held", 600 << 10), (600 << 10) - (256 << 10),
                                         "asked", 2 << 20, {{"declare", 2500 << 10}, {"pad", std::string(100 << 10, 'p')}}},
                      // The holder's reservation: what it declares and a little more. The
                      // asker's is about twice its id (the answer's echo, the reply's copy):
                      // were it one id, it would fit, and the answer would not.
                      WaitingRequestCase{"ALongId", requestLine("held", "hold", {{"declare", 512 << 10}}), 480 << 10,
                                         std::string(200 << 10, 'i'), 10, {}}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// A client that reads its long answer slowly is reading: a client asking
// for room is refused rather than it cut, though its answer has waited
// longer than the reading window. It gets every byte.
TEST_F(MemoryTest, AReaderReadingNowIsNeverCut) {
  const ControlServer::Limits limits{.maxPendingBytes = 8 << 20, .memoryBudget = 1 << 20, .readingWindow = 200ms};
  serve(limits);
  RawConnection reader(path());
  ASSERT_TRUE(reader.send(textRequest("read", 3 << 20)));
  ASSERT_TRUE(readBytes(reader, 64 << 10));  // its answer waits: the server could not send it all
  // Past the reading window since its answer began to wait, the reader takes
  // more. Time must pass the window here; a longer wait only shows a server
  // that judges by the wait's start sooner.
  std::this_thread::sleep_for(limits.readingWindow + 100ms);
  ASSERT_TRUE(readBytes(reader, 512 << 10));
  RawConnection asker(path());
  ASSERT_TRUE(asker.send(textRequest("asked", 600 << 10)));
  EXPECT_EQ(decoded(asker.readLine(60s)), ControlResponse::failure("asked", std::string(kAnswerTooLarge)));
  auto read = decoded(reader.readLine(60s));
  EXPECT_EQ(read.id, "read");
  EXPECT_EQ(read.result, JSONValue(std::string(3 << 20, 'a')));
}

// The connection just answered is never cut for the room another answer
// needs: its reading window starts when its answer begins to wait, not when
// it came or when an earlier answer waited.
TEST_F(MemoryTest, TheConnectionJustAnsweredIsNeverCut) {
  const ControlServer::Limits limits{.maxPendingBytes = 8 << 20, .memoryBudget = 1 << 20, .readingWindow = 2s};
  serve(limits);
  RawConnection answered(path());
  ASSERT_TRUE(answered.send(textRequest("first", 600 << 10)));
  EXPECT_EQ(decoded(answered.readLine(60s)).id, "first");
  // The first answer's wait lies further back than the window (time must
  // pass it; a longer wait only shows a clock started then sooner).
  std::this_thread::sleep_for(limits.readingWindow + 200ms);
  ASSERT_TRUE(answered.send(textRequest("second", 3 << 20)));
  ASSERT_TRUE(readBytes(answered, 1));
  RawConnection asker(path());
  ASSERT_TRUE(asker.send(textRequest("asked", 600 << 10)));
  EXPECT_EQ(decoded(asker.readLine(60s)), ControlResponse::failure("asked", std::string(kAnswerTooLarge)));
  auto second = decoded(answered.readLine(60s));
  EXPECT_EQ(second.id, "second");
  EXPECT_EQ(second.result, JSONValue(std::string(3 << 20, 'a')));
}

// A client that reads nothing past its reading window is cut to make room:
// the asking client gets its answer.
TEST_F(MemoryTest, AClientReadingNothingIsCutForRoom) {
  const ControlServer::Limits limits{.maxPendingBytes = 8 << 20, .memoryBudget = 1 << 20, .readingWindow = 100ms};
  serve(limits);
  RawConnection idle(path());
  ASSERT_TRUE(idle.send(textRequest("idle", 3 << 20)));
  ASSERT_TRUE(readBytes(idle, 1));
  RawConnection asker(path());
  // The first asks may come within the idle client's window; one after it gets room.
  ControlResponse answer;
  ASSERT_TRUE(waitFor([&] {
    if (!asker.send(textRequest("asked", 600 << 10))) return false;
    answer = decoded(asker.readLine(60s));
    return answer.ok;
  }, 60s)) << answer.error.value_or("");
  EXPECT_EQ(answer.result, JSONValue(std::string(600 << 10, 'a')));
  EXPECT_TRUE(idle.waitClosed());
}


// Whether a client took bytes between two looks, by its own socket: what it
// left unread and what it was sent, never the server's clock. A server too
// starved to send still sees a client that emptied its socket as reading.
struct LookCase {
  const char* name;
  ReadingLook before;
  ReadingLook now;
  bool took;
};

class ReadingLookTest : public ::testing::TestWithParam<LookCase> {};

TEST_P(ReadingLookTest, JudgesByTheClientsOwnProgress) {
  EXPECT_EQ(tookBytes(GetParam().before, GetParam().now), GetParam().took);
}

INSTANTIATE_TEST_SUITE_P(
    Looks, ReadingLookTest,
    ::testing::Values(LookCase{"NothingTaken", {200000, 1000000}, {200000, 1000000}, false},
                      LookCase{"FewerUnread", {200000, 1000000}, {100000, 1000000}, true},
                      LookCase{"MoreSentSoRoomWasMade", {200000, 1000000}, {200000, 1100000}, true},
                      LookCase{"AllTakenWhileTheServerSentNothing", {200000, 1000000}, {0, 1000000}, true},
                      LookCase{"MoreUnreadNothingSent", {100000, 1000000}, {200000, 1000000}, false}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

}  // namespace
}  // namespace control_server_memory_test
}  // namespace vesk
