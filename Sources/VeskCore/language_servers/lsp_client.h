// LSPClient runs one language server as a child process (in a process group
// of its own) and speaks JSON-RPC with it over its standard input and output:
// requests with time-outs and cancellation, notifications, answers to the few
// requests servers send their client, and an orderly stop. A server on an SSH
// server whose files the app sees in a mirror folder gets its paths mapped
// both ways. Any thread may call the public functions; they return at once,
// but for start(), stopNow() and the destructor. A message is written to the
// server's input by the thread that sends it, never waiting: what a full pipe
// does not take is written later by the client's own thread. That thread,
// one per client, reads the server's output, runs the time-outs and calls
// every answer and callback, one at a time; a caller waiting for its answer
// reads in its place meanwhile.
//
// What a callback (an answer, onNotification, onExit, onFailure) may do: call
// any function of any client, destroy any client (its own included), and
// block; a callback that blocks holds up only its own client (its other
// callbacks and its time-outs wait), never another one. A client destroyed
// from a callback of any client is let go without waiting: a callback of it
// that is running on its own thread at that moment may still finish, and its
// pending requests are answered absent afterwards on that thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/dispatch.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/prefer.hpp>
#include <tl/expected.hpp>

#include "VeskCore/core/json_value.h"
#include "VeskCore/core/remote_path_map.h"
#include "VeskCore/core/system_error.h"
#include "VeskCore/language_servers/lsp_framer.h"

namespace vesk {

// How to start a server.
struct LSPClientLaunch {
  std::string executable;               // a file path, never searched for
  std::vector<std::string> arguments;   // without the program
  std::string directory;                // its working folder and the one workspace folder
  std::optional<std::string> path = std::nullopt;  // replaces PATH in its environment, even when empty
  // Set when the server runs on an SSH server and the app sees its files in
  // the mirror folder map.localRoot.
  std::optional<RemotePathMap> remoteMap = std::nullopt;
  // Receives the server's standard error (capped); absent: discarded.
  std::optional<std::filesystem::path> log = std::nullopt;
};

// Time limits (seconds) and bounds of a client; tests pass short ones.
struct LSPClientLimits {
  LSPFramerLimits framing;                            // header and body sizes the server may send
  std::size_t maxUnsentBytes = 256 * 1024 * 1024;     // bytes waiting for a server that does not read
  double shutdownTimeout = 2.0;                       // stop(): how long "shutdown" may take
  double exitGrace = 1.0;                             // stop(): from "exit" to SIGTERM
  double killAfter = 2.0;                             // from SIGTERM to SIGKILL
  double drainAfterExit = 1.0;                        // output still read after the process ended
  std::size_t logLimit = 1'000'000;                   // bytes kept of the standard-error log
};

// Why a client gave up on its server (it is stopped then); description() is
// the sentence shown.
struct LSPClientError {
  enum class Kind { framing, unreadInput };
  Kind kind = Kind::framing;
  std::optional<LSPFramingError> framing;
  std::size_t unsentBytes = 0;

  std::string description() const;
};

class LSPClient {
 public:
  using Launch = LSPClientLaunch;
  using Limits = LSPClientLimits;
  // Called once with the result, or absent for an error answer, a time-out or
  // the server's end.
  using Answer = std::function<void(std::optional<JSONValue>)>;
  using NotificationHandler = std::function<void(const std::string& method, const std::optional<JSONValue>& params)>;

  // Made empty by the caller and handed to request(), so that the request can
  // be cancelled later. Any thread.
  struct RequestToken {
    // The request's id once it was sent.
    std::optional<std::int64_t> id() const {
      std::int64_t value = sent.load();
      return value > 0 ? std::optional<std::int64_t>(value) : std::nullopt;
    }
    std::atomic<std::int64_t> sent{0};
  };

  explicit LSPClient(Launch launch, Limits limits = {});
  // Signals nothing (call stop() or stopNow() first): closes the client's
  // ends of the pipes, answers the pending requests absent and drops the
  // callbacks; no callback of this client starts after it began. Called on a
  // thread that is no client's, it waits for a callback of this client that
  // is running to finish, so that none runs once it returns: never destroy a
  // client there while holding a lock its callbacks take. Called in a
  // callback it never waits (see above).
  ~LSPClient();
  LSPClient(const LSPClient&) = delete;
  LSPClient& operator=(const LSPClient&) = delete;

  // Starts the server, once, on the caller's thread. Fails with the failed
  // call ("posix_spawn" for a missing program); the client stays unstarted.
  tl::expected<void, SystemError> start();

  // Sends a notification; dropped before start and after the server ended.
  void notify(std::string method, JSONValue params);

  // Sends a request; the answer comes once, on the client's thread, with the
  // result, or absent: for an error answer, when `timeout` seconds pass
  // first, or when the server ends. A request after the server ended is
  // answered at once.
  void request(std::string method, JSONValue params, double timeout, std::shared_ptr<RequestToken> token,
               Answer answer);

  // The same, waited for on the caller's thread, which reads the server's
  // output itself while no other thread does: the answer, or absent as
  // above. Every other message it reads still goes to the client's thread,
  // in order, and the call returns only once those that came before the
  // answer were handled there. In a callback of this client, which would
  // wait for itself, it is answered absent at once.
  std::optional<JSONValue> request(std::string method, JSONValue params, double timeout,
                                   std::shared_ptr<RequestToken> token = nullptr);

  // The same as an asynchronous operation of Asio: a callback, asio::use_future
  // or asio::use_awaitable in a coroutine.
  template <typename CompletionToken>
  auto asyncRequest(std::string method, JSONValue params, double timeout, std::shared_ptr<RequestToken> token,
                    CompletionToken&& completion);

  // Asks the server to cancel the token's request when it is still pending.
  void cancel(const std::shared_ptr<RequestToken>& token);

  // "shutdown" (answered or not within the limit), "exit", then SIGTERM and
  // SIGKILL to a server that is still running.
  void stop();

  // SIGTERM to every running server, a wait of at most `wait` seconds for
  // them to end, then SIGKILL to those left; blocks the caller. For the app's exit.
  static void stopNow(const std::vector<const LSPClient*>& clients, double wait = 0.2);

  // The server's process id; absent before a successful start.
  std::optional<pid_t> processIdentifier() const;

  // Each is read and called on the client's thread.
  void setOnNotification(NotificationHandler handler);
  void setOnExit(std::function<void()> handler);
  // Called once when the client gives up on a server that broke a limit.
  void setOnFailure(std::function<void(const LSPClientError&)> handler);

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

template <typename CompletionToken>
auto LSPClient::asyncRequest(std::string method, JSONValue params, double timeout,
                             std::shared_ptr<RequestToken> token, CompletionToken&& completion) {
  return asio::async_initiate<CompletionToken, void(std::optional<JSONValue>)>(
      [this](auto handler, std::string m, JSONValue p, double t, std::shared_ptr<RequestToken> k) {
        // Held until the answer, so that an awaiting io_context keeps running.
        auto work = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        auto held = std::make_shared<decltype(handler)>(std::move(handler));
        request(std::move(m), std::move(p), t, std::move(k), [held, work](std::optional<JSONValue> answer) {
          asio::dispatch(work, [held, answer = std::move(answer)]() mutable { std::move (*held)(std::move(answer)); });
        });
      },
      completion, std::move(method), std::move(params), timeout, std::move(token));
}

}  // namespace vesk
