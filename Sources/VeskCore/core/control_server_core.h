// What the threads of one ControlServer share, private to the server: the
// threads that wait and run handlers, the table of places, the memory budget
// and the timers; the gate around every call into the app's code; and, as
// plain functions of the connections' state, which line is read on past a
// spent budget and whether a client is reading. Made by start(); the owner,
// each thread, each connection, each request and each unanswered reply hold
// it, so the last of them frees it. Every member is safe to call from any of the server's
// threads; the model is at the top of control_server.h.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "VeskCore/core/control_server.h"

namespace vesk {

// The gate around calling the app's code: enter() lets a thread in until
// close() has begun; a thread let in leaves in the first step of the call,
// and close() returns only once none is inside. Any thread.
class HandlerGate {
 public:
  bool enter();
  void leave() { inside_.fetch_sub(1); }
  void close();
  // Whether close() is waiting for a thread inside (for watching it).
  bool closerWaits() const { return closerWaits_.load(); }

 private:
  std::atomic<bool> closed_{false};
  std::atomic<int> inside_{0};
  std::atomic<bool> closerWaits_{false};
};

// What the server saw of one client's reading at a look: the bytes its
// socket still held unread (the kernel's count, of whole buffers) and the
// bytes the server had sent it in all.
struct ReadingLook {
  std::size_t unread = 0;
  std::size_t sent = 0;
};

// Whether a client took bytes off its socket between two looks: fewer
// unread, more sent (there was room, so it had taken what filled it), or
// nothing unread now.
bool tookBytes(const ReadingLook& before, const ReadingLook& now);

// A connection whose reading waits for room in the budget (its client has
// sent bytes, or its end, not yet read), as the choice of the one read on
// past it sees it.
struct PausedReading {
  std::size_t waiting = 0;     // request bytes read and not yet handled
  std::size_t unfinished = 0;  // bytes of its line not yet ended
};

// Which paused connection reads on past the spent budget until its line
// ends or passes the line limit: the one with the longest unfinished line
// and no whole line waiting, so that the most memory held by half-sent
// lines comes back first. None when no such line is there.
std::optional<std::size_t> lineToFinish(std::span<const PausedReading> paused);

// One connection's memory as a line waiting for room sees it: everything
// held for it, and the parts its request lines take.
struct HeldLook {
  std::size_t charged = 0;  // every byte held for it
  std::size_t input = 0;    // bytes of its unfinished line
  std::size_t moving = 0;   // the buffer its line is moving to, the old one still held
  std::size_t lines = 0;    // whole lines waiting, and a spare batch buffer
};

// Of the connection's charge past its allowance, the bytes its request lines
// hold: they come back as each line is ended and read. An unfinished line's
// buffer is at most an eighth past its bytes; the rest of the charge
// (answers, reservations, requests read) is not theirs.
std::size_t linesBeyond(const HeldLook& look, std::size_t allowance);

struct ControlServer::Core : std::enable_shared_from_this<Core> {
  using Clock = std::chrono::steady_clock;
  struct Connection;
  using Ticket = ControlServerReply::Ticket;
  class Memory;

  Core(Handler h, Limits l);
  ~Core();

  // --- starting and stopping (control_server.cc) ---
  tl::expected<void, ControlSocketError> open();
  // Listens on listener and makes the first two threads; fails when they
  // can't be made.
  tl::expected<void, ControlSocketError> begin(int listener);
  // Closes everything; once it has begun no handler starts.
  void quit();
  // Every call into the app's code (the handler, answerBytes, startThread)
  // goes through the gate: none once quit() has begun. The gate is left
  // inside the call, by its first step: the app's functions are kept
  // wrapped so (leavingGate), and everything a call takes is made before
  // the gate is entered, so that `call` does nothing but call one of them.
  // What it throws is caught here, for the caller to answer with a failure.
  enum class AppCall { made, threw, stopping };
  template <typename Call>
  AppCall callApp(Call&& call) noexcept {
    if (!gate.enter()) return AppCall::stopping;
    try {
      call();
      return AppCall::made;
    } catch (...) {
      return AppCall::threw;
    }
  }
  // The app's function f, called so that the gate is left as the call's
  // first step; an empty f, called, throws after leaving it.
  template <typename R, typename... Args>
  static std::function<R(Args...)> leavingGate(HandlerGate& gate, std::function<R(Args...)> f) {
    return [&gate, f = std::move(f)](Args... args) -> R {
      gate.leave();
      return f(std::forward<Args>(args)...);
    };
  }
  static Limits leavingGate(HandlerGate& gate, Limits limits);

