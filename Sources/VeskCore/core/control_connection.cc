// One connection of the control server: reading request lines within its
// share of the budget, reading each into its memory, handling them one at a
// time in their order, sending the answers, and closing. The model is at the
// top of control_server.h.
#include "VeskCore/core/control_connection.h"

#include <linux/sockios.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <bit>
#include <cstring>

#include "VeskCore/core/json_writing.h"

namespace vesk {

namespace {

using Clock = std::chrono::steady_clock;

// Answers gathered this far leave before the rest of a batch is handled:
// fewer, larger sends wake the client less often, and stay well within a
// socket's usual buffer.
constexpr std::size_t kSendEarly = 128 * 1024;
// An answer's line longer than this is written outside the connection's lock.
constexpr std::size_t kWrittenLocked = 64 * 1024;
// Request bytes waiting past which a connection handling them reads no more for now.
constexpr std::size_t kReadAhead = kControlReadBlock;
// A batch's buffer this large at most is kept for the next batch read.
constexpr std::size_t kSpareBatch = 2 * kControlReadBlock;
// Handling waits while this much of a connection's output is unsent.
constexpr std::size_t kHighWater = 1024 * 1024;
// Blocks sent by one call.
constexpr int kLinesPerSend = 64;
// Lines this short are packed, many to a block of kPackBlock bytes.
constexpr std::size_t kPackedLine = 1024;
constexpr std::size_t kPackBlock = 4096;
// Reserved beside an answer's line: the failure that may stand in for it.
constexpr std::size_t kFailureRoom = 256;
// Ids this short are answered in a failure whatever the budget: its line is
// small and bounded.
constexpr std::size_t kShortId = 256;
// What the socket reports while a handler runs waits at most this long for
// the handler to return before another thread takes it in; so do answers
// kept for the handler's thread to send with the next ones.
constexpr auto kTakeOver = std::chrono::milliseconds(1);
// How long the thread that answered tries for the client's next request,
// giving way to any thread waiting for its CPU between tries, before its
// read sleeps until it comes.
constexpr auto kRequestSpin = std::chrono::microseconds(50);

constexpr std::string_view kAnswerTooLarge =
    "The answer is larger than the memory Vesk has left for answers now. Try again in a moment.";
constexpr std::string_view kRequestTooLarge =
    "The request is larger than the memory Vesk has left for requests now. Try again in a moment.";
// A request whose handling threw in the app's code.
constexpr std::string_view kAppFailed = "Vesk failed while handling the request.";
// What a client given up on is told.
constexpr std::string_view kNoRequestText = "No whole request came in time, so Vesk closed the connection.";
constexpr std::string_view kSlowRequestText =
    "The request came too slowly while other clients waited for memory, so Vesk closed the connection. Try again in a "
    "moment.";
constexpr std::string_view kUnreadAnswersText = "The answers were not read in time, so Vesk closed the connection.";
constexpr std::string_view kUnwatchedText = "Vesk could not watch the connection, so it closed it. Try again in a moment.";

// A failure's line, {"error":…,"id":…,"ok":false} as the writer writes it,
// made without a copy of the id.
std::size_t failureLineSize(std::string_view id, std::string_view text) {
  return std::string_view("{\"error\":,\"id\":,\"ok\":false}\n").size() + jsonStringSize(text) + jsonStringSize(id);
}

void writeFailureLine(char* room, std::string_view id, std::string_view text) {
  auto put = [&](std::string_view part) {
    std::memcpy(room, part.data(), part.size());
    room += part.size();
  };
  put("{\"error\":");
  room = writeJSONString(room, text);
  put(",\"id\":");
  room = writeJSONString(room, id);
  put(",\"ok\":false}\n");
}

}  // namespace

std::string controlAnswerLine(const ControlResponse& response, const std::string& requestId) {
  auto line = ControlCoding::encodeLine(response);
  if (line) return std::move(*line);
  auto failure =
      ControlCoding::encodeLine(ControlResponse::failure(requestId, "Answer could not be encoded: " + line.error().description()));
  return failure ? std::move(*failure) : std::string();
}

// --- memory ---

namespace {

// Blocks this small are asked for in whole sizes, so that a block given back
// serves the next ask of its size.
constexpr std::size_t kKeptBlock = 4096;

std::size_t keptSize(std::size_t bytes) { return bytes <= 256 ? 256 : std::bit_ceil(bytes); }

bool keepable(std::size_t bytes, std::size_t alignment) {
  return bytes <= kKeptBlock && alignment <= alignof(std::max_align_t);
}

}  // namespace

void* ControlServer::Core::Memory::do_allocate(std::size_t bytes, std::size_t alignment) {
  if (!keepable(bytes, alignment)) return take(bytes, alignment);
  const std::size_t size = keptSize(bytes);
  if (void* kept = kept_.exchange(nullptr)) {
    std::size_t was;
    std::memcpy(&was, kept, sizeof was);
    if (was == size) return kept;  // charged already
    give(kept, was, alignof(std::max_align_t));
  }
  return take(size, alignof(std::max_align_t));
}

void ControlServer::Core::Memory::do_deallocate(void* p, std::size_t bytes, std::size_t alignment) {
  if (!keepable(bytes, alignment)) return give(p, bytes, alignment);
  const std::size_t size = keptSize(bytes);
  std::memcpy(p, &size, sizeof size);
  if (void* old = kept_.exchange(p)) {
    std::size_t was;
    std::memcpy(&was, old, sizeof was);
    give(old, was, alignof(std::max_align_t));
  }
}

ControlServer::Core::Memory::~Memory() {
  if (void* kept = kept_.exchange(nullptr)) {
    std::size_t was;
    std::memcpy(&was, kept, sizeof was);
    give(kept, was, alignof(std::max_align_t));
  }
}

void* ControlServer::Core::Memory::take(std::size_t bytes, std::size_t alignment) {
  auto& core = *connection_.core;
  std::size_t drawn = 0;
  if (mode_ == Mode::answer) {
    // The reservation first: it was charged before the handler was called.
    std::size_t left = connection_.reserved.load();
    do {
      drawn = std::min(left, bytes);
    } while (!connection_.reserved.compare_exchange_weak(left, left - drawn));
  }
  if (!core.charge(connection_, bytes - drawn, mode_ == Mode::granted)) {
    connection_.reserved.fetch_add(drawn);
    throw std::bad_alloc();
  }
  try {
    return core.memory->allocate(bytes, alignment);
  } catch (...) {
    core.discharge(connection_, bytes);
    throw;
  }
}

void ControlServer::Core::Memory::give(void* p, std::size_t bytes, std::size_t alignment) {
  connection_.core->memory->deallocate(p, bytes, alignment);
  connection_.core->discharge(connection_, bytes);
}

// --- the connection ---

ControlServer::Core::Connection::Connection(std::shared_ptr<Core> c, int descriptor, bool isRefused, bool mayWait)
    : core(std::move(c)),
      refused(isRefused),
      waitable(mayWait && !isRefused),
      fd(descriptor),
      lookedReading(Clock::now()),
      idleSince(lookedReading),
      heardAt(lookedReading) {}

ControlServer::Core::Connection::~Connection() {
  delete keptTicket.exchange(nullptr);
  Connection* self = this;
  core->finisher.compare_exchange_strong(self, nullptr);
  leaveLineWait();
  // What is kept in its memory goes back as the members go; a reservation
  // never asked for goes back here.
  releaseReservation();
}

bool ControlServer::Core::Connection::canHandleLocked() const {
  // Past the budget a connection whose answers wait starts no more: its
  // client reads them first.
  return !finishing && !gone && !awaiting && !lineInUse && !starving.load() && hasLinesLocked() &&
         pendingLocked() <= highWater() && (pendingLocked() == 0 || !core->overBudget());
}

// Holding its place while nothing is asked of the app, and nothing its
// client sent waits for the server.
bool ControlServer::Core::Connection::waitsForRequestLocked() const {
  if (refused) return true;
  return !pausedAt && !readingDone && !lineInUse && !awaiting && !hasLinesLocked() && pendingLocked() == 0;
}

std::size_t ControlServer::Core::Connection::highWater() const {
  return std::min(kHighWater, core->limits.maxPendingBytes / 2);
}

std::size_t ControlServer::Core::Connection::keptBatch() const {
  return std::min(core->limits.maxWaitingBytes, core->limits.smallAllowance) / 2;
}

void ControlServer::Core::Connection::serve(std::uint32_t events, bool takeOver) {
  // What came is left to the thread serving it: that thread looks before it
  // stops and when its handler returns, so that a quick handler's thread
  // goes on alone; a look shortly after takes it in when the handler is
  // still running. The handler's run is read before `running`: a thread
  // going into its handler stops running first.
  std::uint32_t before = 0;
  auto leftToServer = [&] {
    if (events == 0 || takeOver) return false;
    const std::uint32_t run = handlerRuns.load();
    if (run & 1) {
      if (before == 0) lookAfterHandlerRun(run);
      return true;
    }
    return running.load();
  };
  if (events != 0) before = posted.fetch_or(events);
  if (leftToServer()) return;
  std::unique_lock lock(mutex);
  if (leftToServer()) return;  // it went into its next handler meanwhile
  // Nobody serves it now: `running` is only set while `mutex` is held.
  takePostedLocked(posted.exchange(0));
  for (;;) {
    running.store(true, std::memory_order_relaxed);
    workLocked(lock);
    // Stopped: what came meanwhile is this thread's still.
    running.store(false);
    if (posted.load() == 0) return;
    takePostedLocked(posted.exchange(0));
  }
}

// The thread that answered waits on the socket itself for the client's next
// request, a tick of the kernel's clock at most: tried without a sleep for a
// few microseconds, then in one blocking read, woken where the client ran,
// as a plain blocking server is, rather than a thread on the sockets
// elsewhere, and with no report of the socket to take and watch again. Only
// while another thread waits on the sockets for everyone else. The read is made without the lock; meanwhile no other thread reads
// the socket or closes its descriptor (socketTaken), and a close shuts the
// socket down, which wakes the read. False when it did not wait.
bool ControlServer::Core::Connection::awaitRequestLocked(std::unique_lock<std::mutex>& lock) {
  if (!waitable || socketTaken || core->waiters.load() == 0 || core->quitting.load()) return false;
  // No more than the connection's own allowance takes: the read may end a
  // tick later, when other connections may have spent the budget, and what
  // comes past it then waits for room as any other read does.
  const std::size_t mine = charged.load();
  const std::size_t own = mine < core->limits.smallAllowance ? core->limits.smallAllowance - mine : 0;
  const std::size_t room = std::min(core->readRoom(*this), own);
  if (room == 0) return false;
  const int socket = fd;
  socketTaken = true;
  running.store(false);
  lock.unlock();
  ssize_t n = -1;
  int error = 0;
  const LentBlock lent(*core);
  // A client that sends its next request within microseconds is read
  // without a sleep: for a short while this thread gives way to whoever
  // waits for its CPU (the client, which runs here, first among them once
  // its answer is sent), then tries the receive without waiting; then the
  // read waits.
  const auto until = Clock::now() + kRequestSpin;
  do {
    ::sched_yield();
    n = ::recv(socket, lent.get(), room, MSG_DONTWAIT);
  } while (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) && Clock::now() < until);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    do {
      n = ::recv(socket, lent.get(), room, 0);
    } while (n < 0 && errno == EINTR);
  }
  if (n < 0) error = errno;
  lock.lock();
  running.store(true, std::memory_order_relaxed);
  socketTaken = false;
  if (closingFd >= 0) ::close(std::exchange(closingFd, -1));
  // Gone meanwhile: nobody is left to answer what came.
  if (closed || readingDone) return true;
  if (n > 0) {
    heardAt = Clock::now();
    takeLocked(lent.get(), static_cast<std::size_t>(n));
    if (static_cast<std::size_t>(n) == room) readable = true;  // more may wait
  } else if (n == 0 || (error != EAGAIN && error != EWOULDBLOCK)) {
    endReadingLocked(std::nullopt);
  }
  return true;
}

