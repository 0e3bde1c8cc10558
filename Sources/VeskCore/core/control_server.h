// ControlServer: the app's end of the control socket. Each connection's
// answers leave in the order of its requests; connections are served at the
// same time. start() and stop() are called by the owner from one thread other
// than the server's own; the handler is called on the server's thread and
// answers through its reply, once, from any thread.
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

// Bounds of one connection of a ControlServer.
struct ControlServerLimits {
  // Longest unterminated request text kept while waiting for its newline.
  std::size_t maxRequestBytes = 16 * 1024 * 1024;
  // Most answer bytes allowed to wait unsent.
  std::size_t maxPendingBytes = 64 * 1024 * 1024;
  // Longest time without sending progress while answers wait.
  std::chrono::steady_clock::duration stallLimit = std::chrono::seconds(30);
};

class ControlServer {
 public:
  using Limits = ControlServerLimits;

  // Gives the answer to one request. Copies may be kept and called later from
  // any thread; the first call counts. When every copy is gone uncalled, the
  // request is answered with a failure so that the client is not left waiting.
  using Reply = std::function<void(ControlResponse)>;
  // Turns one request into its answer, given through reply (with the request's
  // id), now or later. It runs on the thread that serves every connection, one
  // request of a connection at a time, so it must neither block nor throw:
  // long work goes elsewhere and answers through reply when done.
  using Handler = std::function<void(ControlRequest request, Reply reply)>;

  // Does not touch the file system. stopLimit bounds how long stop() waits for
  // the server's thread.
  ControlServer(std::string path, Handler handler, Limits limits = {},
                std::chrono::steady_clock::duration stopLimit = std::chrono::seconds(2));
  // Stops first; then waits for a handler that is still running on the server's thread.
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
  std::thread thread_;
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
