// The control server's places and its memory budget: the table of
// connections by tag, what each may read while the budget is spent, and the
// connections cut when waiting answers pass it. The model is at the top of
// control_server.h.
#include <algorithm>

#include "VeskCore/core/control_connection.h"

namespace vesk {

// --- the table ---

void ControlServer::Core::enroll(const std::shared_ptr<Connection>& c) {
  std::lock_guard lock(tableMutex);
  std::uint32_t index;
  if (!freeSlots.empty()) {
    index = freeSlots.back();
    freeSlots.pop_back();
  } else {
    index = static_cast<std::uint32_t>(slots.size());
    slots.emplace_back();
  }
  auto& slot = slots[index];
  slot.connection = c;
  ++slot.generation;
  c->tag = (static_cast<std::uint64_t>(slot.generation) << 32) | index;
}

std::shared_ptr<ControlServer::Core::Connection> ControlServer::Core::find(std::uint64_t tag) {
  std::lock_guard lock(tableMutex);
  const auto index = static_cast<std::uint32_t>(tag);
  if (index >= slots.size() || slots[index].generation != static_cast<std::uint32_t>(tag >> 32)) return nullptr;
  return slots[index].connection;
}

// The connection's place is free for the next client.
void ControlServer::Core::forget(Connection& c) {
  std::shared_ptr<Connection> last;
  {
    std::lock_guard lock(tableMutex);
    const auto index = static_cast<std::uint32_t>(c.tag);
    if (index < slots.size() && slots[index].connection.get() == &c) {
      last = std::move(slots[index].connection);
      ++slots[index].generation;  // a late event of the closed socket finds nothing
      freeSlots.push_back(index);
    }
  }
  if (last) (c.refused ? refusedCount : liveCount).fetch_sub(1);
}

// --- the budget ---

namespace {

// Bytes of a connection's share past its own allowance.
std::size_t beyond(std::size_t bytes, std::size_t allowance) { return bytes > allowance ? bytes - allowance : 0; }

// Past this much held, the allocator's free pages are given back once the load is gone.
constexpr std::size_t kTrimAfter = 4 * 1024 * 1024;

// Reading windows for which the line read on past the spent budget keeps
// that role at most while others wait, however much its client brings.
constexpr int kFinisherWindows = 8;

}  // namespace

bool ControlServer::Core::charge(Connection& c, std::size_t bytes, bool force) {
  if (bytes == 0) return true;
  {
    // c's share and the budget's change together, whichever thread charges.
    std::lock_guard lock(c.memoryMutex);
    const std::size_t was = c.charged.load();
    const std::size_t mine = beyond(was, limits.smallAllowance);
    const std::size_t more = beyond(was + bytes, limits.smallAllowance) - mine;
    if (more > 0) {
      std::size_t total = heldTotal.load();
      do {
        // Room in the budget, or nobody else draws on it and c stays within the ceiling.
        if (!force && total + more > limits.memoryBudget && (total != mine || mine + more > ceiling)) return false;
      } while (!heldTotal.compare_exchange_weak(total, total + more));
    }
    c.charged.store(was + bytes);
  }
  const std::size_t all = allHeld.fetch_add(bytes) + bytes;
  if (all >= kTrimAfter && all > heldPeak.load(std::memory_order_relaxed)) heldPeak.store(all, std::memory_order_relaxed);
  return true;
}

bool ControlServer::Core::fits(const Connection& c, std::size_t bytes) const {
  const std::size_t was = c.charged.load();
  const std::size_t mine = beyond(was, limits.smallAllowance);
  const std::size_t more = beyond(was + bytes, limits.smallAllowance) - mine;
  const std::size_t total = heldTotal.load();
  return more == 0 || total + more <= limits.memoryBudget || (total == mine && mine + more <= ceiling);
}

bool ControlServer::Core::couldFit(const Connection& c, std::size_t bytes) const {
  return beyond(c.charged.load() + bytes, limits.smallAllowance) <= ceiling;
}

void ControlServer::Core::discharge(Connection& c, std::size_t bytes) {
  if (bytes == 0) return;
  std::size_t less;
  {
    std::lock_guard lock(c.memoryMutex);
    const std::size_t was = c.charged.load();
    less = beyond(was, limits.smallAllowance) - beyond(was - bytes, limits.smallAllowance);
    c.charged.store(was - bytes);
    if (less > 0) heldTotal.fetch_sub(less);
  }
  const std::size_t all = allHeld.fetch_sub(bytes) - bytes;
  // The load is gone: the pages freed go back to the system, by a server
  // thread outside every lock.
  const std::size_t peak = heldPeak.load(std::memory_order_relaxed);
  if (peak > 0 && all < peak / 16 && heldPeak.exchange(0) > 0) queueJob(nullptr, 0);
  if (pausedCount.load() > 0) resumePaused();
  if (less > 0 && starvedCount.load() > 0) resumeStarved(false);
}

// How many bytes may be read from c now; 0 pauses its reading. With the
// budget spent, a connection within its allowance is still read, and so is
// the finisher.
std::size_t ControlServer::Core::readRoom(const Connection& c) const {
  if (c.held.load() > limits.maxWaitingBytes) return 0;  // its handler is behind
  if (finisher.load() == &c) return kControlReadBlock;
  const std::size_t total = heldTotal.load();
  if (total < limits.memoryBudget) return std::min(kControlReadBlock, limits.memoryBudget - total);
  const std::size_t mine = c.charged.load(std::memory_order_relaxed);
  if (mine < limits.smallAllowance) return std::min(kControlReadBlock, limits.smallAllowance - mine);
  return 0;
}

void ControlServer::Core::pause(Connection& c) {
  {
    std::lock_guard lock(budgetMutex);
    if (quitting) return;
    if (c.paused) return;
    c.paused = true;
    paused.push_back(c.shared_from_this());
    ++pausedCount;
  }
  resumePaused();
}

void ControlServer::Core::unpause(Connection& c) {
  if (!c.paused) return;
  std::lock_guard lock(budgetMutex);
  if (!c.paused) return;
  c.paused = false;
  auto it = std::find_if(paused.begin(), paused.end(), [&](const auto& p) { return p.get() == &c; });
  if (it != paused.end()) paused.erase(it);
  pausedCount = static_cast<int>(paused.size());
}

void ControlServer::Core::lineEnded(Connection& c) {
  Connection* self = &c;
  if (!finisher.compare_exchange_strong(self, nullptr) || pausedCount.load() == 0) return;
  resumePaused();
}

void ControlServer::Core::resumePaused() {
  std::vector<std::shared_ptr<Connection>> resumed;
  bool readingOn = false;
  {
    std::lock_guard lock(budgetMutex);
    resumed = resumableLocked();
    readingOn = finisher.load() != nullptr;
  }
  for (auto& r : resumed) queueJob(std::move(r), EPOLLIN);
  // The line read on is looked at once a window while it is: others may wait for it.
  if (readingOn) retryLater(Clock::now() + limits.readingWindow);
}

void ControlServer::Core::startFinisherWindowsLocked(Clock::time_point now) {
  const Connection* reading = finisher.load();
  finisherSince = finisherWindow = now;
  finisherWindowBytes = reading ? reading->inputSize.load() : 0;
}

void ControlServer::Core::lookAtFinisher(Clock::time_point now) {
  std::shared_ptr<Connection> reading;
  Clock::time_point since;
  Clock::time_point window;
  std::size_t windowBytes = 0;
  {
    std::lock_guard lock(budgetMutex);
    reading = finisherHeld.lock();
    if (!reading || finisher.load() != reading.get()) return;
    if (!othersWaitLocked()) {
      // Nobody waits for it: its windows start again, and it is looked at
      // once a window while the role lasts.
      startFinisherWindowsLocked(now);
      reading.reset();
    }
    since = finisherSince;
    window = finisherWindow;
    windowBytes = finisherWindowBytes;
  }
  if (!reading) return retryLater(now + limits.readingWindow);
  std::lock_guard lock(reading->mutex);
  // Its line may have ended meanwhile, and another be read on.
  if (finisher.load() != reading.get()) return;
  const auto heard = reading->quietSinceLocked();
  bool slow = heard && now - *heard >= limits.readingWindow;
  if (now - window >= limits.readingWindow) {
    // Judged by what its client brought in the window, unless bytes of it
    // wait unread: then the server is behind, not the client.
    const std::size_t bytes = reading->inputSize.load();
    slow = slow || (!reading->hasUnreadLocked() && bytes < windowBytes + kControlReadBlock);
    std::lock_guard budgetLock(budgetMutex);
    if (finisher.load() == reading.get()) {
      finisherWindow = window = now;
      finisherWindowBytes = bytes;
    }
  }
  if (slow || now - since >= kFinisherWindows * limits.readingWindow) {
    return reading->cutLocked(Connection::Cut::slowRequest);
  }
  auto next = std::min(window + limits.readingWindow, since + kFinisherWindows * limits.readingWindow);
  if (heard) next = std::min(next, *heard + limits.readingWindow);
  retryLater(next);
}

std::size_t linesBeyond(const HeldLook& look, std::size_t allowance) {
  const std::size_t bytes = std::min(look.charged, look.input + look.input / 8 + look.moving + look.lines);
  return beyond(look.charged, allowance) - beyond(look.charged - bytes, allowance);
}

std::optional<std::size_t> lineToFinish(std::span<const PausedReading> paused) {
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < paused.size(); ++i) {
    if (paused[i].waiting == 0 && paused[i].unfinished > 0 && (!best || paused[i].unfinished > paused[*best].unfinished)) {
      best = i;
    }
  }
  return best;
}