  // --- threads (control_server_threads.cc) ---
  void threadMain();
  bool spawn();
  enum class Rest { called, leave, quit };
  Rest park();
  bool callWaiter();
  // Before a handler: one that would leave nobody waiting on the sockets
  // calls a thread there first. When none can be called, the handler runs
  // all the same, and its thread goes back to the sockets once it returns;
  // answers held for a look leave first, as nobody would be there to look.
  void keepAWaiter();
  bool leaveIfExtra();
  struct Job {
    std::shared_ptr<Connection> connection;  // none: give the allocator's free pages back
    std::uint32_t events;
  };
  std::optional<Job> takeJob();
  void queueJob(std::shared_ptr<Connection> connection, std::uint32_t events);
  void dispatch(std::uint64_t tag, std::uint32_t events);
  void acceptAll();
  void armListener();
  // Looks at c at `at`, for its stall limit; or, given its handler's run,
  // at what came while a run goes on.
  void watchConnection(Clock::time_point at, std::weak_ptr<Connection> c, std::uint32_t handlerRun = 0);
  // Answers c's handler thread gave and holds leave at `at`, unless that
  // thread sends them first. False when no thread waits on the sockets to
  // look: they must leave now.
  bool lookAtHeldAnswers(Clock::time_point at, std::weak_ptr<Connection> c);
  // Every answer held for a look leaves now.
  void sendHeldAnswers();
  // Looks at every connection soon, for its request limit.
  void sweepLater();
  void sweep(Clock::time_point now);
  void restAccepting();
  void armTimerLocked();
  void runTimers();

  // Read buffers of kControlReadBlock bytes, lent for one read; a few are
  // kept. The memory is as many blocks as threads read at once, not one
  // per thread.
  std::unique_ptr<char[]> takeReadBlock();
  void giveReadBlock(std::unique_ptr<char[]> block);
  class LentBlock {
   public:
    explicit LentBlock(Core& core) : core_(core), block_(core.takeReadBlock()) {}
    ~LentBlock() { core_.giveReadBlock(std::move(block_)); }
    LentBlock(const LentBlock&) = delete;
    LentBlock& operator=(const LentBlock&) = delete;
    char* get() const { return block_.get(); }

   private:
    Core& core_;
    std::unique_ptr<char[]> block_;
  };

  // --- places and the budget (control_server_places.cc) ---
  void enroll(const std::shared_ptr<Connection>& c);
  std::shared_ptr<Connection> find(std::uint64_t tag);
  // Takes the closed connection out of the table (its tag finds nothing).
  void forget(Connection& c);
  std::size_t readRoom(const Connection& c) const;
  bool overBudget() const { return heldTotal.load() >= limits.memoryBudget; }
  // Charges bytes held for c: within its allowance, or from the shared
  // budget when it has room, or, past it up to `ceiling`, when nobody else
  // draws on it. With force, charged whatever is left: bytes the budget let
  // in already.
  bool charge(Connection& c, std::size_t bytes, bool force);
  void discharge(Connection& c, std::size_t bytes);
  // Whether charge(c, bytes) would succeed now; and whether it ever could,
  // were the budget c's alone.
  bool fits(const Connection& c, std::size_t bytes) const;
  bool couldFit(const Connection& c, std::size_t bytes) const;
  // c's client has sent bytes (or its end) that c has no room to read now.
  void pause(Connection& c);
  void unpause(Connection& c);
  // c's line has ended, or is dropped as c closes: when it was the one read
  // on past the spent budget, the next is chosen now, whatever becomes of
  // c's request or of c.
  void lineEnded(Connection& c);
  // Paused connections that may be read now go on; while some wait for the
  // line read on past the budget, that line is looked at again once its
  // client could have gone quiet.
  void resumePaused();
  std::vector<std::shared_ptr<Connection>> resumableLocked();
  // The line read on past the spent budget, while others wait for room
  // (their reading, or a request or line of theirs):
  // cut, told why, once its client has sent nothing for readingWindow, or
  // less than a read block in a reading window, or has held the role for
  // kFinisherWindows reading windows, so that its room, and the role, go to
  // them.
  void lookAtFinisher(Clock::time_point now);
  // Others begin to wait for the line read on: its windows start now.
  void startFinisherWindowsLocked(Clock::time_point now);
  // Whether a connection's reading, or a request or line of one, waits for room.
  bool othersWaitLocked() const { return !paused.empty() || !starved.empty(); }
  // c's next request waits for `need` bytes of budget and is tried again
  // once they are there.
  void starve(Connection& c, std::size_t need);
  // c's whole line waits for `need` bytes of budget for its request, and is
  // read again once they are there, or at the next retry. Only when the
  // bytes would fit were the other connections' request lines gone; one line
  // waits at a time, and none while a request read waits for its answer's
  // room. False otherwise, and the line is refused.
  bool starveLine(Connection& c, std::size_t need);
  // The budget other connections' request lines hold, not yet read into
  // requests: it comes back as each is ended and read, or refused.
  std::size_t othersLines(const Connection& c);
  // Starved requests whose room is there now go on, oldest first; at a
  // retry, the line waiting is read again too.
  void resumeStarved(bool retrying);
  // Cuts connections that hold budget and whose clients neither read their
  // answers nor send more of their unfinished line, the one seen least
  // recently first, never `keep`, until `need` more bytes fit for `keep`
  // (any connection when null). False when they still don't; then looks
  // again once a client could have stopped.
  bool shed(Connection* keep, std::size_t need);
  void retryLater(Clock::time_point at);

