#include "VeskCore/core/control_server.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <system_error>
#include <thread>
#include <vector>

namespace vesk {

namespace {

using Clock = std::chrono::steady_clock;
// More than a socket's whole receive queue: one read takes everything waiting.
constexpr std::size_t kReadBlock = 256 * 1024;
constexpr int kBacklog = 16;
constexpr int kAcceptsPerWake = 64;
// Answers gathered this far leave before the rest of a batch is handled.
constexpr std::size_t kSendEarly = 64 * 1024;
// Handling waits while this much of a connection's output is unsent.
constexpr std::size_t kHighWater = 1024 * 1024;
// An output buffer grown past this is given back once it is sent.
constexpr std::size_t kKeptOutput = 256 * 1024;

// What the threads wait on besides connections, whose tag is their slot and its generation.
constexpr std::uint64_t kListenTag = ~std::uint64_t{0};
constexpr std::uint64_t kJobsTag = kListenTag - 1;
constexpr std::uint64_t kTimerTag = kListenTag - 2;
constexpr std::uint64_t kQuitTag = kListenTag - 3;
constexpr std::uint32_t kConnectionEvents = EPOLLIN | EPOLLRDHUP | EPOLLET;

const char* const kBusy = "Vesk is busy: too many clients are connected. Try again in a moment.";

// The line for an answer; one that cannot be written becomes a failure with
// the request's id, so that the client still gets its answer.
std::string answerLine(const ControlResponse& response, const std::string& requestId) {
  auto line = ControlCoding::encodeLine(response);
  if (line) return std::move(*line);
  auto failure =
      ControlCoding::encodeLine(ControlResponse::failure(requestId, "Answer could not be encoded: " + line.error().description()));
  return failure ? std::move(*failure) : std::string();
}

// Makes every missing folder of path, private to the user.
tl::expected<void, SystemError> makePrivateFolders(const std::string& path) {
  for (std::size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    std::string prefix = path.substr(0, end);
    if (!prefix.empty() && ::mkdir(prefix.c_str(), 0700) != 0) {
      int code = errno;
      struct stat info;
      if (code != EEXIST || ::stat(prefix.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        return tl::unexpected(SystemError{"mkdir", prefix, code});
      }
    }
    if (end == std::string::npos) return {};
  }
}

// The read buffer of the calling thread, one per server thread.
char* readBlock() {
  thread_local std::unique_ptr<char[]> block(new char[kReadBlock]);
  return block.get();
}

bool addToEpoll(int epollFd, int fd, std::uint32_t events, std::uint64_t tag) {
  epoll_event event{};
  event.events = events;
  event.data.u64 = tag;
  return ::epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &event) == 0;
}

void changeInEpoll(int epollFd, int fd, std::uint32_t events, std::uint64_t tag) {
  epoll_event event{};
  event.events = events;
  event.data.u64 = tag;
  ::epoll_ctl(epollFd, EPOLL_CTL_MOD, fd, &event);
}

}  // namespace

std::string ControlServerError::description() const {
  return std::visit([](const auto& e) { return std::string(e.description()); }, error);
}

// Everything the server's threads share, made by start(). The owner, each
// thread, each connection and each unanswered reply hold it, so the last of
// them to let go frees it: stopping waits for no handler.
struct ControlServer::Core : std::enable_shared_from_this<Core> {
  struct Connection;
  struct Ticket;

  Core(Handler h, Limits l);
  ~Core();

  tl::expected<void, ControlSocketError> open();
  tl::expected<void, ControlSocketError> begin(int listener);
  void quit();

  // --- threads ---
  void threadMain();
  bool spawn();
  enum class Rest { called, leave, quit };
  Rest park();
  void callWaiter();
  void watch();
  void handlerStarts();
  bool leaveIfExtra();
  struct Job {
    std::shared_ptr<Connection> connection;
    std::uint32_t events;
  };
  std::optional<Job> takeJob();
  void queueJob(std::shared_ptr<Connection> connection, std::uint32_t events);
  void dispatch(const epoll_event& event);

  // --- accepting ---
  void acceptAll();
  void armListener();