void ControlServer::Core::Connection::lookAfterHandlerRun(std::uint32_t run) {
  if (handlerLookDue.exchange(true)) return;
  core->watchConnection(Clock::now() + kTakeOver, weak_from_this(), run);
}

void ControlServer::Core::Connection::takePostedLocked(std::uint32_t events) {
  if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) readable = true;
  if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) peerShut = true;
  if (events & (EPOLLHUP | EPOLLERR)) hungUp = true;
  if (events & EPOLLOUT) writable = true;
}

// Does all there is to do.
void ControlServer::Core::Connection::workLocked(std::unique_lock<std::mutex>& lock) {
  if (refused) {
    discardLocked();
    if (!closed && (unwatched.load() || watchedFor != wantedEventsLocked())) watchSocketLocked();
    return;
  }
  // A request was answered on this thread: the client's next one may be there already.
  bool lookAgain = false;
  for (;;) {
    // What came meanwhile, for this turn (another thread left it here).
    if (posted.load(std::memory_order_relaxed) != 0) takePostedLocked(posted.exchange(0));
    // A batch handled to its end no longer holds back reading; only a small
    // one is kept, for the next read to reuse.
    if (!lineInUse && currentAt >= current.size() && current.capacity() > keptBatch()) retireCurrentLocked();
    if (writable) {
      writable = false;
      if (writeWatched) {
        sendLocked();
        if (pendingLocked() == 0 && writeWatched && fd >= 0) {
          writeWatched = false;
          watchSocketLocked();
        }
      }
    }
    // While this much waits and is being handled, it goes first: the bytes
    // read ahead, and the fresh pages they take, stay few.
    if (readable && !(held.load(std::memory_order_relaxed) >= kReadAhead && canHandleLocked())) readLocked();
    // The client is gone: its socket closes at once, and requests it sent
    // that are not yet handled are dropped.
    if (hungUp && !closed) closeLocked();
    if (canHandleLocked()) {
      // Answers given before the next handler runs, which may take long,
      // leave first, but for those held for this thread, which a look sends
      // should it not come back; before its line is taken, as a client found
      // gone drops it.
      if (pendingLocked() > 0 && !answersHeld) {
        sendLocked();
        if (!canHandleLocked()) continue;
      }
      // The request: one that waited, or the next line (an empty line is none).
      std::optional<Request> request = std::move(deferred);
      deferred.reset();
      std::string_view line;
      if (!request) {
        nextLineLocked(line);
        if (line.empty()) continue;
      }
      // A long line's tree is charged with its connection's spare buffer given back first.
      if (line.size() > JSONTree::kOnePassBytes) dropSpareLocked();
      lineInUse = inHandler = awaiting = true;
      handlerThread = std::this_thread::get_id();
      answered = false;
      // While the request is read and handled, another thread may serve the
      // socket. What came while this one ran waits for the handler, or for
      // a look shortly after.
      running.store(false, std::memory_order_relaxed);
      const std::uint32_t run = handlerRuns.load(std::memory_order_relaxed) + 1;
      handlerRuns.store(run);
      // A socket left unwatched is watched again by that look, should the handler take long.
      if (posted.load() != 0 || unwatched.load()) lookAfterHandlerRun(run);
      lock.unlock();
      Outcome outcome = Outcome::called;
      if (!request) {
        if (auto refusal = read(line, request)) {
          refuse(line, *refusal);
        } else if (!request) {
          outcome = Outcome::waits;  // its line is read again once there is room
        }
      }
      if (request) outcome = handle(std::move(*request));
      lock.lock();
      // Serving again (a thread that took over meanwhile has stopped, as it
      // let go of the lock) before the handler's end is seen.
      running.store(true, std::memory_order_relaxed);
      handlerRuns.store(run + 1);
      if (posted.load() != 0) takePostedLocked(posted.exchange(0));
      lineInUse = inHandler = false;
      if (answered || outcome != Outcome::called) awaiting = false;  // else the answer comes later and goes on from there
      if (outcome == Outcome::stopping) cutLocked();                  // nothing more is handled
      if (finishing || gone) dropCurrentLocked();
      if (pendingLocked() >= kSendEarly) sendLocked();
      lookAgain = !awaiting;
      continue;
    }
    // No request is handled next: what was kept for one goes back.
    if (!awaiting && !lineInUse) releaseReservation();
    if (endQueued && !awaiting && !lineInUse && !hasLinesLocked()) endRepliesLocked();
    sendLocked();
    closeWhenDoneLocked();
    leavePlaceLocked();
    if (!writable && !(readable && !readingDone && !closed) && !(hungUp && !closed) && !canHandleLocked()) {
      // A client that waits for each answer sends its next request at once:
      // taken here, it wakes no other thread. Else the socket is watched
      // again, for what the connection waits for now; not while another
      // thread waits on it, which does that once back.
      if (unwatched.load() && lookAgain && !closed && !readingDone && !pausedAt && pendingLocked() == 0) {
        lookAgain = false;
        if (!awaitRequestLocked(lock)) readable = true;
        continue;
      }
      if (!closed && !socketTaken && (unwatched.load() || watchedFor != wantedEventsLocked())) watchSocketLocked();
      dropSpareLocked();  // nothing more to read now
      linesWaiting.store(hasLinesLocked());
      return;
    }
  }
}

