// One connection of the control server: reading request lines within its
// share of the budget, handling them one at a time in their order, sending
// the answers, and closing. The model is at the top of control_server.h.
#include "VeskCore/core/control_connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace vesk {

namespace {

using Clock = std::chrono::steady_clock;

// Answers gathered this far leave before the rest of a batch is handled.
constexpr std::size_t kSendEarly = 64 * 1024;
// Handling waits while this much of a connection's output is unsent.
constexpr std::size_t kHighWater = 1024 * 1024;
// An output buffer grown past this is given back once it is sent.
constexpr std::size_t kKeptOutput = 64 * 1024;

constexpr std::string_view kAnswerTooLarge =
    "The answer is larger than the memory Vesk has left for answers now. Try again in a moment.";

// An answer's line is at least this long: what the budget charges before
// the line is made. Walks the value without recursion.
std::size_t leastLineBytes(const ControlResponse& response) {
  std::size_t bytes = 48 + response.id.size() + (response.error ? response.error->size() : 0);
  if (!response.result) return bytes;
  std::vector<const JSONValue*> left{&*response.result};
  while (!left.empty()) {
    const JSONValue* value = left.back();
    left.pop_back();
    if (const auto* text = value->stringValue()) {
      bytes += text->size() + 2;
    } else if (const auto* array = value->arrayValue()) {
      bytes += 2 + array->size();
      for (const auto& element : *array) left.push_back(&element);
    } else if (value->kind() == JSONValue::Kind::object) {
      bytes += 2;
      for (const auto& [key, member] : value->objectValue()) {
        bytes += key.size() + 4;
        left.push_back(&member);
      }
    } else {
      bytes += 5;
    }
  }
  return bytes;
}

}  // namespace

std::string controlAnswerLine(const ControlResponse& response, const std::string& requestId) {
  auto line = ControlCoding::encodeLine(response);
  if (line) return std::move(*line);
  auto failure =
      ControlCoding::encodeLine(ControlResponse::failure(requestId, "Answer could not be encoded: " + line.error().description()));
  return failure ? std::move(*failure) : std::string();
}

ControlServer::Core::Connection::Connection(std::shared_ptr<Core> c, int descriptor, bool isRefused)
    : core(std::move(c)), refused(isRefused), fd(descriptor), lastProgress(Clock::now()), idleSince(lastProgress) {}

ControlServer::Core::Connection::~Connection() {
  Connection* self = this;
  core->finisher.compare_exchange_strong(self, nullptr);
  // Whatever is still charged (an answer's reservation) goes back.
  if (const std::size_t still = charged.load()) core->discharge(*this, still);
}

bool ControlServer::Core::Connection::canHandleLocked() const {
  // Past the budget a connection whose answers wait starts no more: its
  // client reads them first.
  return !finishing && !gone && !awaiting && !lineInUse && !starving.load() && hasLinesLocked() &&
         pendingLocked() <= highWater() && (pendingLocked() == 0 || !core->overBudget());
}

// Holding its place while nothing is asked of the app.
bool ControlServer::Core::Connection::waitsForRequestLocked() const {
  if (refused) return true;
  return !readingDone && !lineInUse && !awaiting && !hasLinesLocked() && pendingLocked() == 0;
}

std::size_t ControlServer::Core::Connection::highWater() const {
  return std::min(kHighWater, core->limits.maxPendingBytes / 2);
}

std::size_t ControlServer::Core::Connection::keptBatch() const {
  return std::min(core->limits.maxWaitingBytes, core->limits.smallAllowance) / 2;
}

void ControlServer::Core::Connection::serve(std::uint32_t events) {
  std::unique_lock lock(mutex);
  if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) readable = true;
  if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) peerShut = true;
  if (events & (EPOLLHUP | EPOLLERR)) hungUp = true;
  if (events & EPOLLOUT) writable = true;
  if (running) return;  // the thread serving it sees what came
  running = true;
  if (workLocked(lock)) running = false;
}

