// ControlServer: the app's end of the control socket. One of the server's
// threads waits on the sockets at a time; the one woken for a request runs
// its handler right there, and when a handler holds its thread for more than
// a tick (2 ms), another thread is called to the sockets, so no handler ever
// holds up accepting, reading or another connection for longer. Requests of
// one connection are handled one at a time and answered in their order;
// those of different connections at the same time. start() and stop() are
// called by the owner from one thread; the handler answers through its
// reply, once, from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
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
  // Request bytes read but not yet handled above which one connection is not
  // read until its handler catches up.
  std::size_t maxWaitingBytes = 1024 * 1024;
  // Request bytes that all connections together may make the server hold,
  // handled or not yet complete, counted by the memory their buffers take. Once reached, reading pauses from the
  // connections that hold most; a connection holding less than
  // smallAllowance is still read, and so is the one whose unfinished line is
  // longest, until that line ends or passes maxRequestBytes, so that a
  // budget full of half-sent lines cannot hold everyone up.
  std::size_t memoryBudget = 32 * 1024 * 1024;
  std::size_t smallAllowance = 64 * 1024;
  // Clients served at once. One past them is answered that the app is busy
  // and closed once its request has arrived; one past twice as many is closed.
  std::size_t maxConnections = 512;
  // How long accepting rests when the process is out of descriptors.
  std::chrono::steady_clock::duration acceptPause = std::chrono::milliseconds(100);
  // The server's threads: made as they are needed, so that one waits on the
  // sockets while the others handle requests, up to maxThreads. Past
  // keptThreads (0: as many as the machine has cores), a thread leaves after
  // idleLimit without work.
  int keptThreads = 0;
  int maxThreads = 256;
  std::chrono::steady_clock::duration idleLimit = std::chrono::seconds(10);
};

class ControlServer {
 public:
  using Limits = ControlServerLimits;

  // Gives the answer to one request. Copies may be kept and called later from
  // any thread; the first call counts. When every copy is gone uncalled, the
  // request is answered with a failure so that the client is not left waiting.
  using Reply = std::function<void(ControlResponse)>;
  // Turns one request into its answer, given through reply (with the request's
  // id), now or later. It runs on one of the server's threads, one request
  // of a connection at a time and requests of different connections at the
  // same time, so it must be safe to call concurrently and must not throw.
  // One that blocks holds its own connection and its thread; the rest go on.
  using Handler = std::function<void(ControlRequest request, Reply reply)>;

  // Does not touch the file system.
  ControlServer(std::string path, Handler handler, Limits limits = {});
  // Stops, and waits for no handler: one still running keeps what it needs
  // and lets go of it when it returns.
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Listens at path, making its missing folders (mode 0700) and removing a
  // stale socket left there. Fails when another server listens there
  // ("bind (another Vesk is running)"), when something that is not a socket
  // is in the way, or when a call fails.
  tl::expected<void, ControlServerError> start();

  // Closes the listener and every connection at once (answers still unsent,
  // and requests not yet handled, are dropped; handlers still running are not
  // waited for and their answers go nowhere), then removes the socket file
  // when it is the one this server bound. Never fails, never waits for a
  // handler.
  void stop();

  const std::string& path() const { return path_; }

 private:
  struct Core;

  std::string path_;
  Handler handler_;
  Limits limits_;
  std::shared_ptr<Core> core_;  // while listening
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
