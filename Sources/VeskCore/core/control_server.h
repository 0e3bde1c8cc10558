// ControlServer: the app's end of the control socket. start() and stop() are
// called by the owner from one thread; the handler answers through its
// reply, once, from any thread.
//
// The model, which every part keeps: every accepted connection is served or
// refused within a bounded time, whatever the other clients do.
// - Places. At most maxConnections connections hold a place; one past them
//   is answered that the app is busy and closed, one past twice as many is
//   closed at once. A place is held from accept until the socket is closed
//   and no handler of it runs. A client that has gone has its requests not
//   yet handled dropped. A place that waits for a request line (an empty
//   line is none) for longer than requestLimit (from accept or its last
//   answer sent, less the time bytes its client sent waited for the server)
//   is given up, and so is one whose client takes none of its answers for
//   stallLimit. A client given up on is told why in a failure line, when
//   every answer before it has left whole, before it is closed.
// - Threads. Each place runs at most one handler at a time, so at most
//   maxConnections handlers can hold a thread; the server may always make
//   one thread more than that (maxThreads is raised to it), so a thread is
//   left to wait on the sockets. start() makes two threads, one that may run
//   a handler besides the one left on the sockets, or fails: a server whose
//   second thread can't be made would handle nothing. Up to keptThreads
//   threads (at least two) wait on the sockets at once, each taking the next
//   event that comes; a thread runs a request's handler where it read it, and
//   first calls another thread to the sockets when none is left waiting
//   there. When no thread can be called (none may be made: a limit on the
//   process's threads), it runs the handler all the same and is back on the
//   sockets once it returns: a request never waits for a thread, so one
//   handler that blocks holds only its own connection and thread while
//   another is left, and the server stops only when every thread it could
//   make is held by a handler.
//   What a connection's socket reports while a thread serves it, or while
//   its handler runs, is left to that thread, which looks before it stops
//   and when the handler returns, so that a quick handler's thread goes on
//   alone; it is taken in by another thread after a millisecond when a run
//   of the handler still goes on. A socket that has reported is not
//   watched again until the thread that took the report is done with it:
//   having answered a request, that thread waits on the socket itself for
//   the client's next request, one tick of the kernel's clock at most (the
//   socket's receive timeout), without the connection's lock: for up to
//   50 us it gives way to whoever waits for its CPU and tries a receive
//   that doesn't wait, so that a client that sends on at once (it runs on
//   that CPU, and tries for its answer alike) costs no sleep, and then in a
//   blocking read, so that a client that waits for each answer wakes that
//   thread where it ran, as a plain blocking server is woken, and no other;
//   then it watches the socket again. It waits only while another thread
//   waits on the sockets for everyone else; should that one leave for a
//   handler with no thread left to call, the others wait a tick at most.
//   A handler's run has it watched again by that look a millisecond in,
//   so that a client's bytes and its leaving are seen while it blocks.
//   An answer leaves as it is
//   given, from the thread that gives it, whatever the handler does next
//   (once the client reads, when its socket is full), and answers given
//   before a handler starts have left before it starts; but for one the
//   handler's own thread gives while more requests read with it wait for
//   that thread: kept to leave with the next answers (so a client that
//   sends many at once is not woken once per answer), it leaves within a
//   millisecond, by a look from a thread on the sockets, should the thread
//   not come back to send it. None is kept while no thread waits on the
//   sockets to look, and a thread that leaves the sockets for a handler
//   with nobody left there sends every answer kept first.
// - Memory. Every byte held for a client is asked of its connection's memory
//   resource, which charges it to the budget when it is asked for, before
//   it exists, and refuses (std::bad_alloc) what the budget can't take: the
//   request bytes read (read only while there is room, so never refused;
//   once the budget is spent, a connection past its allowance whose client
//   has sent bytes, or its end, not yet read waits for room, and of those
//   the one with the longest unfinished line and no whole line waiting is
//   read on until that line ends or passes maxRequestBytes, the next chosen
//   as soon as it ends or goes with its connection, or, while others wait,
//   as soon as its client has sent nothing for readingWindow, or less than
//   a read block in a readingWindow (none of it waiting unread), or has
//   held the role for eight readingWindows (it is cut, and told why); a
//   client that has sent nothing more waits for itself, not for room, and
//   is never the one read on),
//   the request's tree (its whole size measured first; a request whose tree
//   can't be charged now waits for room, its line kept and read again as
//   room comes back and at each retry, when it would fit once the other
//   connections' request lines are gone (ended and read, or refused) and no
//   other line or request waits for room; else, or once a request read
//   comes to wait for its answer's room, it is answered that it is larger
//   than the memory left, with its id when the line's id, found in its text
//   without a tree, can be charged; a compact request with no arguments,
//   whose id and command fit in the request itself, takes no tree and no
//   memory),
//   the answer's reservation before its handler is called (what answerBytes
//   declares for the request, else answerReserve, with room for the failure
//   that may stand in for the answer and for the reply's copy of the id; the
//   handler waits until it is charged), the answer's line (its exact size measured first, drawn
//   from the reservation and then the budget; an answer that doesn't fit,
//   or would leave more than maxPendingBytes unsent, becomes the short
//   failure before anything is queued), and the lines waiting to be sent.
//   Each place holds its first smallAllowance bytes as its own; beyond it, a
//   charge comes from the shared memoryBudget, and one connection may go
//   past the budget, up to the larger of the budget and maxPendingBytes, only
//   while no other holds any of it. So what the server holds for clients
//   stays within max(memoryBudget, maxPendingBytes) + maxConnections x
//   smallAllowance, besides the one line read on past the spent budget (up
//   to maxRequestBytes; for a moment as its buffer grows by an eighth, the
//   old buffer and the new) and one read block of 256 KiB for each thread
//   reading at once. A charge that does not fit first cuts connections
//   whose clients have gone quiet (below); a handler whose reservation
//   still doesn't fit waits for room before it starts, and is tried again as
//   room comes back. Buffers are given back as they empty (a connection
//   reading on keeps its last batch's buffer, still charged, for the next
//   batch until it is idle, while the budget is not short), and the
//   allocator's free pages once the load is gone.
// - Quiet clients. Whether a client reads its answers is judged by its own
//   progress, never by when the server last sent: the bytes it took off the
//   socket between two looks of the server; and whether it sends its
//   unfinished line, alike, by the bytes of it read, none waiting unread. A
//   connection that holds budget, with answers waiting that its client took
//   nothing of, or a line unfinished that its client sent nothing more of,
//   for readingWindow, is quiet and may be cut for the budget, the one seen
//   least recently first; for stallLimit, one not reading is cut anyway. A
//   wait starts its own clock at the first look, so the connection just
//   answered is never cut before its client had readingWindow to read; one
//   whose bytes wait unread for room is sending.
// - The app's code. Every call into it (the handler, answerBytes,
//   startThread) goes through one gate, and what it throws is caught there:
//   the request is answered with a failure (a thread not made is none).
// - Stopping. stop() closes every connection at once and no call into the
//   app's code is made once it has begun: the check and the call are one
//   gate, left by the first step of the call itself, and stop() returns
//   only once every thread inside the gate has made its call. Requests not
//   yet handled are dropped; handlers already running are not waited for.
//
// The parts: control_server.cc (the owner, starting and stopping, the
// handler's gate), control_server_threads.cc (the threads that wait and run
// handlers, accepting, timers), control_server_places.cc (places, the
// memory budget and who is reading), control_memory.cc (a connection's
// memory resource, and the request as the handler gets it),
// control_connection.cc (one connection: reading, handling in order,
// sending).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <tl/expected.hpp>