  HandlerGate gate;  // before the app's functions, which leave it
  const Handler handler;
  const Limits limits;
  const uid_t uid = ::geteuid();
  const int kept;       // threads that wait on the sockets at once, and stay when idle
  const int threadCap;  // a thread for every place, and one more
  const std::size_t ceiling;  // the most one connection may hold past its allowance, alone
  std::pmr::memory_resource* const memory;  // where every byte held for clients comes from

  int epollFd = -1;
  int jobsFd = -1;   // edge-triggered: one write wakes one waiting thread
  int timerFd = -1;
  int quitFd = -1;   // level-triggered and never read: wakes every thread to leave
  std::atomic<bool> quitting{false};

  std::atomic<int> threads{0};
  std::atomic<int> waiters{0};  // threads waiting on the sockets now, at most `kept`
  std::mutex parkMutex;
  std::condition_variable parkWake;
  int parkedCount = 0;  // (parkMutex)
  int calls = 0;        // (parkMutex) resting threads asked to the sockets
  std::mutex jobsMutex;
  std::deque<Job> jobs;
  std::atomic<int> jobCount{0};  // jobs.size(), changed under jobsMutex

  std::mutex blocksMutex;
  std::vector<std::unique_ptr<char[]>> readBlocks;  // (blocksMutex)
  std::atomic<char*> spareBlock{nullptr};           // one more, taken and given without the lock

  std::mutex acceptMutex;
  int listenFd = -1;  // (acceptMutex)
  std::atomic<std::size_t> acceptFailures{0};
  std::atomic<std::size_t> acceptRests{0};
  std::atomic<std::size_t> liveCount{0};     // places held
  std::atomic<std::size_t> refusedCount{0};  // clients past the cap still open

  struct Slot {
    std::shared_ptr<Connection> connection;
    std::uint32_t generation = 0;
  };
  std::mutex tableMutex;
  std::vector<Slot> slots;  // (tableMutex)
  std::vector<std::uint32_t> freeSlots;

  std::atomic<std::size_t> heldTotal{0};  // bytes held beyond every connection's allowance
  std::atomic<std::size_t> allHeld{0};    // bytes held for every connection
  std::atomic<std::size_t> heldPeak{0};   // the most held since the allocator last gave pages back
  std::atomic<int> pausedCount{0};
  std::mutex budgetMutex;
  std::vector<std::shared_ptr<Connection>> paused;  // (budgetMutex) reading waits for room, bytes sent waiting
  std::atomic<Connection*> finisher{nullptr};       // read past the budget to end its line
  std::weak_ptr<Connection> finisherHeld;           // (budgetMutex) the same, for a look at it
  Clock::time_point finisherSince;                  // (budgetMutex) since when others wait for it
  Clock::time_point finisherWindow;                 // (budgetMutex) when its present reading window began
  std::size_t finisherWindowBytes = 0;              // (budgetMutex) its line's bytes then
  std::vector<PausedReading> readings;              // (budgetMutex) the paused, as lineToFinish sees them
  std::vector<std::pair<std::shared_ptr<Connection>, std::size_t>> starved;  // (budgetMutex) oldest first
  std::atomic<int> starvedCount{0};
  std::atomic<Connection*> lineWaiter{nullptr};     // the whole line waiting for room for its request
  std::mutex shedMutex;                             // one shedding at a time

  std::mutex timerMutex;
  struct Watch {
    std::weak_ptr<Connection> connection;
    std::uint32_t handlerRun;  // 0: its stall limit
    bool heldAnswers = false;  // its answers held for its handler's thread
  };
  std::multimap<Clock::time_point, Watch> checks;  // (timerMutex) stall limits and handlers' runs
  std::optional<Clock::time_point> acceptResumesAt;
  std::optional<Clock::time_point> sweepAt;
  std::optional<Clock::time_point> retryAt;  // starved requests are tried again, clients looked at again
  std::optional<Clock::time_point> armedFor;
};

}  // namespace vesk