// The line read into the connection's memory: its tree measured first, and
// built only once the budget has taken its whole size. A tree the budget
// can't take now waits for room, its line kept and read again then (nothing
// in `into`, no failure), when no other line or request waits; else it is
// refused.
std::optional<ControlServer::Core::Connection::Refusal> ControlServer::Core::Connection::read(std::string_view line,
                                                                                          std::optional<Request>& into) {
  // Once read again, the line waits no more, whatever comes of it.
  struct EndsWait {
    Connection& c;
    bool waits = false;
    ~EndsWait() {
      if (!waits) c.leaveLineWait();
    }
  } wait{*this};
  // A plain request takes no tree and no memory.
  if (Request::readPlain(line, into)) return std::nullopt;
  std::optional<tl::expected<JSONTree, JSONError>> tree;
  if (line.size() <= JSONTree::kOnePassBytes) {
    // A short line, in one pass into the most its tree can take.
    try {
      tree.emplace(JSONTree::read(line, &strict));
      if (!*tree) return Refusal{"Malformed request: " + tree->error().description()};
    } catch (const std::bad_alloc&) {
      // Measured below, and room made for it.
      tree.reset();
    }
  }
  if (!tree) {
    auto size = JSONTree::measure(line);
    if (!size) return Refusal{"Malformed request: " + size.error().description()};
    for (bool shed = false;; shed = true) {
      try {
        tree.emplace(JSONTree::build(line, *size, &strict));
        break;
      } catch (const std::bad_alloc&) {
        // Connections not reading are cut to make room, once.
        if (!core->couldFit(*this, size->bytes())) return Refusal{std::string(kRequestTooLarge), true};
        if (!shed && core->shed(this, size->bytes())) continue;
        // The line stays where it is, read again once there is room.
        {
          std::lock_guard lock(mutex);
          if (finishing || gone) return Refusal{std::string(kRequestTooLarge), true};
          currentAt = static_cast<std::size_t>(line.data() - current.data());
          starving = true;
        }
        wait.waits = core->starveLine(*this, size->bytes());
        if (wait.waits) return std::nullopt;
        std::lock_guard lock(mutex);
        currentAt += line.size() + 1;
        starving = false;
        return Refusal{std::string(kRequestTooLarge), true};
      }
    }
  }
  auto checked = Request::fromTree(std::move(**tree), shared_from_this(), into);
  if (!checked) return Refusal{"Malformed request: " + checked.error().description()};
  return std::nullopt;
}

