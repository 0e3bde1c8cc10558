#include "VeskCore/core/control_server.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <vector>

#include <asio/dispatch.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

namespace vesk {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kReadBlock = 65536;
constexpr int kBacklog = 16;
constexpr int kAcceptsPerWake = 64;
constexpr std::size_t kPiecesPerSend = 64;
// How often the pool looks for serving threads that handlers hold.
constexpr auto kWatchTick = std::chrono::milliseconds(50);
// How long a thread that joined the pool serves before it sees whether it is still needed.
constexpr auto kJoinedSlice = std::chrono::milliseconds(200);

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

}  // namespace

std::string ControlServerError::description() const {
  return std::visit([](const auto& e) { return std::string(e.description()); }, error);
}

struct ControlServer::Core {
  explicit Core(Handler h, Limits l) : io(std::max(l.threads, 1)), handler(std::move(h)), limits(l) {}

  void acceptNext();
  bool acceptAll();
  void restAccepting();
  void closeListener();

  // The pool. One thread serves every connection, so that a round trip wakes
  // no other thread; the others wait aside and join it only while every
  // serving thread has been held by a handler since the last look, and step
  // aside again once two serving threads are free.
  void serveWhileNeeded();
  void watch();
  void quit();

  // Declared first so that it goes last: connections and the listener belong to it.
  asio::io_context io;
  asio::strand<asio::io_context::executor_type> acceptStrand{asio::make_strand(io)};
  asio::steady_timer acceptPause{acceptStrand};
  Handler handler;
  Limits limits;
  uid_t uid = ::geteuid();
  std::weak_ptr<Core> owner;  // this, for the tickets
  std::atomic<bool> stopping{false};  // answers that come now are dropped
  std::unique_ptr<asio::posix::stream_descriptor> listener;  // on acceptStrand only
  // Written by the accepting strand and by each connection's own strand.
  std::mutex mutex;
  std::map<int, std::shared_ptr<Connection>> connections;  // a descriptor here is open
  std::atomic<std::size_t> liveConnections{0};

  std::atomic<int> inHandlers{0};                 // handlers running now
  std::atomic<std::uint64_t> handlersStarted{0};  // handlers ever started
  std::mutex poolMutex;
  std::condition_variable poolChanged;
  int serving = 1;     // threads serving now (poolMutex)
  int joins = 0;       // threads asked to join (poolMutex)
  bool watching = false;  // connections are open (poolMutex)
  bool quitting = false;  // (poolMutex)
};

void ControlServer::Core::serveWhileNeeded() {
  std::unique_lock lock(poolMutex);
  for (;;) {
    poolChanged.wait(lock, [this] { return quitting || joins > 0; });
    if (quitting) return;
    --joins;
    ++serving;
    for (;;) {
      lock.unlock();
      io.run_for(kJoinedSlice);
      lock.lock();
      if (quitting || io.stopped()) {
        --serving;
        return;
      }
      if (serving - inHandlers.load() >= 2) {
        --serving;
        break;
      }
    }
  }
}

void ControlServer::Core::watch() {
  std::unique_lock lock(poolMutex);
  std::uint64_t seen = handlersStarted.load();
  while (!quitting) {
    if (!watching) {
      // No connection, no handler: nothing to look at until one comes.
      poolChanged.wait(lock, [this] { return quitting || watching; });
      seen = handlersStarted.load();
      continue;
    }
    if (poolChanged.wait_for(lock, kWatchTick, [this] { return quitting; })) return;
    const std::uint64_t started = handlersStarted.load();
    if (started == seen && inHandlers.load() >= serving && serving + joins < limits.threads) {
      ++joins;
      poolChanged.notify_all();
    }
    seen = started;
    watching = liveConnections.load() > 0 || inHandlers.load() > 0;
  }
}

void ControlServer::Core::quit() {
  {
    std::lock_guard lock(poolMutex);
    quitting = true;
  }
  poolChanged.notify_all();
}

// One request waiting for its answer; the first answer wins, and a ticket
// dropped unanswered answers with a failure.
struct ControlServer::Ticket {
  Ticket(std::weak_ptr<Core> c, std::weak_ptr<Connection> conn) : core(std::move(c)), connection(std::move(conn)) {}
  ~Ticket() {
    if (!done.load()) deliver(ControlResponse::failure(id, "The request was dropped without an answer"));
  }
  void deliver(const ControlResponse& response);

  std::weak_ptr<Core> core;
  std::weak_ptr<Connection> connection;
  std::string id;  // the request's, once decoded
  std::atomic<bool> done{false};
};

