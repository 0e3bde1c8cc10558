// One accepted client of a ControlServer, private to the server: reads its
// request lines, hands them to the handler one at a time and sends the
// answers in their order. Any of the server's threads may serve it, one at a
// time (`running`); while that thread is in the handler it lets go, so that
// another can read, send or see the client leave, but no second request
// starts until the first is answered. What the socket reports while it is
// served or in the handler is left to the serving thread, and is taken in
// by another thread when a handler still runs a moment later; a socket that
// has reported is watched again only once that thread is done with it (the
// thread that answered first waits a tick on the socket for the next
// request, the only reader meanwhile), or by that look. Answers
// its handler's thread gives with more of the batch to handle are kept to
// leave with the next, or by a look a moment later. Everything
// but the atomics the budget and the other threads read, and the memory it
// asks for, is under `mutex`.
#pragma once

#include <sys/epoll.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "VeskCore/core/control_server_core.h"

namespace vesk {

// More than a socket's whole receive queue: one read takes everything waiting.
inline constexpr std::size_t kControlReadBlock = 256 * 1024;
// Once reported, a socket is not watched again until the thread that took
// the report has served it: a client's next bytes wake no other thread.
inline constexpr std::uint32_t kControlConnectionEvents = EPOLLIN | EPOLLRDHUP | EPOLLET | EPOLLONESHOT;

// Sets the events a registered socket is watched for, and its tag.
inline void changeInEpoll(int epollFd, int fd, std::uint32_t events, std::uint64_t tag) {
  epoll_event event{};
  event.events = events;
  event.data.u64 = tag;
  ::epoll_ctl(epollFd, EPOLL_CTL_MOD, fd, &event);
}

// The line for a server's own answer (small, never refused); empty when it
// can't be written.
std::string controlAnswerLine(const ControlResponse& response, const std::string& requestId);

// One connection's memory: every byte asked of it is charged to the budget
// first, then taken from the server's memory; given back, it is discharged.
// Three ways of asking: granted (bytes the budget let in already: request
// bytes read, the queue of lines), strict (refused with std::bad_alloc when
// the budget can't take them: a request's tree), and answer (drawn from the
// connection's reservation first, then strictly: an answer's line). A
// small block given back is kept, still charged, for the next one of its
// size, so that a connection's short requests and answers cost no
// allocation each.
class ControlServer::Core::Memory final : public std::pmr::memory_resource {
 public:
  enum class Mode { granted, strict, answer };
  Memory(Connection& connection, Mode mode) : connection_(connection), mode_(mode) {}
  ~Memory() override;
  Memory(const Memory&) = delete;
  Memory& operator=(const Memory&) = delete;

 private:
  void* do_allocate(std::size_t bytes, std::size_t alignment) override;
  void do_deallocate(void* p, std::size_t bytes, std::size_t alignment) override;
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }
  void* take(std::size_t bytes, std::size_t alignment);
  void give(void* p, std::size_t bytes, std::size_t alignment);

  Connection& connection_;
  const Mode mode_;
  std::atomic<void*> kept_{nullptr};  // a small block given back, its size in its first word
};

// A block of answer lines waiting to be sent, in memory asked of a
// connection; given back when dropped. Short lines are packed into a block
// made for them, a long one has its own.
class ControlBlock {
 public:
  ControlBlock(std::pmr::memory_resource* from, std::size_t capacity, bool packed)
      : from_(from), data_(static_cast<char*>(from->allocate(capacity, 1))), capacity_(capacity), packed_(packed) {}
  ~ControlBlock() {
    if (data_) from_->deallocate(data_, capacity_, 1);
  }
  ControlBlock(ControlBlock&& other) noexcept
      : from_(other.from_), data_(std::exchange(other.data_, nullptr)), capacity_(other.capacity_), size_(other.size_),
        packed_(other.packed_) {}
  ControlBlock& operator=(ControlBlock&&) = delete;
  ControlBlock(const ControlBlock&) = delete;
  ControlBlock& operator=(const ControlBlock&) = delete;