#include "VeskCore/core/control_message.h"
#include "VeskCore/core/control_socket.h"
#include "VeskCore/core/json_tree.h"
#include "VeskCore/core/system_error.h"

namespace vesk {

// Why start() failed: the socket (ControlSocketError), or the socket's folder
// could not be made (SystemError naming the folder).
struct ControlServerError {
  std::variant<ControlSocketError, SystemError> error;

  std::string description() const;
  const ControlSocketError* socketError() const { return std::get_if<ControlSocketError>(&error); }
};

// One request as the handler gets it: its id, command and arguments read
// into its connection's memory, charged to the budget for as long as the
// request is kept. Move-only; any thread, one at a time.
class ControlServerRequest {
 public:
  // The sender's id; empty when the line had none or null.
  std::string_view id() const { return id_; }
  std::string_view cmd() const { return cmd_; }
  // The named arguments: an object, empty when the line had none or null.
  JSONNode args() const { return args_; }
  // The argument under key; nothing when there is none.
  std::optional<JSONNode> arg(std::string_view key) const { return args_[key]; }
  // The same request as a plain value, in the ordinary heap.
  ControlRequest value() const;

  ControlServerRequest(ControlServerRequest&& other) noexcept;
  ControlServerRequest& operator=(ControlServerRequest&& other) noexcept;
  ControlServerRequest(const ControlServerRequest&) = delete;
  ControlServerRequest& operator=(const ControlServerRequest&) = delete;
  ~ControlServerRequest() = default;