// One accepted client. All of its state is touched on its own strand, so its
// requests are handled one at a time and its answers leave in order; a
// handler that holds the strand holds no other connection.
struct ControlServer::Connection : std::enable_shared_from_this<Connection> {
  Connection(Core& c, std::weak_ptr<Core> owner, int descriptor)
      : core(c), coreRef(std::move(owner)), fd(descriptor), strand(asio::make_strand(c.io)),
        socket(strand, asio::local::stream_protocol(), descriptor), stallTimer(strand), lastProgress(Clock::now()) {}

  void start() {
    if (finishing) return;
    asio::error_code ignored;
    socket.non_blocking(true, ignored);
    readMore();
  }

  // Waits for requests, unless the ones read already are more than the
  // handler has caught up with; advance() reads on when it has.
  void readMore() {
    if (readingDone || reading || complete > core.limits.maxWaitingBytes) return;
    reading = true;
    socket.async_read_some(asio::buffer(block), [self = shared_from_this()](asio::error_code ec, std::size_t n) {
      self->reading = false;
      self->onRead(ec, n);
    });
  }

  void onRead(asio::error_code ec, std::size_t n) {
    if (readingDone) return;
    if (ec) {
      if (ec == asio::error::operation_aborted) return;
      if (ec == asio::error::would_block || ec == asio::error::interrupted) return readMore();
      return endAfterReplies(std::nullopt);  // end of file or a read error
    }
    const std::size_t before = buffer.size();
    buffer.append(block.data(), n);
    if (const void* last = ::memrchr(buffer.data() + before, '\n', n)) {
      complete = static_cast<std::size_t>(static_cast<const char*>(last) - buffer.data()) + 1;
    }
    if (buffer.size() - complete > core.limits.maxRequestBytes) {
      buffer.resize(complete);
      buffer.shrink_to_fit();
      return endAfterReplies(ControlResponse::failure(
          "", "Request too long: over " + std::to_string(core.limits.maxRequestBytes / 1048576) + " MB without a newline"));
    }
    advance();
  }

  // No more reading; the answers due, then the final one, then close.
  void endAfterReplies(std::optional<ControlResponse> final) {
    readingDone = true;
    endQueued = true;
    finalAnswer = std::move(final);
    advance();
  }

  // Hands the waiting requests to the handler, one at a time, and sends their
  // answers. A request is handed out only while the answers before it are
  // mostly sent, so a client that reads is never cut off however much it asks
  // for, and one that does not read holds little. Answers given at once come
  // back through answered(); the loop, not recursion, takes the next request,
  // and answers given together leave in as few sends as possible.
  void advance() {
    if (advancing || finishing) return;
    advancing = true;
    for (;;) {
      // Each request is read where it lies in the buffer; the ones handled leave it below.
      while (!busy && !finishing && taken < complete && pendingBytes <= highWater()) {
        const std::size_t newline = buffer.find('\n', taken);
        std::string_view line(buffer.data() + taken, newline - taken);
        taken = newline + 1;
        if (line.empty()) continue;
        busy = true;
        handle(line);
      }
      if (finishing) break;
      send();
      if (finishing || busy || taken >= complete || pendingBytes > highWater()) break;
    }
    advancing = false;
    if (finishing) return;
    buffer.erase(0, taken);
    complete -= taken;
    taken = 0;
    if (endQueued && !busy && complete == 0) {
      endQueued = false;
      if (finalAnswer) enqueue(answerLine(*finalAnswer, ""));
      if (finishing) return;
      send();
      if (finishing) return;
      repliesDone = true;
    }
    if (pendingBytes == 0) {
      if (readingDone && repliesDone) return finish();
    } else {
      waitWritable();
      scheduleStallCheck();
    }
    readMore();
  }

  std::size_t highWater() const { return std::min<std::size_t>(kHighWater, core.limits.maxPendingBytes / 2); }

  void handle(std::string_view line) {
    auto ticket = std::make_shared<Ticket>(coreRef, weak_from_this());
    auto request = ControlCoding::decodeRequest(line);
    if (!request) return ticket->deliver(ControlResponse::failure("", "Malformed request: " + request.error().description()));
    ticket->id = request->id;
    // Counted, so that the pool sees a serving thread that a handler holds.
    core.handlersStarted.fetch_add(1, std::memory_order_relaxed);
    core.inHandlers.fetch_add(1, std::memory_order_relaxed);
    struct Leave {
      std::atomic<int>& count;
      ~Leave() { count.fetch_sub(1, std::memory_order_relaxed); }
    } leave{core.inHandlers};
    core.handler(std::move(*request), [ticket = std::move(ticket)](ControlResponse response) { ticket->deliver(response); });
  }

