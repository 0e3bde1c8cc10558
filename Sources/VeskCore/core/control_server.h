// ControlServer: the app's end of the control socket. Each connection's
// answers leave in the order of its requests; connections are served at the
// same time, on a small pool of the server's threads. start() and stop() are
// called by the owner from one thread other than the server's own; the handler
// is called on the server's threads and answers through its reply, once, from
// any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "VeskCore/core/control_message.h"
#include "VeskCore/core/control_socket.h"
#include "VeskCore/core/system_error.h"

namespace vesk {

// Why start() failed: the socket (ControlSocketError), or the socket's folder
// could not be made (SystemError naming the folder).
struct ControlServerError {
  std::variant<ControlSocketError, SystemError> error;

  std::string description() const;
  const ControlSocketError* socketError() const { return std::get_if<ControlSocketError>(&error); }
};

// Bounds of a ControlServer and of each of its connections; together they
// put a ceiling on the memory that clients can make the server hold.
struct ControlServerLimits {
  // Longest unterminated request text kept while waiting for its newline.
  std::size_t maxRequestBytes = 16 * 1024 * 1024;
  // Most answer bytes allowed to wait unsent. A connection's next request is
  // handled only once most of the answers before it are sent, so this is
  // reached by an answer that is itself large, not by a client that reads.
  std::size_t maxPendingBytes = 64 * 1024 * 1024;
  // Longest time without sending progress while answers wait.
  std::chrono::steady_clock::duration stallLimit = std::chrono::seconds(30);
  // Request bytes read but not yet handled above which a connection is not
  // read until its handler catches up.
  std::size_t maxWaitingBytes = 16 * 1024 * 1024;
  // Connections served at once; a client beyond them is closed unanswered.
  std::size_t maxConnections = 32;
  // How long accepting rests when the process is out of descriptors.
  std::chrono::steady_clock::duration acceptPause = std::chrono::milliseconds(100);
  // Most threads that serve at once. One serves every connection; the others
  // join it only while handlers hold every serving thread (a handler that
  // blocks holds its thread and its own connection, not the others).
  int threads = 4;
};

class ControlServer {
 public:
  using Limits = ControlServerLimits;

  // Gives the answer to one request. Copies may be kept and called later from
  // any thread; the first call counts. When every copy is gone uncalled, the
  // request is answered with a failure so that the client is not left waiting.
  using Reply = std::function<void(ControlResponse)>;
  // Turns one request into its answer, given through reply (with the request's
  // id), now or later. It runs on one of the server's threads, one request of
  // a connection at a time and requests of different connections at the same
  // time, so it must be safe to call concurrently and must not throw. It should
  // not block: one that does holds its own connection and one of the threads;
  // long work goes elsewhere and answers through reply when done.
  using Handler = std::function<void(ControlRequest request, Reply reply)>;

  // Does not touch the file system. stopLimit bounds how long stop() waits for
  // the server's threads.
  ControlServer(std::string path, Handler handler, Limits limits = {},
                std::chrono::steady_clock::duration stopLimit = std::chrono::seconds(2));
  // Stops first; then waits for handlers that are still running on the server's threads.
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Listens at path, making its missing folders (mode 0700) and removing a
  // stale socket left there. Fails when another server listens there
  // ("bind (another Vesk is running)"), when something that is not a socket
  // is in the way, or when a call fails.
  tl::expected<void, ControlServerError> start();

  // Stops listening and closes every connection (answers still unsent are
  // dropped), then removes the socket file when it is the one this server
  // bound. Never fails; returns within the stop limit.
  void stop();

  const std::string& path() const { return path_; }

 private:
  struct Core;
  struct Connection;
  struct Ticket;

  std::string path_;
  std::chrono::steady_clock::duration stopLimit_;
  std::shared_ptr<Core> core_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;  // start and stop
  struct Bound {
    dev_t device;
    ino_t inode;
  };
  std::optional<Bound> bound_;  // the socket file this server made

  // Removes the file at path when it is still the socket this server bound.
  void unlinkOwnSocket();
};

}  // namespace vesk