// The paused connections that may be read now. With the budget spent, one of
// them is chosen to go on reading its unfinished line (lineToFinish). It
// ends that line or passes the line limit, so memory held by half-sent
// lines always comes back.
std::vector<std::shared_ptr<ControlServer::Core::Connection>> ControlServer::Core::resumableLocked() {
  if (!finisher.load() && heldTotal.load() >= limits.memoryBudget) {
    readings.clear();
    for (const auto& p : paused) readings.push_back({p->linesWaiting.load() ? p->held.load() : 0, p->inputSize.load()});
    const auto chosen = lineToFinish(readings);
    finisher = chosen ? paused[*chosen].get() : nullptr;
    finisherHeld = chosen ? paused[*chosen] : nullptr;
    if (chosen) startFinisherWindowsLocked(Clock::now());
  }
  std::vector<std::shared_ptr<Connection>> resumed;
  for (std::size_t i = 0; i < paused.size();) {
    if (readRoom(*paused[i]) > 0) {
      paused[i]->paused = false;
      resumed.push_back(std::move(paused[i]));
      paused[i] = std::move(paused.back());
      paused.pop_back();
    } else {
      ++i;
    }
  }
  pausedCount = static_cast<int>(paused.size());
  return resumed;
}

void ControlServer::Core::starve(Connection& c, std::size_t need) {
  {
    std::lock_guard lock(budgetMutex);
    if (quitting) return;
    starved.emplace_back(c.shared_from_this(), need);
    ++starvedCount;
  }
  // Looked at again in a while: the clients holding the budget may be found
  // neither reading nor sending by then.
  retryLater(Clock::now() + limits.readingWindow);
  // Room may have come back before it was listed.
  resumeStarved(false);
}