  char* data() const { return data_; }
  std::size_t size() const { return size_; }
  // Where the next line goes, and how much fits there.
  char* end() const { return data_ + size_; }
  std::size_t room() const { return capacity_ - size_; }
  bool packed() const { return packed_; }
  void grow(std::size_t bytes) { size_ += bytes; }

 private:
  std::pmr::memory_resource* from_;
  char* data_;
  std::size_t capacity_;
  std::size_t size_ = 0;
  bool packed_;
};

struct ControlServer::Core::Connection : std::enable_shared_from_this<Connection> {
  // mayWait: reads of the socket that may block end within a tick of the
  // kernel's clock (its receive timeout), so the answering thread may wait on it.
  Connection(std::shared_ptr<Core> c, int descriptor, bool isRefused, bool mayWait);
  ~Connection();

  // Takes in what the socket reported (0: a job) and does all there is to do;
  // takeOver: also while its handler runs.
  void serve(std::uint32_t events, bool takeOver = false);
  // One answer, from the handler's thread or any other; its line is charged
  // as it is asked for, or becomes the short failure. answerFailure: the
  // server's own failure for the request, its id echoed without a copy.
  void answer(const ControlResponse& response, std::string_view requestId);
  void answerFailure(std::string_view requestId, std::string_view text);
  // The reply to the request with this id: its ticket, the one kept from an
  // earlier request when there is one.
  Reply newReply(std::string_view requestId);
  // The last copy of a ticket's reply is gone: a failure when it went
  // unanswered, and the ticket kept for the next request.
  static void ticketDone(Ticket* ticket);

  // At a timer: cuts the connection past its stall or request limit; looks
  // again when its stall limit could pass (the sweep of places comes back
  // for the request limit). handlerRun: a look at what came while a run of
  // the handler goes on, its socket watched again, and nothing else.
  void check(Clock::time_point now, std::uint32_t handlerRun = 0);
  // The look at answers the handler's thread holds: they leave now; or,
  // unless `now`, shortly, when a thread serving the connection holds its lock.
  void sendHeldAnswers(bool now);
  // Why the server gives a client up; all but stopping are told to the
  // client in a failure line, when every answer before it has left whole.
  enum class Cut { stopping, noRequest, slowRequest, unreadAnswers, unwatched };
  // Drops everything and closes: output overflow, a stall, the budget, or stop.
  void cutLocked(Cut why = Cut::stopping);
  // Whether the socket holds bytes the client sent that are not yet read.
  bool hasUnreadLocked() const;
  // Looks at the client now: the last time it was seen taking bytes of its
  // waiting answers (or the wait began) or sending bytes of its unfinished
  // line, the later of the two; nothing when it has neither, or its bytes
  // wait unread (it is sending, the server not reading).
  std::optional<Clock::time_point> lookAtClient(Clock::time_point now);
  // When the client last sent bytes of its unfinished line; nothing when it
  // has none, or bytes of it wait unread.
  std::optional<Clock::time_point> quietSinceLocked() const;

  const std::shared_ptr<Core> core;
  const bool refused;  // past the cap: told that the app is busy, its bytes thrown away
  const bool waitable;  // the answering thread may wait on the socket for the next request
  std::uint64_t tag = 0;

  std::atomic<std::size_t> held{0};       // request bytes waiting or being handled
  std::atomic<std::size_t> inputSize{0};  // bytes of the unfinished line
  // While the line's bytes move to a new buffer (the line grows, or ends
  // into a batch), the most that buffer takes: the old one is still held.
  std::atomic<std::size_t> lineMoving{0};
  std::atomic<std::size_t> spared{0};     // bytes of a handled batch's buffer kept for the next
  std::atomic<std::size_t> charged{0};    // every byte held for it (changed under memoryMutex)
  std::atomic<std::size_t> reserved{0};   // charged for the answer to come, not yet asked for
  std::atomic<std::size_t> unsent{0};     // answer bytes not yet sent
  std::atomic<bool> paused{false};        // changed under the budget's lock
  std::atomic<bool> starving{false};      // its next request waits for budget or a thread
  // Whole lines read and not yet handled, as last seen when its reading
  // paused or its thread stopped: a batch handled to its end and kept for
  // the next is none.
  std::atomic<bool> linesWaiting{false};
  std::mutex memoryMutex;                 // its share and the budget change together