  // --- the table of connections, by tag ---
  void enroll(const std::shared_ptr<Connection>& c);
  std::shared_ptr<Connection> find(std::uint64_t tag);
  void forget(Connection& c);

  // --- the memory budget of request bytes ---
  std::size_t readRoom(const Connection& c, std::size_t inputBytes) const;
  void pause(Connection& c);
  void unpause(Connection& c);
  void released(std::size_t bytes);
  std::vector<std::shared_ptr<Connection>> resumableLocked();

  // --- timers: stalls and the rest of accepting ---
  void watchStall(Clock::time_point at, std::weak_ptr<Connection> c);
  void restAccepting();
  void armTimerLocked();
  void runTimers();

  const Handler handler;
  const Limits limits;
  const uid_t uid = ::geteuid();
  const int kept;  // threads that stay when there is nothing to do

  int epollFd = -1;
  int jobsFd = -1;   // edge-triggered: one write wakes one waiting thread
  int timerFd = -1;
  int quitFd = -1;   // level-triggered and never read: wakes every thread to leave
  std::atomic<bool> quitting{false};

  std::atomic<int> threads{0};
  // One thread at a time waits on the sockets; the others rest until called.
  // A handler runs where its request was read, and the watcher calls another
  // thread to the sockets once nobody has waited on them for a whole tick
  // while a handler runs: quick handlers cost no switch between threads,
  // slow ones hold up nobody.
  std::atomic<int> waiters{0};         // threads waiting on the sockets now: 0 or 1
  std::atomic<std::uint64_t> waits{0};  // times a thread began to wait on them
  std::atomic<int> busy{0};            // handlers running now
  std::mutex parkMutex;
  std::condition_variable parkWake;
  int parkedCount = 0;  // (parkMutex)
  int calls = 0;        // (parkMutex) resting threads asked to the sockets
  std::mutex watchMutex;
  std::condition_variable watchWake;
  std::atomic<bool> watcherAsleep{false};
  std::mutex jobsMutex;
  std::deque<Job> jobs;

  std::mutex acceptMutex;
  int listenFd = -1;  // (acceptMutex)
  std::atomic<std::size_t> liveCount{0};
  std::atomic<std::size_t> refusedCount{0};

  struct Slot {
    std::shared_ptr<Connection> connection;
    std::uint32_t generation = 0;
  };
  std::mutex tableMutex;
  std::vector<Slot> slots;  // (tableMutex)
  std::vector<std::uint32_t> freeSlots;

  std::atomic<std::size_t> heldTotal{0};  // request bytes held for every connection
  std::atomic<int> pausedCount{0};
  std::mutex budgetMutex;
  std::vector<std::shared_ptr<Connection>> paused;  // (budgetMutex) reading waits for room
  std::atomic<Connection*> finisher{nullptr};       // read past the budget to end its line

  std::mutex timerMutex;
  std::multimap<Clock::time_point, std::weak_ptr<Connection>> stallChecks;  // (timerMutex)
  std::optional<Clock::time_point> acceptResumesAt;
  std::optional<Clock::time_point> armedFor;
};

// One accepted client. One thread at a time serves it (`running`): reads,
// sends and takes its requests in order; while that thread is in the handler
// it lets go, so that another can read, send or see the client leave, but
// no second request starts until the first is answered. Everything but the
// budget's atomics is under `mutex`.
struct ControlServer::Core::Connection : std::enable_shared_from_this<Connection> {
  Connection(std::shared_ptr<Core> c, int descriptor, bool isRefused)
      : core(std::move(c)), refused(isRefused), fd(descriptor), lastProgress(Clock::now()) {}
  ~Connection() {
    Connection* self = this;
    core->finisher.compare_exchange_strong(self, nullptr);
  }

  void serve(std::uint32_t events);
  void answer(std::string line);

