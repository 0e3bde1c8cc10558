// One accepted client of a ControlServer, private to the server: reads its
// request lines, hands them to the handler one at a time and sends the
// answers in their order. Any of the server's threads may serve it, one at a
// time (`running`); while that thread is in the handler it lets go, so that
// another can read, send or see the client leave, but no second request
// starts until the first is answered. Everything but the atomics the budget
// reads is under `mutex`.
#pragma once

#include <sys/epoll.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VeskCore/core/control_server_core.h"

namespace vesk {

// More than a socket's whole receive queue: one read takes everything waiting.
inline constexpr std::size_t kControlReadBlock = 256 * 1024;
inline constexpr std::uint32_t kControlConnectionEvents = EPOLLIN | EPOLLRDHUP | EPOLLET;

// Sets the events a registered socket is watched for, and its tag.
inline void changeInEpoll(int epollFd, int fd, std::uint32_t events, std::uint64_t tag) {
  epoll_event event{};
  event.events = events;
  event.data.u64 = tag;
  ::epoll_ctl(epollFd, EPOLL_CTL_MOD, fd, &event);
}

// The line for an answer; one that cannot be written becomes a failure with
// the request's id, so that the client still gets its answer.
std::string controlAnswerLine(const ControlResponse& response, const std::string& requestId);

struct ControlServer::Core::Connection : std::enable_shared_from_this<Connection> {
  Connection(std::shared_ptr<Core> c, int descriptor, bool isRefused);
  ~Connection();

  // Takes in what the socket reported (0: a job) and does all there is to do.
  void serve(std::uint32_t events);
  // One answer, from the handler's thread or any other; charged before
  // its line is made.
  void answer(const ControlResponse& response, const std::string& requestId);

  // At a timer: cuts the connection past its stall or request limit; looks
  // again when its stall limit could pass (the sweep of places comes back
  // for the request limit).
  void check(Clock::time_point now);
  // Drops everything and closes: output overflow, a stall, the budget, or stop.
  void cutLocked();

  const std::shared_ptr<Core> core;
  const bool refused;  // past the cap: told that the app is busy, its bytes thrown away
  std::uint64_t tag = 0;

  std::atomic<std::size_t> held{0};         // request bytes waiting or being handled
  std::atomic<std::size_t> inputSize{0};    // bytes of the unfinished line
  std::atomic<std::size_t> charged{0};      // every byte held for it (changed under `mutex`)
  std::atomic<std::size_t> unsent{0};       // answer bytes not yet sent
  std::atomic<Clock::rep> progressAt{0};    // last sending progress, or when answers began to wait
  std::atomic<bool> paused{false};          // changed under the budget's lock
  std::atomic<bool> starving{false};        // its next request waits for budget or a thread

  std::mutex mutex;

 private:
  bool workLocked(std::unique_lock<std::mutex>& lock);
  enum class Outcome { called, waits, stopping };
  using Decoded = tl::expected<ControlRequest, JSONError>;
  Outcome handle(Decoded request);
  bool reserve(std::size_t bytes);
  void readLocked();
  void takeLocked(const char* bytes, std::size_t n);
  void endReadingLocked(std::optional<ControlResponse> final);
  void discardLocked();
  bool nextLineLocked(std::string_view& line);
  bool hasLinesLocked() const { return deferred || currentAt < current.size() || !waiting.empty(); }
  bool canHandleLocked() const;
  bool waitsForRequestLocked() const;
  std::size_t pendingLocked() const { return output.size() - sent; }
  std::size_t highWater() const;
  std::size_t keptBatch() const;
  void appendLocked(std::string line);
  void sendLocked();
  void countOutputLocked();
  void watchWriteLocked();
  void scheduleCheckLocked(Clock::time_point at);
  void endRepliesLocked();
  void closeWhenDoneLocked();
  void closeLocked();
  void leavePlaceLocked();
  void dropInputLocked();
  void dropCurrentLocked();
  void dropWaitingLocked();
  void releaseLocked(std::size_t bytes);
  void setUnsentLocked();

  int fd;  // -1 once closed
  // What the socket reported and is not yet dealt with.
  bool readable = true;
  bool peerShut = false;  // the client shut its side: read on to the end of file
  bool hungUp = false;    // the client is gone
  bool writable = false;
  bool running = false;    // a thread serves it now
  bool lineInUse = false;  // a request line is being handled: `current` stays
  bool inHandler = false;
  bool awaiting = false;   // the request taken has no answer yet
  bool answered = false;
  std::vector<char> input;    // bytes after the last newline read
  std::string current;        // the batch of request lines being handled
  std::size_t currentAt = 0;  // where its next line starts
  std::deque<std::string> waiting;  // batches of whole request lines, oldest first
  std::optional<Decoded> deferred;   // the next request, waiting for budget or a thread
  std::size_t reserved = 0;          // charged for the answer being made
  bool readingDone = false;
  bool endQueued = false;  // reading ended: the final answer after the requests read
  std::optional<ControlResponse> finalAnswer;
  bool repliesDone = false;  // every answer due is queued
  bool gone = false;         // answers go nowhere
  bool finishing = false;    // cut off or stopped: nothing more is handled
  bool closed = false;       // socket closed
  bool left = false;         // out of the table: its place is free
  std::string output;  // answers not yet sent, from `sent` on
  std::size_t sent = 0;
  std::size_t outputCounted = 0;  // output's memory as the budget counts it
  bool writeWatched = false;
  Clock::time_point lastProgress;  // of sending, while output waits
  Clock::time_point idleSince;     // accept, last answer sent or last line come
  std::optional<Clock::time_point> nextCheck;
  std::size_t discarded = 0;
};

// One request waiting for its answer; the first answer wins, and a ticket
// dropped unanswered answers with a failure. It holds its connection, and
// with it the server's shared parts, until then.
struct ControlServer::Core::Ticket {
  Ticket(std::shared_ptr<Connection> c, std::string requestId) : connection(std::move(c)), id(std::move(requestId)) {}
  ~Ticket() {
    if (!done.load()) deliver(ControlResponse::failure(id, "The request was dropped without an answer"));
  }
  void deliver(const ControlResponse& response) {
    if (done.exchange(true)) return;
    connection->answer(response, id);
  }

  std::shared_ptr<Connection> connection;
  std::string id;
  std::atomic<bool> done{false};
};

}  // namespace vesk