// A line refused for room is one whose JSON was read through: its id, when
// short once read, is found in its text and read on the stack (the budget
// is spent) and answered. The rest are answered without one.
void ControlServer::Core::Connection::refuse(std::string_view line, const Refusal& refusal) {
  if (!refusal.forRoom) return answerFailure("", refusal.text);
  // The longest text of a short id: each byte an escape of six, and its quotes.
  constexpr std::size_t kShortIdText = 6 * kShortId + 2;
  alignas(JSONNode::Cell) char room[sizeof(JSONNode::Cell) + kShortId];
  std::pmr::monotonic_buffer_resource stack(room, sizeof room, std::pmr::null_memory_resource());
  std::optional<JSONTree> tree;
  std::string_view id;
  if (const auto text = JSONTree::memberText(line, "id"); text && text->size() <= kShortIdText) {
    // Measured first: only an id whose read length is short is built.
    if (const auto size = JSONTree::measure(*text); size && size->cells == 1 && size->textBytes <= kShortId) {
      try {
        tree = JSONTree::build(*text, *size, &stack);
        id = tree->root().stringValue().value_or("");
      } catch (const std::bad_alloc&) {
        // Answered without it.
      }
    }
  }
  answerFailure(id, refusal.text);
}

// Calls the handler once the answer's reservation is charged, a thread
// called to the sockets first when none is left there; else the request
// waits (`deferred`) and is tried again when there may be room. A
// reservation that could never be charged is answered at once with the
// short failure, and so is a request whose sizing or handler throws. No
// call into the app once the server stops.
ControlServer::Core::Connection::Outcome ControlServer::Core::Connection::handle(Request&& request) {
  // Room for the answer's line, which echoes the id, the failure that may
  // stand in for it, and the ticket's copy of the id.
  std::size_t declared = core->limits.answerReserve;
  if (core->limits.answerBytes) {
    std::size_t asked = 0;
    switch (core->callApp([&] { asked = core->limits.answerBytes(request); })) {
      case AppCall::made: declared = std::max(declared, asked); break;
      case AppCall::threw: answerFailure(request.id(), kAppFailed); return Outcome::called;
      case AppCall::stopping: return Outcome::stopping;
    }
  }
  const std::size_t need =
      std::min(declared, core->limits.maxPendingBytes) + jsonStringSize(request.id()) + kFailureRoom + request.id().size();
  const Room room = reserve(need);
  if (room == Room::never) {
    answerFailure(request.id(), kAnswerTooLarge);
    return Outcome::called;
  }
  if (room == Room::later) {
    {
      std::lock_guard lock(mutex);
      if (finishing || gone) return Outcome::waits;
      deferred.emplace(std::move(request));
      starving = true;
    }
    core->starve(*this, need);
    return Outcome::waits;
  }
  // Everything the call needs is made first, so that the gate spans the call alone.
  std::optional<Reply> reply;
  try {
    reply.emplace(newReply(request.id()));
  } catch (const std::bad_alloc&) {
    answerFailure(request.id(), kAnswerTooLarge);
    return Outcome::called;
  }
  core->keepAWaiter();
  switch (core->callApp([&] { core->handler(std::move(request), std::move(*reply)); })) {
    case AppCall::made: return Outcome::called;
    // Unless the handler took the reply along, it answers here; else its
    // copies, let go of as the throw went, answered already.
    case AppCall::threw: Ticket::fail(*reply, kAppFailed); return Outcome::called;
    // The reply, dropped, answers a connection already cut.
    case AppCall::stopping: return Outcome::stopping;
  }
  return Outcome::called;
}

// Charges bytes for the answer to come, cutting connections that read
// nothing to make room.
ControlServer::Core::Connection::Room ControlServer::Core::Connection::reserve(std::size_t bytes) {
  // What the answer before left charged serves this one first. Nothing else
  // draws on it now: the request before is answered.
  if (reserved.load(std::memory_order_relaxed) >= bytes) return Room::taken;
  if (const std::size_t kept = reserved.exchange(0)) {
    if (kept >= bytes || core->charge(*this, bytes - kept, false)) {
      reserved.fetch_add(std::max(kept, bytes));
      return Room::taken;
    }
    core->discharge(*this, kept);
  }
  for (bool shed = false;; shed = true) {
    if (core->charge(*this, bytes, false)) {
      reserved.fetch_add(bytes);
      return Room::taken;
    }
    if (!core->couldFit(*this, bytes)) return Room::never;
    if (shed || !core->shed(this, bytes)) return Room::later;
  }
}

void ControlServer::Core::Connection::releaseReservation() {
  if (const std::size_t unused = reserved.exchange(0)) core->discharge(*this, unused);
}

ControlServerReply::Ticket::Ticket(ControlServer::Core::Connection& c) : id(&c.answers) {}

ControlServer::Reply ControlServer::Core::Connection::newReply(std::string_view requestId) {
  Ticket* ticket = keptTicket.exchange(nullptr);
  if (!ticket) ticket = new Ticket(*this);
  try {
    ticket->id.assign(requestId);
  } catch (...) {
    delete ticket;
    throw;
  }
  ticket->done.store(false, std::memory_order_relaxed);
  ticket->copies.store(1, std::memory_order_relaxed);
  ticket->connection = shared_from_this();
  return Reply(ticket);
}

