// The control server's threads: up to `kept` of them wait on the sockets at
// once and each runs the handler of the request it read, calling another
// thread to the sockets first when none is left there; accepting; and the
// timers of stalls, request limits and accepting's rest. The model is at the
// top of control_server.h.
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <malloc.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>
#include <tuple>

#include "VeskCore/core/control_connection.h"

namespace vesk {

namespace {

constexpr int kAcceptsPerWake = 64;

// What the threads wait on besides connections, whose tag is their slot and its generation.
constexpr std::uint64_t kListenTag = ~std::uint64_t{0};
constexpr std::uint64_t kJobsTag = kListenTag - 1;
constexpr std::uint64_t kTimerTag = kListenTag - 2;
constexpr std::uint64_t kQuitTag = kListenTag - 3;

bool addToEpoll(int epollFd, int fd, std::uint32_t events, std::uint64_t tag) {
  epoll_event event{};
  event.events = events;
  event.data.u64 = tag;
  return ::epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &event) == 0;
}

}  // namespace

tl::expected<void, ControlSocketError> ControlServer::Core::open() {
  auto fail = [](const char* call) { return tl::unexpected(ControlSocketError::systemError(call, errno)); };
  if ((epollFd = ::epoll_create1(EPOLL_CLOEXEC)) < 0) return fail("epoll_create1");
  if ((jobsFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) < 0) return fail("eventfd");
  if ((quitFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) < 0) return fail("eventfd");
  if ((timerFd = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)) < 0) return fail("timerfd_create");
  if (!addToEpoll(epollFd, jobsFd, EPOLLIN | EPOLLET, kJobsTag) || !addToEpoll(epollFd, quitFd, EPOLLIN, kQuitTag) ||
      !addToEpoll(epollFd, timerFd, EPOLLIN | EPOLLET, kTimerTag)) {
    return fail("epoll_ctl");
  }
  return {};
}

tl::expected<void, ControlSocketError> ControlServer::Core::begin(int listener) {
  listenFd = listener;
  if (!addToEpoll(epollFd, listenFd, EPOLLIN | EPOLLONESHOT, kListenTag)) {
    return tl::unexpected(ControlSocketError::systemError("epoll_ctl", errno));
  }
  // One thread to wait on the sockets and one that may run a handler beside
  // it: with one alone, every request would wait for a thread.
  for (int i = 0; i < 2; ++i) {
    if (!spawn()) return tl::unexpected(ControlSocketError::systemError("pthread_create", EAGAIN));
  }
  return {};
}

// --- threads ---

void ControlServer::Core::threadMain() {
  epoll_event event{};
  for (;;) {
    if (quitting) break;
    if (auto job = takeJob()) {
      if (job->connection) {
        job->connection->serve(job->events);
      } else {
        ::malloc_trim(0);
      }
      continue;
    }
    // Enough threads wait on the sockets: this one rests until called.
    if (waiters.fetch_add(1) >= kept) {
      --waiters;
      const Rest rest = park();
      if (rest == Rest::leave) return;
      if (rest == Rest::quit) break;
      continue;
    }
    int n = ::epoll_wait(epollFd, &event, 1, -1);
    --waiters;
    if (quitting) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n > 0) dispatch(event.data.u64, event.events);
  }
  --threads;
}

// Enough threads wait on the sockets: rests until called, and past the
// threads kept, leaves after idleLimit.
ControlServer::Core::Rest ControlServer::Core::park() {
  std::unique_lock lock(parkMutex);
  ++parkedCount;
  const bool called = parkWake.wait_for(lock, limits.idleLimit, [&] { return quitting.load() || calls > 0; });
  --parkedCount;
  if (quitting) return Rest::quit;
  if (called) {
    --calls;
    return Rest::called;
  }
  return leaveIfExtra() ? Rest::leave : Rest::called;
}

bool ControlServer::Core::callWaiter() {
  {
    std::lock_guard lock(parkMutex);
    if (parkedCount > calls) {
      ++calls;
      parkWake.notify_one();
      return true;
    }
  }
  return spawn();
}

// A handler may hold its thread for long: when it would leave nobody
// waiting on the sockets, another thread is called there first. When none
// can be (no thread may be made), the handler runs here all the same: a
// request never waits for a thread, and this one is back on the sockets
// once the handler returns. While others wait, a quick handler costs no
// switch between threads.
void ControlServer::Core::keepAWaiter() {
  if (waiters.load() == 0 && !callWaiter()) sendHeldAnswers();
}

bool ControlServer::Core::spawn() {
  if (quitting) return false;
  int now = threads.load();
  do {
    if (now >= threadCap) return false;
  } while (!threads.compare_exchange_weak(now, now + 1));
  // No thread or no memory for one: a failure, whatever is thrown. The
  // thread's body is made before the app's starter is called.
  AppCall made = AppCall::threw;
  try {
    std::function<void()> body = [keep = shared_from_this()] { keep->threadMain(); };
    if (limits.startThread) {
      made = callApp([&] { limits.startThread(std::move(body)); });
    } else {
      std::thread(std::move(body)).detach();
      made = AppCall::made;
    }
  } catch (...) {
    made = AppCall::threw;
  }
  if (made == AppCall::made) return true;
  --threads;
  return false;
}