  bool workLocked(std::unique_lock<std::mutex>& lock);
  void handle(std::string_view line);
  void readLocked();
  void takeLocked(const char* bytes, std::size_t n);
  void endReadingLocked(std::optional<ControlResponse> final);
  void discardLocked();
  bool nextLineLocked(std::string_view& line);
  bool hasLinesLocked() const { return currentAt < current.size() || !waiting.empty(); }
  bool canHandleLocked() const {
    return !finishing && !awaiting && !lineInUse && pendingLocked() <= highWater() && hasLinesLocked();
  }
  std::size_t pendingLocked() const { return output.size() - sent; }
  std::size_t highWater() const { return std::min(kHighWater, core->limits.maxPendingBytes / 2); }
  std::size_t keptBatch() const { return std::min(core->limits.maxWaitingBytes, core->limits.smallAllowance) / 2; }
  void appendLocked(std::string line);
  void sendLocked();
  void watchWriteLocked();
  void endRepliesLocked();
  void closeWhenDoneLocked();
  void closeLocked();
  void cutLocked();
  void dropInputLocked();
  void dropCurrentLocked();
  void dropWaitingLocked();
  void releaseLocked(std::size_t bytes);

  const std::shared_ptr<Core> core;
  const bool refused;  // past the cap: told that the app is busy, its bytes thrown away
  std::uint64_t tag = 0;

  std::atomic<std::size_t> held{0};       // request bytes waiting or being handled
  std::atomic<std::size_t> inputSize{0};  // bytes of the unfinished line
  std::atomic<bool> paused{false};        // changed under the budget's lock

  std::mutex mutex;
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
  bool readingDone = false;
  bool endQueued = false;  // reading ended: the final answer after the requests read
  std::optional<ControlResponse> finalAnswer;
  bool repliesDone = false;  // every answer due is queued
  bool gone = false;         // answers go nowhere
  bool finishing = false;    // cut off or stopped: nothing more is handled
  bool closed = false;       // socket closed, slot free
  std::string output;  // answers not yet sent, from `sent` on
  std::size_t sent = 0;
  bool writeWatched = false;
  bool stallQueued = false;
  Clock::time_point lastProgress;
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
    connection->answer(answerLine(response, id));
  }

  std::shared_ptr<Connection> connection;
  std::string id;
  std::atomic<bool> done{false};
};

ControlServer::Core::Core(Handler h, Limits l)
    : handler(std::move(h)), limits(l),
      kept(l.keptThreads > 0 ? l.keptThreads : std::max(2, static_cast<int>(std::thread::hardware_concurrency()))) {}

ControlServer::Core::~Core() {
  for (int fd : {listenFd, quitFd, timerFd, jobsFd, epollFd}) {
    if (fd >= 0) ::close(fd);
  }
}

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
  if (!spawn()) return tl::unexpected(ControlSocketError::systemError("pthread_create", EAGAIN));
  try {
    std::thread([keep = shared_from_this()] { keep->watch(); }).detach();
  } catch (const std::system_error&) {
    return tl::unexpected(ControlSocketError::systemError("pthread_create", EAGAIN));
  }
  return {};
}

void ControlServer::Core::quit() {
  quitting = true;
  {
    std::lock_guard lock(acceptMutex);
    if (listenFd >= 0) {
      ::epoll_ctl(epollFd, EPOLL_CTL_DEL, listenFd, nullptr);
      ::close(listenFd);
      listenFd = -1;
    }
  }
  const std::uint64_t one = 1;
  (void)!::write(quitFd, &one, sizeof one);
  {
    std::lock_guard parkLock(parkMutex);
    parkWake.notify_all();
  }
  {
    std::lock_guard watchLock(watchMutex);
    watchWake.notify_all();
  }
  std::vector<std::shared_ptr<Connection>> all;
  {
    std::lock_guard lock(tableMutex);
    for (auto& slot : slots) {
      if (slot.connection) all.push_back(slot.connection);
    }
  }
  for (auto& c : all) {
    std::lock_guard lock(c->mutex);
    c->cutLocked();
  }
  std::deque<Job> dropped;
  {
    std::lock_guard lock(jobsMutex);
    dropped.swap(jobs);
  }
  {
    std::lock_guard lock(budgetMutex);
    for (auto& c : paused) c->paused = false;
    paused.clear();
    pausedCount = 0;
  }
  std::lock_guard lock(timerMutex);
  stallChecks.clear();
  acceptResumesAt.reset();
}