  void answered(std::string line) {
    busy = false;
    if (finishing || core.stopping) return;
    enqueue(std::move(line));
    advance();
  }

  // Queues an answer; more unsent than the limit, once sending has been
  // tried, ends the connection.
  void enqueue(std::string line) {
    if (finishing || line.empty()) return;
    if (pendingBytes == 0) lastProgress = Clock::now();  // the stall clock runs while output waits
    pendingBytes += line.size();
    pending.push_back(std::move(line));
    if (pendingBytes <= core.limits.maxPendingBytes) return;
    send();
    if (!finishing && pendingBytes > core.limits.maxPendingBytes) cutOff();
  }

  // Sends what the socket takes now.
  void send() {
    while (!pending.empty() && !finishing) {
      iovec pieces[kPiecesPerSend];
      std::size_t count = 0;
      for (auto it = pending.begin(); it != pending.end() && count < kPiecesPerSend; ++it, ++count) {
        std::size_t skip = count == 0 ? pendingOffset : 0;
        pieces[count] = {it->data() + skip, it->size() - skip};
      }
      msghdr message{};
      message.msg_iov = pieces;
      message.msg_iovlen = count;
      ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        return cutOff();
      }
      lastProgress = Clock::now();
      pendingBytes -= static_cast<std::size_t>(n);
      for (auto sent = static_cast<std::size_t>(n); sent > 0;) {
        std::size_t rest = pending.front().size() - pendingOffset;
        if (sent < rest) {
          pendingOffset += sent;
          break;
        }
        sent -= rest;
        pending.pop_front();
        pendingOffset = 0;
      }
    }
  }

  void waitWritable() {
    if (writeWaiting) return;
    writeWaiting = true;
    socket.async_wait(asio::socket_base::wait_write, [self = shared_from_this()](asio::error_code ec) {
      self->writeWaiting = false;
      if (!ec) self->advance();
    });
  }

  void scheduleStallCheck() {
    if (stallCheckScheduled) return;
    stallCheckScheduled = true;
    stallTimer.expires_at(lastProgress + core.limits.stallLimit);
    stallTimer.async_wait([self = shared_from_this()](asio::error_code ec) {
      self->stallCheckScheduled = false;
      if (ec || self->finishing || self->pendingBytes == 0) return;
      if (Clock::now() >= self->lastProgress + self->core.limits.stallLimit) return self->cutOff();
      self->scheduleStallCheck();
    });
  }

  // Drops unsent output and closes: overflow, a send error, a stall or stop.
  void cutOff() {
    pending.clear();
    pendingOffset = 0;
    pendingBytes = 0;
    repliesDone = true;
    finish();
  }

  void finish() {
    if (finishing) return;
    auto self = shared_from_this();
    finishing = true;
    readingDone = true;
    buffer.clear();
    complete = taken = 0;
    stallTimer.cancel();
    // Out of the map before the descriptor closes, so that what the map holds is open.
    std::lock_guard lock(core.mutex);
    if (auto it = core.connections.find(fd); it != core.connections.end() && it->second.get() == this) {
      core.connections.erase(it);
      --core.liveConnections;
    }
    asio::error_code ignored;
    socket.close(ignored);  // cancels the waits, then closes the descriptor
  }

  static constexpr std::size_t kHighWater = 1024 * 1024;

  Core& core;
  std::weak_ptr<Core> coreRef;
  int fd;
  asio::strand<asio::io_context::executor_type> strand;
  // A socket rather than a plain descriptor: a read that comes up short ends
  // the reading until the next readiness, instead of one more read that would block.
  asio::local::stream_protocol::socket socket;
  asio::steady_timer stallTimer;
  std::array<char, kReadBlock> block;
  std::string buffer;         // bytes read and not yet handled: whole request lines, then the start of the next
  std::size_t complete = 0;   // bytes of buffer up to its last newline: the requests waiting for their turn
  std::size_t taken = 0;      // of those, bytes handled during advance()
  bool reading = false;           // a read is under way
  bool busy = false;              // a request is being handled
  bool advancing = false;         // advance() is on the stack
  bool endQueued = false;         // the end comes after the waiting requests
  std::optional<ControlResponse> finalAnswer;
  std::deque<std::string> pending;  // answer lines not yet sent, oldest first
  std::size_t pendingOffset = 0;
  std::size_t pendingBytes = 0;
  Clock::time_point lastProgress;
  bool stallCheckScheduled = false;
  bool writeWaiting = false;
  bool readingDone = false;
  bool repliesDone = false;
  bool finishing = false;
};