bool ControlServer::Core::leaveIfExtra() {
  int now = threads.load();
  while (now > kept) {
    if (threads.compare_exchange_weak(now, now - 1)) return true;
  }
  return false;
}

std::optional<ControlServer::Core::Job> ControlServer::Core::takeJob() {
  // Most turns of a thread find none: no lock for them. A job queued
  // meanwhile wakes a thread, which looks again.
  if (jobCount.load() == 0) return std::nullopt;
  std::lock_guard lock(jobsMutex);
  if (jobs.empty()) return std::nullopt;
  Job job = std::move(jobs.front());
  jobs.pop_front();
  jobCount = static_cast<int>(jobs.size());
  if (!jobs.empty()) {
    const std::uint64_t one = 1;
    (void)!::write(jobsFd, &one, sizeof one);  // the next one for another thread
  }
  return job;
}

void ControlServer::Core::queueJob(std::shared_ptr<Connection> connection, std::uint32_t events) {
  {
    std::lock_guard lock(jobsMutex);
    if (quitting) return;
    jobs.push_back({std::move(connection), events});
    jobCount = static_cast<int>(jobs.size());
  }
  const std::uint64_t one = 1;
  (void)!::write(jobsFd, &one, sizeof one);
}

std::unique_ptr<char[]> ControlServer::Core::takeReadBlock() {
  if (char* spare = spareBlock.exchange(nullptr)) return std::unique_ptr<char[]>(spare);
  {
    std::lock_guard lock(blocksMutex);
    if (!readBlocks.empty()) {
      auto block = std::move(readBlocks.back());
      readBlocks.pop_back();
      return block;
    }
  }
  return std::unique_ptr<char[]>(new char[kControlReadBlock]);
}

void ControlServer::Core::giveReadBlock(std::unique_ptr<char[]> block) {
  // One kept without a lock: a thread that reads alone takes it back at once.
  block.reset(spareBlock.exchange(block.release()));
  if (!block) return;
  std::lock_guard lock(blocksMutex);
  if (readBlocks.size() < static_cast<std::size_t>(kept)) readBlocks.push_back(std::move(block));
}

void ControlServer::Core::dispatch(std::uint64_t tag, std::uint32_t events) {
  std::uint64_t count;
  switch (tag) {
    case kListenTag: return acceptAll();
    case kJobsTag: (void)!::read(jobsFd, &count, sizeof count); return;  // taken at the top of the loop
    case kTimerTag: (void)!::read(timerFd, &count, sizeof count); return runTimers();
    case kQuitTag: return;
    default:
      if (auto c = find(tag)) {
        c->unwatched.store(true);  // reported once: its next report waits for it to be watched again
        c->serve(events);
      }
  }
}

// --- accepting ---

void ControlServer::Core::acceptAll() {
  std::lock_guard lock(acceptMutex);
  if (listenFd < 0) return;
  for (int i = 0; i < kAcceptsPerWake; ++i) {
    // Blocking, so that the thread that answered can wait on it for a tick
    // (its receive timeout, the shortest there is); every other call on it
    // passes MSG_DONTWAIT.
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      // Out of descriptors or memory: the client stays queued, and waiting
      // again at once would spin.
      ++acceptFailures;
      return restAccepting();
    }
    // Only the user's own processes may ask the app for anything.
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != uid) {
      ::close(fd);
      continue;
    }
    const bool refused = liveCount.load() >= limits.maxConnections;
    if (refused && refusedCount.load() >= limits.maxConnections) {
      ::close(fd);  // a flood of clients; only an attack gets here
      continue;
    }
    if (refused) {
      // Told at once, and closed only once its request has come, so that the
      // client's write does not fail before it reads why.
      const std::string line = controlAnswerLine(ControlResponse::failure("", std::string(kControlBusyText)), "");
      (void)!::send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      ::shutdown(fd, SHUT_WR);
    }
    const timeval tick{0, 1};
    const bool mayWait = !refused && ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick) == 0;
    auto connection = std::make_shared<Connection>(shared_from_this(), fd, refused, mayWait);
    (refused ? refusedCount : liveCount).fetch_add(1);
    enroll(connection);
    sweepLater();
    if (!addToEpoll(epollFd, fd, kControlConnectionEvents, connection->tag)) {
      std::lock_guard connectionLock(connection->mutex);
      connection->cutLocked(Connection::Cut::unwatched);
    }
  }
  changeInEpoll(epollFd, listenFd, EPOLLIN | EPOLLONESHOT, kListenTag);
}

void ControlServer::Core::armListener() {
  std::lock_guard lock(acceptMutex);
  if (listenFd >= 0) changeInEpoll(epollFd, listenFd, EPOLLIN | EPOLLONESHOT, kListenTag);
}

// --- timers ---