  // The request a line's tree holds, checked as ControlCoding::decodeRequest
  // checks a line (the same refusals, in its words), put in `into`; `memory`
  // is kept while the request lives, for the tree's memory to outlive it.
  static tl::expected<void, JSONError> fromTree(JSONTree&& tree, std::shared_ptr<void>&& memory,
                                                std::optional<ControlServerRequest>& into);
  // A line of the plain form (ControlCoding::plainRequest) whose id and
  // command fit in kPlainText, read with no tree into `into`. False, `into`
  // untouched, for any other line: the tree reader reads it.
  static bool readPlain(std::string_view line, std::optional<ControlServerRequest>& into);
  // A line read into memory (measured, built, checked).
  static tl::expected<ControlServerRequest, JSONError> read(std::string_view line, std::pmr::memory_resource* memory);

 private:
  static tl::expected<void, JSONError> check(ControlServerRequest& request);
  // Only the class itself makes one.
  struct Made {
    explicit Made() = default;
  };

 public:
  ControlServerRequest(Made, std::shared_ptr<void>&& memory, JSONTree&& tree)
      : memory_(std::move(memory)), tree_(std::move(tree)) {}
  explicit ControlServerRequest(Made) {}

  // Room of a plain request for its id and command together.
  static constexpr std::size_t kPlainText = 64;

 private:
  // The id and command of a plain request moved with it.
  void takePlainText(const ControlServerRequest& other);

  std::shared_ptr<void> memory_;  // before the tree: let go of after it
  JSONTree tree_;
  std::string_view id_;
  std::string_view cmd_;
  JSONNode args_;
  bool plain_ = false;  // id_ and cmd_ are in text_
  char text_[kPlainText];
};

// Gives the answer to one request. Copies may be kept and called later from
// any thread; the first call counts. When every copy is gone uncalled, the
// request is answered with a failure so that the client is not left waiting.
// Copying and calling are safe from any thread.
class ControlServerReply {
 public:
  void operator()(ControlResponse response) const;

  ControlServerReply(const ControlServerReply& other) noexcept;
  ControlServerReply(ControlServerReply&& other) noexcept : ticket_(std::exchange(other.ticket_, nullptr)) {}
  ControlServerReply& operator=(ControlServerReply other) noexcept {
    std::swap(ticket_, other.ticket_);
    return *this;
  }
  ~ControlServerReply();

  // The server's own: one request's answer, waiting, counted by its copies.
  struct Ticket;
  explicit ControlServerReply(Ticket* ticket) noexcept : ticket_(ticket) {}