// --- threads ---

void ControlServer::Core::threadMain() {
  epoll_event event{};
  for (;;) {
    if (quitting) break;
    if (auto job = takeJob()) {
      job->connection->serve(job->events);
      continue;
    }
    int none = 0;
    if (!waiters.compare_exchange_strong(none, 1)) {
      const Rest rest = park();
      if (rest == Rest::leave) return;
      if (rest == Rest::quit) break;
      continue;
    }
    ++waits;
    int n = ::epoll_wait(epollFd, &event, 1, -1);
    --waiters;
    if (quitting) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n > 0) dispatch(event);
  }
  --threads;
}

// Another thread waits on the sockets: rests until called, and past the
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

void ControlServer::Core::callWaiter() {
  {
    std::lock_guard lock(parkMutex);
    if (parkedCount > calls) {
      ++calls;
      parkWake.notify_one();
      return;
    }
  }
  spawn();
}

// Every tick while handlers run: when no thread has begun to wait on the
// sockets since the last, one is called. Asleep while no handler runs.
void ControlServer::Core::watch() {
  constexpr auto kTick = std::chrono::milliseconds(2);
  constexpr int kIdleTicks = 50;
  std::unique_lock lock(watchMutex);
  std::uint64_t lastWaits = waits.load();
  int idleTicks = 0;
  while (!quitting) {
    if (idleTicks >= kIdleTicks) {
      watcherAsleep = true;
      watchWake.wait(lock, [&] { return quitting.load() || busy.load() > 0; });
      watcherAsleep = false;
      idleTicks = 0;
      lastWaits = waits.load();
      continue;
    }
    watchWake.wait_for(lock, kTick, [&] { return quitting.load(); });
    if (quitting) break;
    const std::uint64_t nowWaits = waits.load();
    if (busy.load() == 0) {
      ++idleTicks;
    } else {
      idleTicks = 0;
      if (waiters.load() == 0 && nowWaits == lastWaits) {
        lock.unlock();
        callWaiter();
        lock.lock();
      }
    }
    lastWaits = nowWaits;
  }
}

void ControlServer::Core::handlerStarts() {
  ++busy;
  if (watcherAsleep.load()) {
    std::lock_guard lock(watchMutex);
    watchWake.notify_one();
  }
}

bool ControlServer::Core::spawn() {
  if (quitting) return false;
  int now = threads.load();
  do {
    if (now >= std::max(limits.maxThreads, 2)) return false;
  } while (!threads.compare_exchange_weak(now, now + 1));
  try {
    std::thread([keep = shared_from_this()] { keep->threadMain(); }).detach();
    return true;
  } catch (const std::system_error&) {
    --threads;
    return false;
  }
}

bool ControlServer::Core::leaveIfExtra() {
  int now = threads.load();
  while (now > kept) {
    if (threads.compare_exchange_weak(now, now - 1)) return true;
  }
  return false;
}

std::optional<ControlServer::Core::Job> ControlServer::Core::takeJob() {
  std::lock_guard lock(jobsMutex);
  if (jobs.empty()) return std::nullopt;
  Job job = std::move(jobs.front());
  jobs.pop_front();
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
  }
  const std::uint64_t one = 1;
  (void)!::write(jobsFd, &one, sizeof one);
}

void ControlServer::Core::dispatch(const epoll_event& event) {
  std::uint64_t count;
  switch (event.data.u64) {
    case kListenTag: return acceptAll();
    case kJobsTag: (void)!::read(jobsFd, &count, sizeof count); return;  // taken at the top of the loop
    case kTimerTag: (void)!::read(timerFd, &count, sizeof count); return runTimers();
    case kQuitTag: return;
    default:
      if (auto c = find(event.data.u64)) c->serve(event.events);
  }
}

// --- accepting ---