// Does all there is to do; answers false when another thread took over
// while this one was in the handler.
bool ControlServer::Core::Connection::workLocked(std::unique_lock<std::mutex>& lock) {
  if (refused) {
    discardLocked();
    return true;
  }
  for (;;) {
    // A batch handled to its end no longer holds back reading; only a small
    // one is kept, for the next read to reuse.
    if (!lineInUse && currentAt >= current.size() && current.capacity() > keptBatch()) dropCurrentLocked();
    if (writable) {
      writable = false;
      if (writeWatched) {
        sendLocked();
        if (pendingLocked() == 0 && writeWatched && fd >= 0) {
          writeWatched = false;
          changeInEpoll(core->epollFd, fd, kControlConnectionEvents, tag);
        }
      }
    }
    if (readable) readLocked();
    // The client is gone: its socket closes at once, and requests it sent
    // that are not yet handled are dropped.
    if (hungUp && !closed) closeLocked();
    if (canHandleLocked()) {
      // The request: one that waited, or the next line (an empty line is none).
      std::optional<Decoded> request = std::move(deferred);
      deferred.reset();
      std::string_view line;
      if (!request) {
        nextLineLocked(line);
        if (line.empty()) continue;
      }
      lineInUse = inHandler = awaiting = true;
      answered = false;
      // While the request is read and handled, another thread may serve the socket.
      running = false;
      lock.unlock();
      if (!request) request.emplace(ControlCoding::decodeRequest(line));
      const Outcome outcome = handle(std::move(*request));
      lock.lock();
      lineInUse = inHandler = false;
      if (answered || outcome != Outcome::called) awaiting = false;  // else the answer comes later and goes on from there
      if (outcome == Outcome::stopping) cutLocked();                  // nothing more is handled
      if (finishing || gone) dropCurrentLocked();
      if (running) return false;
      running = true;
      if (pendingLocked() >= kSendEarly) sendLocked();
      continue;
    }
    if (endQueued && !awaiting && !lineInUse && !hasLinesLocked()) endRepliesLocked();
    sendLocked();
    closeWhenDoneLocked();
    leavePlaceLocked();
    if (!writable && !(readable && !readingDone && !closed) && !(hungUp && !closed) && !canHandleLocked()) return true;
  }
}

// Calls the handler once the answer's reservation is charged and a thread
// is left on the sockets; else the request waits (`deferred`) and is tried
// again when there may be room. Not once the server stops.
ControlServer::Core::Connection::Outcome ControlServer::Core::Connection::handle(Decoded request) {
  // Room for the answer, its id included (a failure carries it too).
  std::size_t need = core->limits.answerReserve;
  if (request && core->limits.answerBytes) need = std::max(need, core->limits.answerBytes(*request));
  need = std::min(need, core->limits.maxPendingBytes) + (request ? request->id.size() : 0) + 64;
  const bool reservedRoom = reserve(need);
  if (!reservedRoom || !core->handlerStarts()) {
    if (reservedRoom) {
      std::lock_guard lock(mutex);
      reserved -= need;
      core->discharge(*this, need);
    }
    {
      std::lock_guard lock(mutex);
      if (finishing || gone) return Outcome::waits;
      deferred.emplace(std::move(request));
      starving = true;
    }
    core->starve(*this, reservedRoom ? 0 : need);
    return Outcome::waits;
  }
  Outcome outcome = Outcome::called;
  if (!request) {
    answer(ControlResponse::failure("", "Malformed request: " + request.error().description()), "");
  } else {
    // Everything the call needs is made first, so that the gate spans the call alone.
    auto ticket = std::make_shared<Ticket>(shared_from_this(), request->id);
    Reply reply = [ticket = std::move(ticket)](ControlResponse response) { ticket->deliver(response); };
    if (core->enterGate()) {
      core->handler(std::move(*request), std::move(reply));
    } else {
      outcome = Outcome::stopping;  // the reply, dropped, answers a connection already cut
    }
  }
  core->handlerEnds();
  return outcome;
}

// Charges bytes for the answer to come, cutting connections that read
// nothing to make room.
bool ControlServer::Core::Connection::reserve(std::size_t bytes) {
  for (bool shed = false;; shed = true) {
    {
      std::lock_guard lock(mutex);
      if (core->charge(*this, bytes, false)) {
        reserved += bytes;
        return true;
      }
    }
    if (shed || !core->shed(this, bytes)) return false;
  }
}