void ControlServer::Core::Connection::ticketDone(Ticket* ticket) {
  std::shared_ptr<Connection> connection = std::move(ticket->connection);
  // No copy is left to answer at the same time.
  if (!ticket->done.load(std::memory_order_acquire)) {
    connection->answerFailure(ticket->id, "The request was dropped without an answer");
  }
  // A long id's memory goes back now; a short one costs none.
  ticket->id.clear();
  ticket->id.shrink_to_fit();
  delete connection->keptTicket.exchange(ticket);
  // The connection may go with this last hold on it, and its kept ticket with it.
}

void ControlServer::Core::Connection::answer(const ControlResponse& response, std::string_view requestId) {
  std::unique_lock lock(mutex);
  if (!gone && !finishing) putLineLocked(lock, &response, requestId, {});
  deliverLocked(lock);
}

void ControlServer::Core::Connection::answerFailure(std::string_view requestId, std::string_view text) {
  std::unique_lock lock(mutex);
  if (!gone && !finishing) putLineLocked(lock, nullptr, requestId, text);
  deliverLocked(lock);
}

char* ControlServer::Core::Connection::roomLocked(std::size_t bytes, std::pmr::memory_resource* memory) {
  if (bytes <= kPackedLine && !output.empty() && output.back().packed() && output.back().room() >= bytes) {
    return output.back().end();
  }
  if (bytes <= kPackedLine) {
    output.emplace_back(memory, kPackBlock, true);
  } else {
    output.emplace_back(memory, bytes, false);
  }
  return output.back().end();
}

void ControlServer::Core::Connection::commitLocked(std::size_t bytes) {
  output.back().grow(bytes);
  pendingBytes += bytes;
  setUnsentLocked();
}

// The line of an answer (or, without one, of the failure), asked of the
// connection's memory at its exact size before it is written: from the
// reservation, then the budget, cutting clients that don't read to make
// room. An answer that can't be charged, or would leave more than
// maxPendingBytes unsent, becomes the short failure.
void ControlServer::Core::Connection::putLineLocked(std::unique_lock<std::mutex>& lock, const ControlResponse* response,
                                                    std::string_view requestId, std::string_view failure) {
  std::string encodingError;
  if (response) {
    // A short answer is written at once into room for the most its line can
    // take (charged before it exists); its length is known once written.
    if (const auto most = ControlCoding::mostLineSize(*response);
        most && *most <= kPackedLine && pendingLocked() + *most <= core->limits.maxPendingBytes) {
      try {
        char* room = roomLocked(*most, &answers);
        commitLocked(static_cast<std::size_t>(ControlCoding::writeLine(*response, room) - room));
        return;
      } catch (const std::bad_alloc&) {
        // Counted exactly below, and room made for it.
      }
    }
    auto size = ControlCoding::lineSize(*response);
    if (!size) {
      encodingError = "Answer could not be encoded: " + size.error().description();
      failure = encodingError;
    } else if (pendingLocked() + *size <= core->limits.maxPendingBytes) {
      for (bool shed = false;; shed = true) {
        try {
          if (*size <= kWrittenLocked) {
            ControlCoding::writeLine(*response, roomLocked(*size, &answers));
            commitLocked(*size);
            return;
          }
          // A large line is written into its own block without holding the connection up.
          ControlBlock block(&answers, *size, false);
          lock.unlock();
          ControlCoding::writeLine(*response, block.data());
          lock.lock();
          if (gone || finishing) return;
          output.push_back(std::move(block));
          commitLocked(*size);
          return;
        } catch (const std::bad_alloc&) {
          if (shed || !core->couldFit(*this, *size)) break;
          lock.unlock();
          const bool room = core->shed(this, *size);
          lock.lock();
          if (gone || finishing) return;
          if (!room) break;
        }
      }
      failure = kAnswerTooLarge;
    } else {
      failure = kAnswerTooLarge;
    }
  }
  putFailureLocked(requestId, failure);
}

// A failure with the request's id; when even that can't be charged, with a
// short id or none (small and bounded: always taken).
void ControlServer::Core::Connection::putFailureLocked(std::string_view requestId, std::string_view failure) {
  try {
    const std::size_t size = failureLineSize(requestId, failure);
    writeFailureLine(roomLocked(size, &answers), requestId, failure);
    commitLocked(size);
  } catch (const std::bad_alloc&) {
    const std::string_view id = requestId.size() <= kShortId ? requestId : std::string_view();
    const std::size_t size = failureLineSize(id, failure);
    writeFailureLine(roomLocked(size, &granted), id, failure);
    commitLocked(size);
  }
}

// Past the output limit (only the server's own lines, after an answer that
// filled it, get there): what can be sent goes, else the client is cut.
void ControlServer::Core::Connection::boundOutputLocked() {
  if (pendingLocked() <= core->limits.maxPendingBytes) return;
  sendLocked();
  if (!finishing && !gone && pendingLocked() > core->limits.maxPendingBytes) cutLocked(Cut::unreadAnswers);
}

void ControlServer::Core::Connection::deliverLocked(std::unique_lock<std::mutex>& lock) {
  // Only now may the next request start: its answer comes after this one.
  answered = true;
  // Kept for the next line of the batch, which this thread handles at once;
  // else given back.
  if (!inHandler || currentAt >= current.size() || finishing || gone) releaseReservation();
  boundOutputLocked();
  const bool shedding = pendingLocked() > 0 && core->overBudget();
  if (inHandler) {
    // It leaves now, from the thread that gave it: the handler may block
    // after it. Only when that thread has more of the batch to handle next
    // is it kept to leave with the next answers, which spares the client a
    // wake-up per answer; a look shortly after sends it should the thread
    // not come back.
    if (handlerThread == std::this_thread::get_id() && (currentAt < current.size() || !waiting.empty()) &&
        pendingLocked() < kSendEarly && !finishing && !gone) {
      holdAnswersLocked();
    } else {
      sendLocked();
    }
  } else {
    // A late answer: the handler returned before it.
    awaiting = false;
    // Nobody serves it while this thread holds the lock.
    if (!finishing) {
      if (canHandleLocked()) {
        // The next request runs on a server thread, never on the one that answered.
        lock.unlock();
        core->queueJob(shared_from_this(), 0);
        if (shedding) core->shed(nullptr, 0);
        return;
      }
      if (endQueued && !hasLinesLocked()) endRepliesLocked();
      sendLocked();
      closeWhenDoneLocked();
      leavePlaceLocked();
    }
  }
  lock.unlock();
  if (shedding) core->shed(nullptr, 0);
}