void ControlServer::Core::acceptAll() {
  std::lock_guard lock(acceptMutex);
  if (listenFd < 0) return;
  for (int i = 0; i < kAcceptsPerWake; ++i) {
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      // Out of descriptors or memory: the client stays queued, and waiting
      // again at once would spin.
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
      const std::string line = answerLine(ControlResponse::failure("", kBusy), "");
      (void)!::send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      ::shutdown(fd, SHUT_WR);
    }
    auto connection = std::make_shared<Connection>(shared_from_this(), fd, refused);
    (refused ? refusedCount : liveCount).fetch_add(1);
    enroll(connection);
    if (!addToEpoll(epollFd, fd, kConnectionEvents, connection->tag)) {
      std::lock_guard connectionLock(connection->mutex);
      connection->closeLocked();
    }
  }
  changeInEpoll(epollFd, listenFd, EPOLLIN | EPOLLONESHOT, kListenTag);
}

void ControlServer::Core::armListener() {
  std::lock_guard lock(acceptMutex);
  if (listenFd >= 0) changeInEpoll(epollFd, listenFd, EPOLLIN | EPOLLONESHOT, kListenTag);
}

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

// The connection's slot is free for the next client.
void ControlServer::Core::forget(Connection& c) {
  std::shared_ptr<Connection> last;
  {
    std::lock_guard lock(tableMutex);
    const auto index = static_cast<std::uint32_t>(c.tag);
    if (index < slots.size() && slots[index].connection.get() == &c) {
      last = std::move(slots[index].connection);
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
  if (heldTotal.load() < limits.memoryBudget || finisher.load() == &c) return kReadBlock;
  const std::size_t mine = waitingBytes + inputBytes;
  if (mine < limits.smallAllowance) return std::min(kReadBlock, limits.smallAllowance - mine);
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

// --- timers ---

void ControlServer::Core::watchStall(Clock::time_point at, std::weak_ptr<Connection> c) {
  std::lock_guard lock(timerMutex);
  if (quitting) return;
  stallChecks.emplace(at, std::move(c));
  armTimerLocked();
}

void ControlServer::Core::restAccepting() {
  std::lock_guard lock(timerMutex);
  acceptResumesAt = Clock::now() + limits.acceptPause;
  armTimerLocked();
}

void ControlServer::Core::armTimerLocked() {
  std::optional<Clock::time_point> next;
  if (!stallChecks.empty()) next = stallChecks.begin()->first;
  if (acceptResumesAt && (!next || *acceptResumesAt < *next)) next = acceptResumesAt;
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
  std::vector<std::weak_ptr<Connection>> due;
  bool resumeAccepting = false;
  const auto now = Clock::now();
  {
    std::lock_guard lock(timerMutex);
    armedFor.reset();
    while (!stallChecks.empty() && stallChecks.begin()->first <= now) {
      due.push_back(std::move(stallChecks.begin()->second));
      stallChecks.erase(stallChecks.begin());
    }
    if (acceptResumesAt && *acceptResumesAt <= now) {
      acceptResumesAt.reset();
      resumeAccepting = true;
    }
    armTimerLocked();
  }
  for (auto& weak : due) {
    auto c = weak.lock();
    if (!c) continue;
    std::lock_guard lock(c->mutex);
    c->stallQueued = false;
    if (c->closed || !c->writeWatched || c->pendingLocked() == 0) continue;
    const auto deadline = c->lastProgress + limits.stallLimit;
    if (now >= deadline) {
      c->cutLocked();  // no sending progress for the whole limit
    } else {
      c->stallQueued = true;
      watchStall(deadline, weak);
    }
  }
  if (resumeAccepting) armListener();
}

// --- a connection ---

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
          changeInEpoll(core->epollFd, fd, kConnectionEvents, tag);
        }
      }
    }
    if (readable) readLocked();
    // The client is gone: its slot is free at once. Requests it sent are
    // still handled, and their answers go nowhere.
    if (hungUp && !closed) closeLocked();
    if (canHandleLocked()) {
      std::string_view line;
      nextLineLocked(line);
      if (line.empty()) continue;
      lineInUse = inHandler = awaiting = true;
      answered = false;
      // While the handler runs, another thread may serve the socket.
      running = false;
      lock.unlock();
      core->handlerStarts();
      handle(line);
      --core->busy;
      lock.lock();
      lineInUse = inHandler = false;
      if (answered) awaiting = false;  // else the answer comes later and goes on from there
      if (finishing) dropCurrentLocked();
      if (running) return false;
      running = true;
      if (pendingLocked() >= kSendEarly) sendLocked();
      continue;
    }
    if (endQueued && !awaiting && !lineInUse && !hasLinesLocked()) endRepliesLocked();
    sendLocked();
    closeWhenDoneLocked();
    if (!writable && !(readable && !readingDone && !closed) && !(hungUp && !closed) && !canHandleLocked()) return true;
  }
}