void ControlServer::Core::Connection::answer(const ControlResponse& response, const std::string& requestId) {
  std::unique_lock lock(mutex);
  std::size_t covered = reserved;
  reserved = 0;
  std::string line;
  if (!gone && !finishing) {
    // The line is charged before it is made: past its reservation, from the
    // budget, or it becomes a short failure.
    const std::size_t least = leastLineBytes(response);
    bool fits = least <= covered;
    if (!fits) {
      const std::size_t extra = least - covered;
      fits = core->charge(*this, extra, false);
      if (!fits) {
        lock.unlock();
        fits = core->shed(this, extra);
        lock.lock();
        fits = fits && core->charge(*this, extra, false);
      }
      if (fits) covered += extra;
    }
    // A large line is made without holding the connection up.
    const bool large = least > kSendEarly;
    if (large) lock.unlock();
    line = fits ? controlAnswerLine(response, requestId)
                : controlAnswerLine(ControlResponse::failure(requestId, std::string(kAnswerTooLarge)), requestId);
    if (large) lock.lock();
  }
  // Only now may the next request start: its answer comes after this one.
  answered = true;
  appendLocked(std::move(line));
  core->discharge(*this, covered);
  const bool shedding = pendingLocked() > 0 && core->overBudget();
  if (inHandler) {
    // The answers of a batch leave together once its last is given, not when the handler returns.
    if (currentAt >= current.size()) sendLocked();
  } else {
    // A late answer: the handler returned before it.
    awaiting = false;
    if (!running && !finishing) {
      if (canHandleLocked()) {
        // The next request runs on a server thread, never on the one that answered.
        lock.unlock();
        core->queueJob(shared_from_this(), 0);
        if (shedding) core->shed(this, 0);
        return;
      }
      if (endQueued && !hasLinesLocked()) endRepliesLocked();
      sendLocked();
      closeWhenDoneLocked();
      leavePlaceLocked();
    }
  }
  lock.unlock();
  if (shedding) core->shed(this, 0);
}

void ControlServer::Core::Connection::readLocked() {
  const LentBlock lent(*core);
  char* block = lent.get();
  while (!readingDone && !closed) {
    const std::size_t room = core->readRoom(*this);
    if (room == 0) {
      readable = false;  // a job reads on once there is room
      core->pause(*this);
      return;
    }
    ssize_t n = ::read(fd, block, room);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) endReadingLocked(std::nullopt);
      break;
    }
    if (n == 0) {
      endReadingLocked(std::nullopt);
      break;
    }
    takeLocked(block, static_cast<std::size_t>(n));
    // A short read took all there was, and more brings a new event; but an
    // end of file that came with it brings none.
    if (static_cast<std::size_t>(n) < room && !peerShut) break;
  }
  readable = false;
  core->unpause(*this);
}

// Every buffer of request bytes is counted in the budget by its capacity,
// so that what the budget allows is what the server holds.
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
        core->charge(*this, now - was, true);
      } else if (now < was) {
        releaseLocked(was - now);
      }
    } else {
      const std::size_t size = input.size() + whole;
      held.fetch_add(size);
      core->charge(*this, size, true);
      std::string batch;
      batch.reserve(size);
      batch.append(input.data(), input.size());
      batch.append(bytes, whole);
      if (batch.capacity() != size) {
        held.fetch_add(batch.capacity() - size);
        core->charge(*this, batch.capacity() - size, true);
      }
      waiting.push_back(std::move(batch));
      dropInputLocked();
    }
    bytes += whole;
    n -= whole;
    Connection* self = this;
    core->finisher.compare_exchange_strong(self, nullptr);  // its line has ended
  }
  if (n > 0) {
    if (input.size() + n > input.capacity()) {
      // Grown by an eighth at least, not doubled: a long line costs little more than its length.
      const std::size_t capacity = std::max(input.size() + n, input.size() + input.size() / 8);
      core->charge(*this, capacity - input.capacity(), true);
      input.reserve(capacity);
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
  Connection* self = this;
  core->finisher.compare_exchange_strong(self, nullptr);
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
    ssize_t n = ::read(fd, block, kControlReadBlock);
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
    dropCurrentLocked();
    if (waiting.empty()) return false;
    current = std::move(waiting.front());
    waiting.pop_front();
  }
}

void ControlServer::Core::Connection::appendLocked(std::string line) {
  if (gone || finishing || line.empty()) return;
  if (pendingLocked() == 0) {
    lastProgress = Clock::now();  // the stall clock runs while output waits
    output = std::move(line);
    sent = 0;
  } else {
    if (sent > output.size() / 2) {
      output.erase(0, sent);
      sent = 0;
    }
    output += line;
  }
  countOutputLocked();
  setUnsentLocked();
  if (pendingLocked() <= core->limits.maxPendingBytes) return;
  sendLocked();
  if (!finishing && !gone && pendingLocked() > core->limits.maxPendingBytes) cutLocked();
}