void ControlServer::Core::Connection::holdAnswersLocked() {
  answersHeld = true;
  if (heldLookDue || closed) return;
  heldLookDue = true;
  // With no thread on the sockets to look, nobody would send them.
  if (!core->lookAtHeldAnswers(Clock::now() + kTakeOver, weak_from_this())) sendLocked();
}

void ControlServer::Core::Connection::sendHeldAnswers(bool now) {
  std::unique_lock lock(mutex, std::defer_lock);
  // Held by a thread that serves the connection, not in a handler: looked
  // at again shortly rather than waited for. This thread goes back to the
  // sockets, or sends every kept answer before it leaves them for a handler.
  if (!now && !lock.try_lock()) {
    core->lookAtHeldAnswers(Clock::now() + kTakeOver, weak_from_this());
    return;
  }
  if (!lock) lock.lock();
  heldLookDue = false;
  if (answersHeld) sendLocked();
}

void ControlServer::Core::Connection::readLocked() {
  // The thread waiting on the socket reads it, and looks again once back.
  if (socketTaken) {
    readable = false;
    return;
  }
  const LentBlock lent(*core);
  char* block = lent.get();
  while (!readingDone && !closed) {
    const std::size_t room = core->readRoom(*this);
    if (room == 0) {
      // Only a client that has sent more waits for room: one that sent
      // nothing is not read on past the budget, and its next bytes bring
      // an event.
      if (!peerShut && !hasUnreadLocked()) break;
      readable = false;  // a job reads on once there is room
      if (!pausedAt) pausedAt = Clock::now();
      linesWaiting.store(hasLinesLocked());
      core->pause(*this);
      return;
    }
    if (pausedAt) {
      // The time its bytes waited for the server is given back to the client.
      const auto now = Clock::now();
      idleSince += now - std::max(*pausedAt, idleSince);
      pausedAt.reset();
    }
    ssize_t n = ::recv(fd, block, room, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) endReadingLocked(std::nullopt);
      break;
    }
    if (n == 0) {
      endReadingLocked(std::nullopt);
      break;
    }
    heardAt = Clock::now();
    takeLocked(block, static_cast<std::size_t>(n));
    // A short read took all there was, and more brings a new event; but an
    // end of file that came with it brings none.
    if (static_cast<std::size_t>(n) < room && !peerShut) break;
  }
  readable = false;
  core->unpause(*this);
}

// Whether the socket holds bytes not yet read (the kernel's count); when it
// can't be told, it may.
bool ControlServer::Core::Connection::hasUnreadLocked() const {
  int unread = 0;
  return ::ioctl(fd, SIOCINQ, &unread) != 0 || unread > 0;
}

// Request bytes are kept in the connection's granted memory, charged by the
// capacity of their buffers as they are asked for; `held` counts the
// batches, for the bound of waiting requests.
void ControlServer::Core::Connection::takeLocked(const char* bytes, std::size_t n) {
  const void* last = ::memrchr(bytes, '\n', n);
  if (last) {
    const auto whole = static_cast<std::size_t>(static_cast<const char*>(last) - bytes) + 1;
    // A request has come; empty lines are none, and keep no place.
    if (!input.empty() || std::find_if(bytes, bytes + whole, [](char b) { return b != '\n'; }) != bytes + whole) {
      idleSince = Clock::now();
    }
    // The batch that is done with gives its buffer to the next when nothing
    // else waits and the buffer is small.
    const bool reuse = !lineInUse && currentAt >= current.size() && waiting.empty() && input.empty() &&
                       current.capacity() <= keptBatch();
    if (reuse) {
      const std::size_t was = current.empty() ? 0 : current.capacity();
      current.assign(bytes, whole);
      currentAt = 0;
      const std::size_t now = current.capacity();
      if (now > was) {
        held.fetch_add(now - was);
      } else if (now < was) {
        held.fetch_sub(was - now);
      }
    } else {
      const std::size_t size = input.size() + whole;
      std::pmr::string batch(&granted);
      // The last batch's buffer, already charged and its pages in use, when
      // it is large enough.
      const bool spare = spareBatch.capacity() > keptBatch() && spareBatch.capacity() >= size;
      if (spare) {
        batch.swap(spareBatch);
        batch.clear();
      } else {
        // Counted as the line's before it is charged.
        lineMoving = size + size / 8 + 1;
        batch.reserve(size);
      }
      batch.append(input.data(), input.size());
      batch.append(bytes, whole);
      held.fetch_add(batch.capacity());
      lineMoving = 0;
      if (spare) spared.store(0);  // counted as waiting first
      waiting.push_back(std::move(batch));
      dropInputLocked();
    }
    bytes += whole;
    n -= whole;
    core->lineEnded(*this);
  }
  if (n > 0) {
    inputSize = input.size() + n;  // counted as a line before it is charged
    if (input.size() + n > input.capacity()) {
      // Grown by an eighth at least, not doubled: a long line costs little more than its length.
      const std::size_t grown = std::max(input.size() + n, input.size() + input.size() / 8);
      // The old buffer is held until the new one has its bytes: both count as the line's.
      lineMoving = input.capacity();
      input.reserve(grown);
      lineMoving = 0;
    }
    input.insert(input.end(), bytes, bytes + n);
  }
  inputSize = input.size();
  if (input.size() > core->limits.maxRequestBytes) {
    endReadingLocked(ControlResponse::failure(
        "", "Request too long: over " + std::to_string(core->limits.maxRequestBytes / 1048576) + " MB without a newline"));
  }
}

// No more reading: the requests read are still answered, then the final
// answer if any, then the connection closes once all is sent.
void ControlServer::Core::Connection::endReadingLocked(std::optional<ControlResponse> final) {
  readingDone = true;
  readable = false;
  core->unpause(*this);
  core->lineEnded(*this);  // its unfinished line is dropped
  dropInputLocked();
  if (finishing || gone) return;
  endQueued = true;
  finalAnswer = std::move(final);
}

// A client past the cap: its bytes are thrown away until its request has come.
void ControlServer::Core::Connection::discardLocked() {
  readable = false;
  const LentBlock lent(*core);
  char* block = lent.get();
  while (!closed) {
    ssize_t n = ::recv(fd, block, kControlReadBlock, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !hungUp) return;
    if (n <= 0 || ::memchr(block, '\n', static_cast<std::size_t>(n)) ||
        (discarded += static_cast<std::size_t>(n)) > core->limits.smallAllowance) {
      closeLocked();
    }
  }
}