// Each waits with its line kept, so that were two to wait for each other,
// neither would go on: a request read that waits for its answer's room
// refuses every line that would wait too, and makes the one waiting give way.
std::size_t ControlServer::Core::othersLines(const Connection& c) {
  std::size_t lines = 0;
  std::lock_guard lock(tableMutex);
  for (const auto& slot : slots) {
    Connection* const other = slot.connection.get();
    if (!other || other == &c) continue;
    // A line's bytes are counted before they are charged and after they are
    // given back, so read with its charge, which changes under its memory's
    // lock. A spare batch buffer goes as its connection's lines do.
    HeldLook look;
    {
      std::lock_guard memoryLock(other->memoryMutex);
      look = {other->charged.load(), other->inputSize.load(), other->lineMoving.load(),
              other->held.load() + other->spared.load()};
    }
    lines += linesBeyond(look, limits.smallAllowance);
  }
  return lines;
}

bool ControlServer::Core::starveLine(Connection& c, std::size_t need) {
  {
    // Room only the others' lines hold: theirs go, as they end, without this one.
    const std::size_t was = c.charged.load();
    const std::size_t mine = beyond(was, limits.smallAllowance);
    const std::size_t more = beyond(was + need, limits.smallAllowance) - mine;
    const std::size_t total = heldTotal.load();
    const std::size_t left = total - std::min(total, othersLines(c));
    if (more > 0 && left + more > limits.memoryBudget && (left > mine || mine + more > ceiling)) return false;
  }
  {
    std::lock_guard lock(budgetMutex);
    if (quitting) return false;
    Connection* const waiter = lineWaiter.load();
    if (waiter && waiter != &c) return false;
    if (!starved.empty()) return false;
    lineWaiter = &c;
    starved.emplace_back(c.shared_from_this(), need);
    ++starvedCount;
  }
  // Looked at again in a while: the clients holding the budget may be found
  // neither reading nor sending by then.
  retryLater(Clock::now() + limits.readingWindow);
  // Room may have come back before it was listed.
  resumeStarved(false);
  return true;
}