 private:
  Ticket* ticket_;  // none once moved from
};

// Bounds of a ControlServer and of each of its connections; together they
// put a ceiling on the memory that clients can make the server hold. Last,
// the services that make its threads and give its memory.
struct ControlServerLimits {
  // Longest unterminated request text kept while waiting for its newline.
  std::size_t maxRequestBytes = 16 * 1024 * 1024;
  // Most answer bytes allowed to wait unsent. A connection's next request is
  // handled only once most of the answers before it are sent, so this is
  // reached by an answer that is itself large, not by a client that reads.
  std::size_t maxPendingBytes = 64 * 1024 * 1024;
  // Longest time a client takes none of its answers while they wait.
  std::chrono::steady_clock::duration stallLimit = std::chrono::seconds(30);
  // Request bytes read but not yet handled above which one connection is not
  // read until its handler catches up.
  std::size_t maxWaitingBytes = 1024 * 1024;
  // Bytes beyond each place's smallAllowance that all connections together
  // may make the server hold: request bytes handled or not yet complete,
  // requests read, answers being made (their reservations) and answers
  // waiting to be sent, every byte asked of the memory. Once spent, reading pauses
  // from the connections past their allowance, except the one whose
  // unfinished line is longest of those whose clients are sending, read
  // until that line ends or passes maxRequestBytes, so that a budget full of
  // half-sent lines cannot hold everyone up (a client that sends nothing
  // more of it for readingWindow, or less than a read block in one, while
  // others wait loses that, and is cut; so does one still not done after
  // eight windows); no request of a connection with answers waiting starts; a handler
  // starts only once its reservation is charged.
  std::size_t memoryBudget = 32 * 1024 * 1024;
  // What each place holds as its own, whatever the budget: a client asking
  // little is always read and answered.
  std::size_t smallAllowance = 16 * 1024;
  // The most bytes an answer's line takes, reserved before its handler is
  // called: answerBytes as the app declares it for a request (a command
  // known to answer much; called on a server thread, through the handler's
  // gate, so cheap and safe to call concurrently; one that throws has its
  // request answered with a failure), else answerReserve. An answer larger
  // than its reservation is charged the rest as its line is asked for, and
  // becomes the short failure when the budget can't take it.
  std::size_t answerReserve = 4 * 1024;
  std::function<std::size_t(const ControlServerRequest&)> answerBytes = {};
  // A connection whose client took some of its answers off the socket, or
  // sent more of its unfinished line, within this time is not quiet, and is
  // never cut for the budget, unless it is the line read on past the spent
  // budget and brought less than a read block (256 KiB) in one such window
  // while others waited.
  std::chrono::steady_clock::duration readingWindow = std::chrono::seconds(1);
  // Clients served at once (at least 1: start() refuses 0). One past them is
  // answered that the app is busy and closed once its request has arrived;
  // one past twice as many is closed.
  std::size_t maxConnections = 512;
  // Longest time a connection keeps its place waiting for a request line:
  // from its accept, or from its last answer sent, until a whole line has
  // come, not counting the time bytes its client sent wait for the server.
  // Clients past the cap are closed after it too. Zero: no limit.
  std::chrono::steady_clock::duration requestLimit = std::chrono::seconds(30);
  // How long accepting rests when the process is out of descriptors.
  std::chrono::steady_clock::duration acceptPause = std::chrono::milliseconds(100);
  // The server's threads, made as they are needed: up to keptThreads (0: as
  // many as the machine has cores; never fewer than two) wait on the
  // sockets at once, and one more is called when all of them run handlers.
  // Never fewer than maxConnections + 1 may be made, whatever maxThreads
  // says. Past keptThreads, a thread leaves after idleLimit without work.
  int keptThreads = 0;
  int maxThreads = 256;
  std::chrono::steady_clock::duration idleLimit = std::chrono::seconds(10);
  // Starts one of the server's threads running body, or throws when none
  // can be made (std::system_error, bad_alloc). Unset: a detached
  // std::thread. start() fails when the first two can't be made; later,
  // without a new thread a handler runs on the thread that read its request.
  std::function<void(std::function<void()> body)> startThread = {};
  // Where the bytes held for clients come from, each asked for once the
  // budget has taken it; must outlive every request and reply of the
  // server. Unset: the ordinary heap.
  std::pmr::memory_resource* memory = nullptr;
};

// What a running server holds and has done, for its owner to watch.
struct ControlServerCounts {
  int pausedReaders = 0;        // connections with bytes sent not read now: their requests wait, or the budget is spent
  std::size_t heldBytes = 0;    // bytes charged for every connection
  std::size_t budgetBytes = 0;  // of them, beyond each place's own allowance
  std::size_t acceptFailures = 0;  // accepts that failed for want of descriptors or memory
  std::size_t acceptRests = 0;     // rests accepting took after such a failure
  int waitingRequests = 0;         // requests waiting for room in the budget
};

class ControlServer {
 public:
  using Limits = ControlServerLimits;
  using Request = ControlServerRequest;

  using Reply = ControlServerReply;
  // Turns one request into its answer, given through reply (with the request's
  // id), now or later. It runs on one of the server's threads, one request
  // of a connection at a time and requests of different connections at the
  // same time, so it must be safe to call concurrently; what it throws is
  // caught, and the request answered with a failure. One that blocks holds
  // its own connection and its thread; the rest go on.
  using Handler = std::function<void(Request&& request, Reply&& reply)>;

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
  // is in the way, when a call fails, or when maxConnections is 0
  // ("start (no place for a client)").
  tl::expected<void, ControlServerError> start();

  // Closes the listener and every connection at once (answers still unsent,
  // and requests not yet handled, are dropped, those of clients that left
  // too; handlers still running are not waited for and their answers go
  // nowhere), then removes the socket file when it is the one this server
  // bound. No handler starts once stop() has begun. Never fails, never
  // waits for a handler.
  void stop();

  const std::string& path() const { return path_; }

  // How many connections whose clients have sent more are not being read
  // now: their waiting requests reached the bound or the memory budget is
  // spent. 0 when not listening.
  int pausedReaders();
  // What the server holds and has done; all zero when not listening.
  ControlServerCounts counts();

 private:
  friend class ControlServerReply;
  friend struct ControlServerReply::Ticket;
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