bool ControlServer::Core::Connection::nextLineLocked(std::string_view& line) {
  for (;;) {
    if (currentAt < current.size()) {
      const char* start = current.data() + currentAt;
      const auto* newline = static_cast<const char*>(std::memchr(start, '\n', current.size() - currentAt));
      line = std::string_view(start, static_cast<std::size_t>(newline - start));
      currentAt = static_cast<std::size_t>(newline - current.data()) + 1;
      return true;
    }
    retireCurrentLocked();
    if (waiting.empty()) return false;
    current = std::move(waiting.front());
    waiting.pop_front();
  }
}

// Sends every answer ready, many blocks a call, as far as the socket takes it.
void ControlServer::Core::Connection::sendLocked() {
  answersHeld = false;  // they leave now, or once the client reads
  bool sentAny = false;
  while (pendingLocked() > 0 && !gone && !finishing) {
    iovec parts[kLinesPerSend];
    int count = 0;
    for (auto it = output.begin(); it != output.end() && count < kLinesPerSend; ++it, ++count) {
      const std::size_t from = count == 0 ? sent : 0;
      parts[count] = iovec{it->data() + from, it->size() - from};
    }
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = static_cast<std::size_t>(count);
    // One block, as every answer of a client that waits for each: the plain
    // call, which spares the kernel reading the message's parts.
    ssize_t n = count == 1 ? ::send(fd, parts[0].iov_base, parts[0].iov_len, MSG_NOSIGNAL | MSG_DONTWAIT)
                           : ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        setUnsentLocked();
        return watchWriteLocked();
      }
      return closeLocked();  // the client is gone
    }
    auto done = static_cast<std::size_t>(n);
    sentAny = sentAny || done > 0;
    sentTotal += done;
    pendingBytes -= done;
    // Blocks fully sent give their memory back at once.
    while (done > 0) {
      const std::size_t rest = output.front().size() - sent;
      if (done < rest) {
        sent += done;
        break;
      }
      done -= rest;
      output.pop_front();
      sent = 0;
    }
  }
  setUnsentLocked();
  if (pendingLocked() == 0) {
    if (sentAny) idleSince = Clock::now();  // every answer is out
    look.reset();                            // the wait is over
  }
}

// What the client has taken: the bytes its socket still holds unread, and
// what was sent in all.
ReadingLook ControlServer::Core::Connection::seenLocked() const {
  int unread = 0;
  if (fd < 0 || ::ioctl(fd, SIOCOUTQ, &unread) != 0) unread = 0;
  return ReadingLook{static_cast<std::size_t>(std::max(unread, 0)), sentTotal};
}

// A look at the client's reading: the time it was last seen taking bytes
// moves on when it took some since the last look. The first look of a wait
// starts its clock.
void ControlServer::Core::Connection::lookLocked(Clock::time_point now) {
  const ReadingLook seen = seenLocked();
  if (!look || tookBytes(*look, seen)) {
    look = seen;
    lookedReading = now;
  }
}

std::optional<Clock::time_point> ControlServer::Core::Connection::lookAtClient(Clock::time_point now) {
  std::lock_guard lock(mutex);
  if (closed || finishing) return std::nullopt;
  std::optional<Clock::time_point> seen;
  if (pendingLocked() > 0) {
    lookLocked(now);
    seen = lookedReading;
  }
  if (const auto heard = quietSinceLocked()) seen = std::max(seen.value_or(*heard), *heard);
  return seen;
}

std::optional<Clock::time_point> ControlServer::Core::Connection::quietSinceLocked() const {
  // Bytes waiting unread are the client's, sent; the server is behind.
  if (closed || input.empty() || paused.load() || hasUnreadLocked()) return std::nullopt;
  return heardAt;
}

void ControlServer::Core::Connection::watchWriteLocked() {
  // The client is behind: its wait starts here, if it has not already.
  if (!look) lookLocked(Clock::now());
  if (writeWatched || fd < 0) return;
  writeWatched = true;
  watchSocketLocked();
  scheduleCheckLocked(lookedReading + core->limits.stallLimit);
}

void ControlServer::Core::Connection::watchSocketLocked() {
  // Cleared before the socket is watched: a report after it marks it again.
  unwatched.store(false);
  if (fd < 0) return;
  watchedFor = wantedEventsLocked();
  changeInEpoll(core->epollFd, fd, watchedFor, tag);
}

// Only what can be taken now: bytes waiting for room, or an end already
// seen, would be reported again at once.
std::uint32_t ControlServer::Core::Connection::wantedEventsLocked() const {
  std::uint32_t events = EPOLLET | EPOLLONESHOT;
  if (!readingDone && !pausedAt) events |= EPOLLIN;
  if (!peerShut) events |= EPOLLRDHUP;
  if (writeWatched) events |= EPOLLOUT;
  return events;
}

void ControlServer::Core::Connection::scheduleCheckLocked(Clock::time_point at) {
  if (closed || (nextCheck && *nextCheck <= at)) return;
  nextCheck = at;
  core->watchConnection(at, weak_from_this());
}

void ControlServer::Core::Connection::check(Clock::time_point now, std::uint32_t handlerRun) {
  if (handlerRun != 0) {
    // What came while a run of the handler goes on, and its socket, when
    // one still does: a look is set for one run at a time, so a later run
    // than the one it was set for is looked at too.
    handlerLookDue.store(false);
    if ((posted.load() != 0 || unwatched.load()) && (handlerRuns.load() & 1)) serve(0, true);
    return;
  }
  // What came while a handler ran, and is not yet taken in.
  if (posted.load() != 0) serve(0, true);
  std::lock_guard lock(mutex);
  if (nextCheck && *nextCheck <= now) nextCheck.reset();
  if (closed) return;
  // Answers its client takes none of for the whole stall limit.
  if (writeWatched && pendingLocked() > 0) {
    lookLocked(now);
    const auto deadline = lookedReading + core->limits.stallLimit;
    if (now >= deadline) return cutLocked(Cut::unreadAnswers);
    return scheduleCheckLocked(deadline);
  }
  // A place held with no request on its way for the whole request limit.
  const auto limit = core->limits.requestLimit;
  if (limit > Clock::duration::zero() && waitsForRequestLocked() && now >= idleSince + limit) cutLocked(Cut::noRequest);
}