// A starved request goes on only once its room is there: what c holds
// already counts toward the ceiling, and it may take the whole ceiling when
// nobody else draws on the budget. The line waiting goes on at once when a
// request read waits for room too: it is read again and refused.
void ControlServer::Core::resumeStarved(bool retrying) {
  std::vector<std::shared_ptr<Connection>> resumed;
  {
    std::lock_guard lock(budgetMutex);
    Connection* const waiter = lineWaiter.load();
    const bool givesWay =
        waiter && std::any_of(starved.begin(), starved.end(), [&](const auto& s) { return s.first.get() != waiter; });
    auto keep = starved.begin();
    for (auto it = starved.begin(); it != starved.end(); ++it) {
      // The line waiting is also judged again at each retry.
      const bool lineAgain = (givesWay || retrying) && it->first.get() == waiter;
      if (fits(*it->first, it->second) || lineAgain) {
        resumed.push_back(std::move(it->first));
      } else {
        *keep++ = std::move(*it);
      }
    }
    starved.erase(keep, starved.end());
    starvedCount = static_cast<int>(starved.size());
  }
  for (auto& r : resumed) {
    r->starving = false;
    queueJob(std::move(r), 0);
  }
}

bool tookBytes(const ReadingLook& before, const ReadingLook& now) {
  return now.unread == 0 || now.unread < before.unread || now.sent != before.sent;
}

// The cut: budget held by answers nobody reads, or by unfinished lines
// nobody sends more of, belongs to clients gone quiet. Each connection that
// holds budget with answers waiting or a line unfinished is looked at: one
// whose client took nothing off its socket and sent nothing since a look
// readingWindow ago is quiet; of those, the one seen least recently goes
// first. One just answered has no look before its wait began, so it is
// never cut at once; one whose bytes wait unread for room is sending.
bool ControlServer::Core::shed(Connection* keep, std::size_t need) {
  std::lock_guard shedding(shedMutex);
  auto roomEnough = [&] { return keep ? fits(*keep, need) : heldTotal.load() + need <= limits.memoryBudget; };
  while (!roomEnough()) {
    std::vector<std::shared_ptr<Connection>> holding;
    {
      std::lock_guard lock(tableMutex);
      for (const auto& slot : slots) {
        const auto& c = slot.connection;
        if (c && c.get() != keep && c->charged.load(std::memory_order_relaxed) > limits.smallAllowance &&
            (c->unsent.load(std::memory_order_relaxed) > 0 || c->inputSize.load(std::memory_order_relaxed) > 0)) {
          holding.push_back(c);
        }
      }
    }
    const auto now = Clock::now();
    std::shared_ptr<Connection> oldest;
    Clock::time_point oldestSeen{};
    std::optional<Clock::time_point> soonest;  // when one now active could be found quiet
    for (const auto& c : holding) {
      const auto seenAt = c->lookAtClient(now);
      if (!seenAt) continue;
      if (now - *seenAt < limits.readingWindow) {
        if (!soonest || *seenAt + limits.readingWindow < *soonest) soonest = *seenAt + limits.readingWindow;
        continue;
      }
      if (!oldest || *seenAt < oldestSeen) {
        oldest = c;
        oldestSeen = *seenAt;
      }
    }
    if (!oldest) {
      if (soonest) retryLater(*soonest);
      return false;
    }
    std::lock_guard lock(oldest->mutex);
    oldest->cutLocked(oldest->inputSize.load() > 0 ? Connection::Cut::slowRequest : Connection::Cut::unreadAnswers);
  }
  return true;
}

}  // namespace vesk