void ControlServer::Core::watchConnection(Clock::time_point at, std::weak_ptr<Connection> c, std::uint32_t handlerRun) {
  std::lock_guard lock(timerMutex);
  if (quitting) return;
  checks.emplace(at, Watch{std::move(c), handlerRun});
  armTimerLocked();
}

bool ControlServer::Core::lookAtHeldAnswers(Clock::time_point at, std::weak_ptr<Connection> c) {
  {
    std::lock_guard lock(timerMutex);
    if (quitting) return false;
    checks.emplace(at, Watch{std::move(c), 0, true});
    armTimerLocked();
  }
  // Asked after the look is set: a thread that leaves the sockets for a
  // handler without calling another finds the look, and sends them itself.
  return waiters.load() > 0;
}

void ControlServer::Core::sendHeldAnswers() {
  std::vector<std::shared_ptr<Connection>> holding;
  {
    std::lock_guard lock(timerMutex);
    for (auto it = checks.begin(); it != checks.end();) {
      if (!it->second.heldAnswers) {
        ++it;
        continue;
      }
      if (auto c = it->second.connection.lock()) holding.push_back(std::move(c));
      it = checks.erase(it);
    }
    armTimerLocked();
  }
  for (const auto& c : holding) c->sendHeldAnswers(true);
}

// Every connection is looked at a few times per request limit while any is
// open, instead of a timer entry for each.
void ControlServer::Core::sweepLater() {
  if (limits.requestLimit <= Clock::duration::zero()) return;  // no limit
  std::lock_guard lock(timerMutex);
  if (quitting || sweepAt) return;
  sweepAt = Clock::now() + std::max<Clock::duration>(limits.requestLimit / 4, std::chrono::milliseconds(1));
  armTimerLocked();
}

void ControlServer::Core::sweep(Clock::time_point now) {
  std::vector<std::shared_ptr<Connection>> all;
  {
    std::lock_guard lock(tableMutex);
    for (const auto& slot : slots) {
      if (slot.connection) all.push_back(slot.connection);
    }
  }
  for (const auto& c : all) c->check(now);
  if (!all.empty()) sweepLater();
}

void ControlServer::Core::retryLater(Clock::time_point at) {
  std::lock_guard lock(timerMutex);
  if (quitting || (retryAt && *retryAt <= at)) return;
  retryAt = at;
  armTimerLocked();
}

void ControlServer::Core::restAccepting() {
  ++acceptRests;
  std::lock_guard lock(timerMutex);
  acceptResumesAt = Clock::now() + limits.acceptPause;
  armTimerLocked();
}

void ControlServer::Core::armTimerLocked() {
  std::optional<Clock::time_point> next;
  if (!checks.empty()) next = checks.begin()->first;
  if (acceptResumesAt && (!next || *acceptResumesAt < *next)) next = acceptResumesAt;
  if (sweepAt && (!next || *sweepAt < *next)) next = sweepAt;
  if (retryAt && (!next || *retryAt < *next)) next = retryAt;
  if (next == armedFor) return;
  armedFor = next;
  itimerspec spec{};
  if (next) {
    // The steady clock counts from the same start as CLOCK_MONOTONIC.
    const auto since = std::max(next->time_since_epoch(), Clock::duration(1));
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
    spec.it_value.tv_sec = static_cast<time_t>(seconds.count());
    spec.it_value.tv_nsec = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count());
  }
  ::timerfd_settime(timerFd, TFD_TIMER_ABSTIME, &spec, nullptr);
}

void ControlServer::Core::runTimers() {
  std::vector<Watch> due;
  bool resumeAccepting = false;
  bool sweeping = false;
  bool retrying = false;
  const auto now = Clock::now();
  {
    std::lock_guard lock(timerMutex);
    armedFor.reset();
    while (!checks.empty() && checks.begin()->first <= now) {
      due.push_back(std::move(checks.begin()->second));
      checks.erase(checks.begin());
    }
    if (acceptResumesAt && *acceptResumesAt <= now) {
      acceptResumesAt.reset();
      resumeAccepting = true;
    }
    if (sweepAt && *sweepAt <= now) {
      sweepAt.reset();
      sweeping = true;
    }
    if (retryAt && *retryAt <= now) {
      retryAt.reset();
      retrying = true;
    }
    armTimerLocked();
  }
  for (auto& watch : due) {
    if (auto c = watch.connection.lock()) {
      if (watch.heldAnswers) {
        c->sendHeldAnswers(false);
      } else {
        c->check(now, watch.handlerRun);
      }
    }
  }
  if (sweeping) sweep(now);
  if (retrying) {
    // The line read on past the budget may have gone quiet while others wait for room.
    lookAtFinisher(now);
    // Clients may have stopped reading or sending since the last look:
    // room is made for the oldest request that waits for it, if it can be.
    std::size_t need = 0;
    std::shared_ptr<Connection> oldest;
    {
      std::lock_guard lock(budgetMutex);
      if (!starved.empty()) std::tie(oldest, need) = starved.front();
    }
    if (oldest) shed(oldest.get(), need);
    resumeStarved(true);
  }
  if (resumeAccepting) armListener();
}

}  // namespace vesk