void ControlServer::Core::Connection::endRepliesLocked() {
  endQueued = false;
  if (finalAnswer && !gone && !finishing) {
    const std::string text = controlAnswerLine(*finalAnswer, "");
    std::memcpy(roomLocked(text.size(), &granted), text.data(), text.size());
    commitLocked(text.size());
    boundOutputLocked();
  }
  finalAnswer.reset();
  repliesDone = true;
}

void ControlServer::Core::Connection::closeWhenDoneLocked() {
  if (repliesDone && pendingLocked() == 0) closeLocked();
}

// Closes the socket, drops the requests not yet handled, and leaves the table.
void ControlServer::Core::Connection::closeLocked() {
  if (closed) return;
  closed = true;
  gone = true;
  dropOutputLocked();
  dropInputLocked();
  // Nobody is left to answer: requests not yet handled are dropped.
  dropWaitingLocked();
  if (!lineInUse) dropCurrentLocked();
  dropSpareLocked();
  deferred.reset();
  if (fd >= 0) {
    ::epoll_ctl(core->epollFd, EPOLL_CTL_DEL, fd, nullptr);
    if (socketTaken) {
      // The thread reading it is woken, and closes it once back: until then
      // its number can't go to another client's socket under that read.
      ::shutdown(fd, SHUT_RDWR);
      closingFd = fd;
    } else {
      ::close(fd);
    }
    fd = -1;
  }
  writeWatched = false;
  core->unpause(*this);
  core->lineEnded(*this);  // its line is dropped, and the next is read on
  leaveLineWait();
  leavePlaceLocked();
}

// The place is free once the socket is closed and no request is left to
// handle: until then the connection may still hold a thread in its handler,
// and stays in the table, where stopping finds it.
void ControlServer::Core::Connection::leavePlaceLocked() {
  if (left || !closed || lineInUse || (!finishing && hasLinesLocked())) return;
  left = true;
  core->forget(*this);
}

void ControlServer::Core::Connection::cutLocked(Cut why) {
  if (finishing) return;
  tellLocked(why);
  finishing = true;
  dropWaitingLocked();
  if (!lineInUse) dropCurrentLocked();
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  closeLocked();
  leavePlaceLocked();
}

// Why the client is given up, as the last line it reads: only when every
// answer before it has left whole (a client that reads none of them would
// never see it) and its socket takes it at once. Past the cap, it was told
// already.
void ControlServer::Core::Connection::tellLocked(Cut why) {
  std::string_view text;
  switch (why) {
    case Cut::stopping: return;
    case Cut::noRequest: text = kNoRequestText; break;
    case Cut::slowRequest: text = kSlowRequestText; break;
    case Cut::unreadAnswers: text = kUnreadAnswersText; break;
    case Cut::unwatched: text = kUnwatchedText; break;
  }
  if (refused || closed || gone || fd < 0 || pendingLocked() > 0) return;
  char line[512];
  const std::size_t size = failureLineSize("", text);
  if (size > sizeof line) return;
  writeFailureLine(line, "", text);
  (void)!::send(fd, line, size, MSG_NOSIGNAL | MSG_DONTWAIT);
}

void ControlServer::Core::Connection::dropInputLocked() {
  if (input.capacity() == 0) return;
  std::pmr::vector<char>(&granted).swap(input);
  inputSize = 0;
}

void ControlServer::Core::Connection::dropCurrentLocked() {
  if (current.empty()) return;
  held.fetch_sub(current.capacity());
  std::pmr::string(&granted).swap(current);
  currentAt = 0;
}

// A batch handled to its end: while more are read, its buffer (charged, its
// pages in use) serves the next one, unless the budget is short or reading
// waits for the room it gives back.
void ControlServer::Core::Connection::retireCurrentLocked() {
  const std::size_t capacity = current.capacity();
  if (current.empty() || capacity <= keptBatch() || capacity > kSpareBatch || capacity <= spareBatch.capacity() ||
      paused.load() || core->heldTotal.load() + capacity > core->limits.memoryBudget / 4) {
    return dropCurrentLocked();
  }
  spared.store(capacity);  // counted as spare before it is no longer waiting
  held.fetch_sub(capacity);
  current.swap(spareBatch);
  std::pmr::string(&granted).swap(current);
  currentAt = 0;
}

void ControlServer::Core::Connection::dropSpareLocked() {
  if (spareBatch.capacity() <= keptBatch()) return;
  std::pmr::string(&granted).swap(spareBatch);
  spared.store(0);
}

// Its whole line no longer waits for room, if it did.
void ControlServer::Core::Connection::leaveLineWait() {
  // Only this connection names itself there, so a look that finds another
  // (the common case, every request) needs no exchange.
  Connection* self = this;
  if (core->lineWaiter.load(std::memory_order_relaxed) == self) core->lineWaiter.compare_exchange_strong(self, nullptr);
}

void ControlServer::Core::Connection::dropWaitingLocked() {
  std::size_t size = 0;
  for (const auto& batch : waiting) size += batch.capacity();
  std::pmr::deque<std::pmr::string>(&granted).swap(waiting);
  if (size > 0) held.fetch_sub(size);
}

void ControlServer::Core::Connection::dropOutputLocked() {
  std::pmr::deque<ControlBlock>(&granted).swap(output);
  answersHeld = false;
  sent = 0;
  pendingBytes = 0;
  setUnsentLocked();
}

// --- the reply ---

void ControlServerReply::operator()(ControlResponse response) const {
  if (ticket_ && !ticket_->done.exchange(true)) ticket_->connection->answer(response, ticket_->id);
}

void ControlServerReply::Ticket::fail(const ControlServerReply& reply, std::string_view text) {
  Ticket* const ticket = reply.ticket_;
  if (ticket && !ticket->done.exchange(true)) ticket->connection->answerFailure(ticket->id, text);
}

ControlServerReply::ControlServerReply(const ControlServerReply& other) noexcept : ticket_(other.ticket_) {
  if (ticket_) ticket_->copies.fetch_add(1, std::memory_order_relaxed);
}

ControlServerReply::~ControlServerReply() {
  // The only copy left can't be copied by anyone else meanwhile.
  if (ticket_ && (ticket_->copies.load(std::memory_order_acquire) == 1 ||
                  ticket_->copies.fetch_sub(1, std::memory_order_acq_rel) == 1)) {
    ControlServer::Core::Connection::ticketDone(ticket_);
  }
}

}  // namespace vesk