void ControlServer::Ticket::deliver(const ControlResponse& response) {
  if (done.exchange(true)) return;
  // The server, and with it the threads' context, stays while the answer is handed over.
  auto owner = core.lock();
  if (!owner) return;
  auto target = connection.lock();
  if (!target) return;
  std::string line = answerLine(response, id);
  asio::dispatch(target->strand, [connection = connection, line = std::move(line)]() mutable {
    if (auto c = connection.lock()) c->answered(std::move(line));
  });
}

void ControlServer::Core::acceptNext() {
  listener->async_wait(asio::posix::descriptor_base::wait_read, [this](asio::error_code ec) {
    if (ec || !listener) return;
    if (acceptAll()) acceptNext();
  });
}

// Accepts the clients waiting; false when accepting rests for a moment.
bool ControlServer::Core::acceptAll() {
  for (int i = 0; i < kAcceptsPerWake; ++i) {
    int fd = ::accept4(listener->native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
      // Out of descriptors or memory: the client stays queued, and waiting
      // again at once would spin.
      restAccepting();
      return false;
    }
    // Only the user's own processes may ask the app for anything.
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != uid) {
      ::close(fd);
      continue;
    }
    {
      std::lock_guard lock(mutex);
      if (stopping || connections.size() >= limits.maxConnections) {
        ::close(fd);
        continue;
      }
      auto connection = std::make_shared<Connection>(*this, owner, fd);
      connections[fd] = connection;
      ++liveConnections;
      asio::post(connection->strand, [connection] { connection->start(); });
    }
    std::lock_guard lock(poolMutex);
    if (!watching) {
      watching = true;
      poolChanged.notify_all();
    }
  }
  return true;
}

void ControlServer::Core::restAccepting() {
  acceptPause.expires_after(limits.acceptPause);
  acceptPause.async_wait([this](asio::error_code ec) {
    if (ec || !listener) return;
    acceptNext();
  });
}

void ControlServer::Core::closeListener() {
  acceptPause.cancel();
  if (!listener) return;
  asio::error_code ignored;
  listener->close(ignored);
  listener.reset();
}

ControlServer::ControlServer(std::string path, Handler handler, Limits limits, Clock::duration stopLimit)
    : path_(std::move(path)), stopLimit_(stopLimit), core_(std::make_shared<Core>(std::move(handler), limits)) {
  core_->owner = core_;
  threads_.emplace_back([core = core_.get()] {
    auto work = asio::make_work_guard(core->io);
    core->io.run();
  });
  for (int i = 1; i < limits.threads; ++i) threads_.emplace_back([core = core_.get()] { core->serveWhileNeeded(); });
  if (limits.threads > 1) threads_.emplace_back([core = core_.get()] { core->watch(); });
}

ControlServer::~ControlServer() {
  stop();
  core_->quit();
  core_->io.stop();
  for (auto& thread : threads_) thread.join();
}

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
  core_->stopping = false;
  asio::post(core_->acceptStrand, [core = core_.get(), raw = fd.release()] {
    core->listener = std::make_unique<asio::posix::stream_descriptor>(core->acceptStrand, raw);
    core->acceptNext();
  });
  return {};
}

namespace {

// Counts down the steps that stop() hands to the server's strands.
class Countdown {
 public:
  explicit Countdown(std::size_t steps) : left_(steps) {}
  void done() {
    std::lock_guard lock(mutex_);
    if (--left_ == 0) allDone_.notify_all();
  }
  void waitUntil(Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    allDone_.wait_until(lock, deadline, [this] { return left_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable allDone_;
  std::size_t left_;
};

}  // namespace

void ControlServer::stop() {
  std::lock_guard lock(mutex_);
  const auto deadline = Clock::now() + stopLimit_;
  core_->stopping = true;
  std::vector<std::shared_ptr<Connection>> all;
  {
    std::lock_guard connectionsLock(core_->mutex);
    for (const auto& [fd, connection] : core_->connections) {
      all.push_back(connection);
      // The client hears of the end now, also while a handler holds its strand.
      ::shutdown(fd, SHUT_RDWR);
    }
  }
  auto countdown = std::make_shared<Countdown>(all.size() + 1);
  asio::post(core_->acceptStrand, [core = core_.get(), countdown] {
    core->closeListener();
    countdown->done();
  });
  for (auto& connection : all) {
    asio::post(connection->strand, [connection, countdown] {
      connection->cutOff();
      countdown->done();
    });
  }
  // A handler that blocks its connection's strand must not hold up the owner.
  countdown->waitUntil(deadline);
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
