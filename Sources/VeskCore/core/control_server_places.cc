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

// How many bytes may be read from c now; 0 pauses its reading. The budget
// spent, a connection holding little is still read, and so is the finisher.
std::size_t ControlServer::Core::readRoom(const Connection& c, std::size_t inputBytes) const {
  const std::size_t waitingBytes = c.held.load();
  if (waitingBytes > limits.maxWaitingBytes) return 0;  // its handler is behind
  if (heldTotal.load() < limits.memoryBudget || finisher.load() == &c) return kControlReadBlock;
  const std::size_t mine = waitingBytes + inputBytes;
  if (mine < limits.smallAllowance) return std::min(kControlReadBlock, limits.smallAllowance - mine);
  return 0;
}

void ControlServer::Core::pause(Connection& c) {
  std::vector<std::shared_ptr<Connection>> resumed;
  {
    std::lock_guard lock(budgetMutex);
    if (quitting) return;
    if (!c.paused) {
      c.paused = true;
      paused.push_back(c.shared_from_this());
      ++pausedCount;
    }
    resumed = resumableLocked();
  }
  for (auto& r : resumed) queueJob(std::move(r), EPOLLIN);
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

void ControlServer::Core::released(std::size_t bytes) {
  heldTotal.fetch_sub(bytes);
  if (pausedCount.load() == 0) return;
  std::vector<std::shared_ptr<Connection>> resumed;
  {
    std::lock_guard lock(budgetMutex);
    resumed = resumableLocked();
  }
  for (auto& r : resumed) queueJob(std::move(r), EPOLLIN);
}

// The paused connections that may be read now. With the budget spent, one of
// them is chosen to go on reading its unfinished line: the longest, with no
// whole line waiting. It ends that line or passes the line limit, so memory
// held by half-sent lines always comes back.
std::vector<std::shared_ptr<ControlServer::Core::Connection>> ControlServer::Core::resumableLocked() {
  if (!finisher.load() && heldTotal.load() >= limits.memoryBudget) {
    Connection* best = nullptr;
    for (const auto& p : paused) {
      if (p->held.load() == 0 && p->inputSize.load() > 0 && (!best || p->inputSize.load() > best->inputSize.load())) {
        best = p.get();
      }
    }
    finisher = best;
  }
  std::vector<std::shared_ptr<Connection>> resumed;
  for (std::size_t i = 0; i < paused.size();) {
    if (readRoom(*paused[i], paused[i]->inputSize.load()) > 0) {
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

// Answers that wait past the budget: their clients do not read them (a
// client that reads empties its share at the socket's pace). The heaviest
// go first; the one just answered stays, so that a single large answer
// within maxPendingBytes is never cut for being large.
void ControlServer::Core::shed(const Connection* keep) {
  std::lock_guard shedding(shedMutex);
  while (heldTotal.load() > limits.memoryBudget) {
    std::shared_ptr<Connection> heaviest;
    {
      std::lock_guard lock(tableMutex);
      for (const auto& slot : slots) {
        const auto& c = slot.connection;
        if (!c || c.get() == keep || c->outputHeld.load() <= limits.smallAllowance) continue;
        if (!heaviest || c->outputHeld.load() > heaviest->outputHeld.load()) heaviest = c;
      }
    }
    if (!heaviest) return;
    std::lock_guard lock(heaviest->mutex);
    heaviest->cutLocked();
  }
}

}  // namespace vesk