  // Its memory, declared before everything kept in it.
  Memory granted{*this, Memory::Mode::granted};
  Memory strict{*this, Memory::Mode::strict};
  Memory answers{*this, Memory::Mode::answer};
  std::atomic<Ticket*> keptTicket{nullptr};  // done, for the next request

  std::mutex mutex;
  // What the socket reported while a thread served it: taken in by that
  // thread before it stops or when its handler returns, or by a look
  // shortly after (kTakeOver) when the handler still runs. Apart from the
  // rest, as other threads write and read them while it is served.
  alignas(64) std::atomic<std::uint32_t> posted{0};
  std::atomic<std::uint32_t> handlerRuns{0};  // odd while the serving thread is in a handler
  // The socket reported and is not watched until a thread that serves it
  // watches it again, as it stops or a moment into a handler's run.
  std::atomic<bool> unwatched{false};
  std::atomic<bool> handlerLookDue{false};  // a look at a handler's run is set
  // A thread serves it, holding `mutex` throughout, and looks at `posted`
  // before it lets go (changed under `mutex`, so another thread that holds
  // it finds it false).
  std::atomic<bool> running{false};

 private:
  void workLocked(std::unique_lock<std::mutex>& lock);
  // A look shortly after at what came while a run of the handler goes on;
  // one at a time.
  void lookAfterHandlerRun(std::uint32_t run);
  // Having answered, waits on the socket for the client's next request, for
  // a tick at most, and takes what came; false when it may not wait.
  bool awaitRequestLocked(std::unique_lock<std::mutex>& lock);
  enum class Outcome { called, waits, stopping };
  // Why a line got no request: the text of the server's own failure, and
  // whether it was refused only for the memory it takes (its id, when it
  // can be read, is answered).
  struct Refusal {
    std::string text;
    bool forRoom = false;
  };
  // The request of a line, read into the connection's memory and put in
  // `into`; or why not, for a line that is not one or can't be charged.
  std::optional<Refusal> read(std::string_view line, std::optional<Request>& into);
  // Answers the refusal of a line, with the line's id where it may be.
  void refuse(std::string_view line, const Refusal& refusal);
  Outcome handle(Request&& request);
  enum class Room { taken, later, never };
  Room reserve(std::size_t bytes);
  void releaseReservation();
  // Puts the answer's line (or the failure) in the output: made as asked,
  // or the short failure.
  void putLineLocked(std::unique_lock<std::mutex>& lock, const ControlResponse* response, std::string_view requestId,
                     std::string_view failure);
  void putFailureLocked(std::string_view requestId, std::string_view failure);
  // Room at the end of the output for a line of `bytes`, asked of memory
  // when no packed block has it; commitLocked counts the line written there.
  char* roomLocked(std::size_t bytes, std::pmr::memory_resource* memory);
  void commitLocked(std::size_t bytes);
  void deliverLocked(std::unique_lock<std::mutex>& lock);
  // Keeps the answers for the handler's thread to send with the next ones,
  // a look set to send them should it not come back in time.
  void holdAnswersLocked();
  void takePostedLocked(std::uint32_t events);
  void readLocked();
  void tellLocked(Cut why);
  void takeLocked(const char* bytes, std::size_t n);
  void endReadingLocked(std::optional<ControlResponse> final);
  void discardLocked();
  bool nextLineLocked(std::string_view& line);
  bool hasLinesLocked() const { return deferred || currentAt < current.size() || !waiting.empty(); }
  bool canHandleLocked() const;
  bool waitsForRequestLocked() const;
  std::size_t pendingLocked() const { return pendingBytes; }
  std::size_t highWater() const;
  std::size_t keptBatch() const;
  void boundOutputLocked();
  void sendLocked();
  ReadingLook seenLocked() const;
  void lookLocked(Clock::time_point now);
  void watchWriteLocked();
  // Watches the socket again for what the connection waits for now.
  void watchSocketLocked();
  std::uint32_t wantedEventsLocked() const;
  void scheduleCheckLocked(Clock::time_point at);
  void endRepliesLocked();
  void closeWhenDoneLocked();
  void closeLocked();
  void leavePlaceLocked();
  void dropInputLocked();
  void dropCurrentLocked();
  void retireCurrentLocked();
  void leaveLineWait();
  void dropSpareLocked();
  void dropWaitingLocked();
  void dropOutputLocked();
  void setUnsentLocked() { unsent.store(pendingBytes, std::memory_order_relaxed); }