void ControlServer::Core::Connection::handle(std::string_view line) {
  auto request = ControlCoding::decodeRequest(line);
  if (!request) {
    answer(answerLine(ControlResponse::failure("", "Malformed request: " + request.error().description()), ""));
    return;
  }
  auto ticket = std::make_shared<Ticket>(shared_from_this(), request->id);
  core->handler(std::move(*request), [ticket = std::move(ticket)](ControlResponse response) { ticket->deliver(response); });
}

void ControlServer::Core::Connection::answer(std::string line) {
  std::unique_lock lock(mutex);
  answered = true;
  appendLocked(std::move(line));
  if (inHandler) {
    // The answers of a batch leave together once its last is given, not when the handler returns.
    if (currentAt >= current.size()) sendLocked();
    return;
  }
  // A late answer: the handler returned before it.
  awaiting = false;
  if (running || finishing) return;  // the thread serving it goes on from here
  if (canHandleLocked()) {
    // The next request runs on a server thread, never on the one that answered.
    lock.unlock();
    core->queueJob(shared_from_this(), 0);
    return;
  }
  if (endQueued && !hasLinesLocked()) endRepliesLocked();
  sendLocked();
  closeWhenDoneLocked();
}

void ControlServer::Core::Connection::readLocked() {
  char* block = readBlock();
  while (!readingDone && !closed) {
    const std::size_t room = core->readRoom(*this, input.size());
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
    // The batch that is done with gives its buffer to the next when nothing
    // else waits and the buffer is small.
    const bool reuse = !lineInUse && currentAt >= current.size() && waiting.empty() && input.empty() &&
                       current.capacity() <= keptBatch();
    if (reuse) {
      if (!current.empty()) releaseLocked(current.capacity());
      current.assign(bytes, whole);
      currentAt = 0;
      held.fetch_add(current.capacity());
      core->heldTotal.fetch_add(current.capacity());
    } else {
      std::string batch;
      batch.reserve(input.size() + whole);
      batch.append(input.data(), input.size());
      batch.append(bytes, whole);
      held.fetch_add(batch.capacity());
      core->heldTotal.fetch_add(batch.capacity());
      waiting.push_back(std::move(batch));
      if (input.capacity() > 0) {
        core->heldTotal.fetch_sub(input.capacity());
        std::vector<char>().swap(input);
      }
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
      core->heldTotal.fetch_add(capacity - input.capacity());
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
  char* block = readBlock();
  while (!closed) {
    ssize_t n = ::read(fd, block, kReadBlock);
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
      if (errno == EAGAIN || errno == EWOULDBLOCK) return watchWriteLocked();
      return closeLocked();  // the client is gone
    }
    sent += static_cast<std::size_t>(n);
    lastProgress = Clock::now();
  }
  if (pendingLocked() == 0) {
    if (output.capacity() > kKeptOutput) {
      std::string().swap(output);
    } else {
      output.clear();
    }
    sent = 0;
  }
}

void ControlServer::Core::Connection::watchWriteLocked() {
  if (writeWatched || fd < 0) return;
  writeWatched = true;
  changeInEpoll(core->epollFd, fd, kConnectionEvents | EPOLLOUT, tag);
  if (!stallQueued) {
    stallQueued = true;
    core->watchStall(lastProgress + core->limits.stallLimit, weak_from_this());
  }
}

void ControlServer::Core::Connection::endRepliesLocked() {
  endQueued = false;
  if (finalAnswer) appendLocked(answerLine(*finalAnswer, ""));
  finalAnswer.reset();
  repliesDone = true;
}

void ControlServer::Core::Connection::closeWhenDoneLocked() {
  if (repliesDone && pendingLocked() == 0) closeLocked();
}

// Closes the socket and frees the slot. Requests already read are still
// handled unless the connection was cut; their answers go nowhere.
void ControlServer::Core::Connection::closeLocked() {
  if (closed) return;
  closed = true;
  gone = true;
  std::string().swap(output);
  sent = 0;
  dropInputLocked();
  if (fd >= 0) {
    ::epoll_ctl(core->epollFd, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
    fd = -1;
  }
  writeWatched = false;
  core->unpause(*this);
  Connection* self = this;
  core->finisher.compare_exchange_strong(self, nullptr);
  core->forget(*this);
}

// Drops everything and closes: output overflow, a stall, or stop.
void ControlServer::Core::Connection::cutLocked() {
  if (finishing) return;
  finishing = true;
  dropWaitingLocked();
  if (!lineInUse) dropCurrentLocked();
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  closeLocked();
}

void ControlServer::Core::Connection::dropInputLocked() {
  if (input.capacity() == 0) return;
  const std::size_t size = input.capacity();
  std::vector<char>().swap(input);
  inputSize = 0;
  core->released(size);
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
  core->released(bytes);
}

// --- the owner's side ---

ControlServer::ControlServer(std::string path, Handler handler, Limits limits)
    : path_(std::move(path)), handler_(std::move(handler)), limits_(limits) {}

ControlServer::~ControlServer() { stop(); }

tl::expected<void, ControlServerError> ControlServer::start() {
  std::lock_guard lock(mutex_);
  auto slash = path_.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto made = makePrivateFolders(path_.substr(0, slash)); !made) return tl::unexpected(ControlServerError{made.error()});
  }
  auto fail = [](std::string call, int code) {
    return tl::unexpected(ControlServerError{ControlSocketError::systemError(std::move(call), code)});
  };
  auto state = ControlClient::socketState(path_);
  switch (state.kind) {
    case ControlClient::SocketStateKind::listening: return fail("bind (another Vesk is running)", EADDRINUSE);
    case ControlClient::SocketStateKind::stale: {
      // Only a socket is in the way; any other file there is someone's and stays.
      struct stat info;
      if (::lstat(path_.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) ::unlink(path_.c_str());
      break;
    }
    case ControlClient::SocketStateKind::missing: break;
    case ControlClient::SocketStateKind::unknown: return fail("connect", state.code);
  }
  if (core_) {
    // Its socket file was taken away; that server goes.
    core_->quit();
    core_.reset();
  }
  auto core = std::make_shared<Core>(handler_, limits_);
  if (auto opened = core->open(); !opened) return tl::unexpected(ControlServerError{opened.error()});
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return fail("socket", errno);
  auto address = makeControlAddress(path_);
  if (!address) return tl::unexpected(ControlServerError{address.error()});
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) return fail("bind", errno);
  ::chmod(path_.c_str(), 0600);
  struct stat info;
  if (::lstat(path_.c_str(), &info) == 0) bound_ = Bound{info.st_dev, info.st_ino};
  if (::listen(fd.get(), kBacklog) != 0) {
    int code = errno;
    unlinkOwnSocket();
    return fail("listen", code);
  }
  if (auto begun = core->begin(fd.release()); !begun) {
    core->quit();
    unlinkOwnSocket();
    return tl::unexpected(ControlServerError{begun.error()});
  }
  core_ = std::move(core);
  return {};
}

void ControlServer::stop() {
  std::lock_guard lock(mutex_);
  if (core_) {
    core_->quit();
    core_.reset();
  }
  unlinkOwnSocket();
}

void ControlServer::unlinkOwnSocket() {
  if (!bound_) return;
  struct stat info;
  if (::lstat(path_.c_str(), &info) == 0 && S_ISSOCK(info.st_mode) && info.st_dev == bound_->device &&
      info.st_ino == bound_->inode) {
    ::unlink(path_.c_str());
  }
  bound_.reset();
}

}  // namespace vesk