// Sends every answer ready in one call, as far as the socket takes it.
void ControlServer::Core::Connection::sendLocked() {
  while (pendingLocked() > 0 && !gone && !finishing) {
    ssize_t n = ::send(fd, output.data() + sent, pendingLocked(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        setUnsentLocked();
        return watchWriteLocked();
      }
      return closeLocked();  // the client is gone
    }
    sent += static_cast<std::size_t>(n);
    lastProgress = Clock::now();
    // A large buffer mostly sent gives its memory back as it goes: it holds
    // little more than its unsent part (charged before it is copied).
    if (sent > kKeptOutput && sent > output.size() / 2 && output.size() > sent) {
      const std::size_t rest = output.size() - sent;
      core->charge(*this, rest, true);
      const std::size_t was = outputCounted;
      std::string(output, sent).swap(output);
      outputCounted = rest;
      sent = 0;
      core->discharge(*this, was);
      countOutputLocked();
    }
  }
  setUnsentLocked();
  if (pendingLocked() == 0 && !output.empty()) {
    idleSince = Clock::now();  // every answer is out
    if (output.capacity() > kKeptOutput) {
      std::string().swap(output);
    } else {
      output.clear();
    }
    sent = 0;
    countOutputLocked();
    setUnsentLocked();
  }
}

// The budget counts the output buffer by the memory it takes.
void ControlServer::Core::Connection::countOutputLocked() {
  const std::size_t now = output.capacity();
  if (now == outputCounted) return;
  if (now > outputCounted) {
    core->charge(*this, now - outputCounted, true);
  } else {
    core->discharge(*this, outputCounted - now);
  }
  outputCounted = now;
}

void ControlServer::Core::Connection::watchWriteLocked() {
  if (writeWatched || fd < 0) return;
  writeWatched = true;
  changeInEpoll(core->epollFd, fd, kControlConnectionEvents | EPOLLOUT, tag);
  scheduleCheckLocked(lastProgress + core->limits.stallLimit);
}

void ControlServer::Core::Connection::scheduleCheckLocked(Clock::time_point at) {
  if (closed || (nextCheck && *nextCheck <= at)) return;
  nextCheck = at;
  core->watchConnection(at, weak_from_this());
}

void ControlServer::Core::Connection::check(Clock::time_point now) {
  std::lock_guard lock(mutex);
  if (nextCheck && *nextCheck <= now) nextCheck.reset();
  if (closed) return;
  // Answers that make no sending progress for the whole stall limit.
  if (writeWatched && pendingLocked() > 0) {
    const auto deadline = lastProgress + core->limits.stallLimit;
    if (now >= deadline) return cutLocked();
    return scheduleCheckLocked(deadline);
  }
  // A place held with no request on its way for the whole request limit.
  const auto limit = core->limits.requestLimit;
  if (limit > Clock::duration::zero() && waitsForRequestLocked() && now >= idleSince + limit) cutLocked();
}

void ControlServer::Core::Connection::endRepliesLocked() {
  endQueued = false;
  if (finalAnswer) appendLocked(controlAnswerLine(*finalAnswer, ""));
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
  std::string().swap(output);
  sent = 0;
  countOutputLocked();
  setUnsentLocked();
  dropInputLocked();
  // Nobody is left to answer: requests not yet handled are dropped.
  dropWaitingLocked();
  if (!lineInUse) dropCurrentLocked();
  deferred.reset();
  if (fd >= 0) {
    ::epoll_ctl(core->epollFd, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
    fd = -1;
  }
  writeWatched = false;
  core->unpause(*this);
  Connection* self = this;
  core->finisher.compare_exchange_strong(self, nullptr);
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

void ControlServer::Core::Connection::cutLocked() {
  if (finishing) return;
  finishing = true;
  dropWaitingLocked();
  if (!lineInUse) dropCurrentLocked();
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  closeLocked();
  leavePlaceLocked();
}

void ControlServer::Core::Connection::dropInputLocked() {
  if (input.capacity() == 0) return;
  const std::size_t size = input.capacity();
  std::vector<char>().swap(input);
  inputSize = 0;
  core->discharge(*this, size);
}

void ControlServer::Core::Connection::dropCurrentLocked() {
  if (current.empty()) return;
  const std::size_t size = current.capacity();
  std::string().swap(current);
  currentAt = 0;
  releaseLocked(size);
}

void ControlServer::Core::Connection::dropWaitingLocked() {
  std::size_t size = 0;
  for (const auto& batch : waiting) size += batch.capacity();
  waiting.clear();
  if (size > 0) releaseLocked(size);
}

void ControlServer::Core::Connection::releaseLocked(std::size_t bytes) {
  held.fetch_sub(bytes);
  core->discharge(*this, bytes);
}

// What the budget's cut reads: the unsent part, and when it last moved.
void ControlServer::Core::Connection::setUnsentLocked() {
  unsent.store(pendingLocked(), std::memory_order_relaxed);
  progressAt.store(lastProgress.time_since_epoch().count(), std::memory_order_relaxed);
}

}  // namespace vesk