  // -1 once closed. The socket blocks, for the answering thread's wait:
  // every other call on it passes MSG_DONTWAIT.
  alignas(64) int fd;
  bool socketTaken = false;  // a thread reads it without the lock, waiting for a request
  int closingFd = -1;        // closed meanwhile: shut down, closed by that thread once back
  // What the socket reported and is not yet dealt with.
  bool readable = true;
  bool peerShut = false;  // the client shut its side: read on to the end of file
  bool hungUp = false;    // the client is gone
  bool writable = false;
  bool lineInUse = false;  // a request line is being handled: `current` stays
  bool inHandler = false;
  std::thread::id handlerThread;  // the thread in the handler, while inHandler
  // Answers the handler's thread gave with more of the batch to handle:
  // they leave with the next ones, or by a look shortly after.
  bool answersHeld = false;
  bool heldLookDue = false;  // that look is set
  bool awaiting = false;   // the request taken has no answer yet
  bool answered = false;
  std::pmr::vector<char> input{&granted};     // bytes after the last newline read
  std::pmr::string current{&granted};         // the batch of request lines being handled
  std::size_t currentAt = 0;                  // where its next line starts
  std::pmr::deque<std::pmr::string> waiting{&granted};  // batches of whole request lines, oldest first
  std::pmr::string spareBatch{&granted};  // a handled batch's buffer, for the next batch while reading goes on
  std::optional<Request> deferred;  // the next request, waiting for budget or a thread
  bool readingDone = false;
  bool endQueued = false;  // reading ended: the final answer after the requests read
  std::optional<ControlResponse> finalAnswer;
  bool repliesDone = false;  // every answer due is queued
  bool gone = false;         // answers go nowhere
  bool finishing = false;    // cut off or stopped: nothing more is handled
  bool closed = false;       // socket closed
  bool left = false;         // out of the table: its place is free
  std::pmr::deque<ControlBlock> output{&granted};  // answers not yet sent, the first from `sent` on
  std::size_t sent = 0;
  std::size_t pendingBytes = 0;
  std::size_t sentTotal = 0;  // bytes sent in all
  bool writeWatched = false;
  std::uint32_t watchedFor = kControlConnectionEvents;  // what the socket was last watched for
  std::optional<ReadingLook> look;   // the client's reading at the last look of this wait
  Clock::time_point lookedReading;   // when it was last seen taking bytes, or the wait began
  Clock::time_point idleSince;       // accept, last answer sent or last line come
  Clock::time_point heardAt;         // accept, or the last bytes read from the client
  // Since when bytes its client sent wait for the server (room in the
  // budget, or its handler): that time is not the client's own, so it is
  // not counted against the request limit.
  std::optional<Clock::time_point> pausedAt;
  std::optional<Clock::time_point> nextCheck;
  std::size_t discarded = 0;
};

// One request waiting for its answer, counted by the copies of its reply:
// the first answer wins, and the last copy gone unanswered answers with a
// failure. It holds its connection, and with it the server's shared parts,
// until then; its copy of the id is in the connection's reservation. Once
// done it is kept by its connection for the next request.
struct ControlServerReply::Ticket {
  explicit Ticket(ControlServer::Core::Connection& c);

  std::atomic<std::size_t> copies{0};
  std::atomic<bool> done{false};
  std::shared_ptr<ControlServer::Core::Connection> connection;  // none while kept
  std::pmr::string id;

  // The server's own failure through reply, with the request's id, when
  // the reply still holds its ticket and it is not yet answered.
  static void fail(const ControlServerReply& reply, std::string_view text);
};

}  // namespace vesk
