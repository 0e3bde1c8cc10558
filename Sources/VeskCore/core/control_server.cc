#include "VeskCore/core/control_server.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <vector>

#include <asio/dispatch.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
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
  explicit Core(Handler h, Limits l) : handler(std::move(h)), limits(l) {}

  void acceptNext();
  void acceptAll();
  void shutdownAll();

  // Declared first so that it goes last: connections and the listener belong to it.
  asio::io_context io{1};
  asio::strand<asio::io_context::executor_type> strand{asio::make_strand(io)};
  Handler handler;
  Limits limits;
  uid_t uid = ::geteuid();
  std::weak_ptr<Core> owner;  // this, for the tickets
  std::atomic<bool> stopping{false};  // answers that come now are dropped
  // Touched on the strand only.
  std::unique_ptr<asio::posix::stream_descriptor> listener;
  std::map<int, std::shared_ptr<Connection>> connections;
};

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

// One accepted client. All of its state is touched on the strand.
struct ControlServer::Connection : std::enable_shared_from_this<Connection> {
  Connection(Core& c, std::weak_ptr<Core> owner, int descriptor)
      : core(c), coreRef(std::move(owner)), fd(descriptor), socket(c.strand, descriptor), stallTimer(c.strand),
        lastProgress(Clock::now()) {}

  void start() {
    asio::error_code ignored;
    socket.non_blocking(true, ignored);
    readMore();
  }

  void readMore() {
    socket.async_read_some(asio::buffer(block), [self = shared_from_this()](asio::error_code ec, std::size_t n) {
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
    buffer.append(block.data(), n);
    std::size_t from = 0;
    for (std::size_t newline; (newline = buffer.find('\n', scanned)) != std::string::npos;) {
      if (newline > from) lines.emplace_back(buffer, from, newline - from);
      from = scanned = newline + 1;
    }
    buffer.erase(0, from);
    scanned = buffer.size();
    if (buffer.size() > core.limits.maxRequestBytes) {
      buffer.clear();
      buffer.shrink_to_fit();
      scanned = 0;
      return endAfterReplies(ControlResponse::failure(
          "", "Request too long: over " + std::to_string(core.limits.maxRequestBytes / 1048576) + " MB without a newline"));
    }
    pump();
    if (!readingDone) readMore();
  }

  // No more reading; the answers due, then the final one, then close.
  void endAfterReplies(std::optional<ControlResponse> final) {
    readingDone = true;
    endQueued = true;
    finalAnswer = std::move(final);
    pump();
  }

  // Hands the next request to the handler when none is being handled: one at
  // a time, so that answers are queued in request order. A handler that
  // answers at once comes back here through answered(); the loop, not
  // recursion, takes the next request.
  void pump() {
    if (pumping) return;
    pumping = true;
    while (!busy && !finishing && !lines.empty()) {
      busy = true;
      std::string line = std::move(lines.front());
      lines.pop_front();
      handle(line);
    }
    pumping = false;
    if (!pending.empty()) flush();  // the answers given meanwhile, in as few sends as possible
    if (busy || finishing || !endQueued) return;
    endQueued = false;
    if (finalAnswer) enqueue(answerLine(*finalAnswer, ""));
    if (finishing) return;
    repliesDone = true;
    if (pendingBytes == 0) finish();
  }

  void handle(const std::string& line) {
    auto ticket = std::make_shared<Ticket>(coreRef, weak_from_this());
    auto request = ControlCoding::decodeRequest(line);
    if (!request) return ticket->deliver(ControlResponse::failure("", "Malformed request: " + request.error().description()));
    ticket->id = request->id;
    core.handler(std::move(*request), [ticket = std::move(ticket)](ControlResponse response) { ticket->deliver(response); });
  }

  void answered(std::string line) {
    busy = false;
    if (finishing || core.stopping) return;
    enqueue(std::move(line));
    pump();
  }

  void enqueue(std::string line) {
    if (finishing || line.empty()) return;
    if (pendingBytes == 0) lastProgress = Clock::now();  // the stall clock runs while output waits
    pendingBytes += line.size();
    pending.push_back(std::move(line));
    if (pendingBytes > core.limits.maxPendingBytes) return cutOff();
    if (!pumping) flush();
  }

  void flush() {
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
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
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
    if (finishing) return;
    if (pendingBytes == 0) {
      if (readingDone && repliesDone) finish();
      return;
    }
    if (!writeWaiting) {
      writeWaiting = true;
      socket.async_wait(asio::posix::descriptor_base::wait_write, [self = shared_from_this()](asio::error_code ec) {
        self->writeWaiting = false;
        if (!ec && !self->finishing) self->flush();
      });
    }
    scheduleStallCheck();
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
    lines.clear();
    stallTimer.cancel();
    asio::error_code ignored;
    socket.close(ignored);  // cancels the waits, then closes the descriptor
    core.connections.erase(fd);
  }

  Core& core;
  std::weak_ptr<Core> coreRef;
  int fd;
  asio::posix::stream_descriptor socket;
  asio::steady_timer stallTimer;
  std::array<char, kReadBlock> block;
  std::string buffer;       // bytes read and not yet split into lines
  std::size_t scanned = 0;  // bytes of buffer known to hold no newline
  std::deque<std::string> lines;  // requests waiting for their turn
  bool busy = false;              // a request is being handled
  bool pumping = false;           // pump() is on the stack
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
  auto owner = core.lock();
  if (!owner) return;
  std::string line = answerLine(response, id);
  asio::dispatch(owner->strand, [connection = connection, line = std::move(line)]() mutable {
    if (auto c = connection.lock()) c->answered(std::move(line));
  });
}

void ControlServer::Core::acceptNext() {
  listener->async_wait(asio::posix::descriptor_base::wait_read, [this](asio::error_code ec) {
    if (ec || !listener) return;
    acceptAll();
    acceptNext();
  });
}

void ControlServer::Core::acceptAll() {
  for (int i = 0; i < kAcceptsPerWake; ++i) {
    int fd = ::accept4(listener->native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // nothing more waiting, or a failure that the next wake retries
    }
    // Only the user's own processes may ask the app for anything.
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != uid) {
      ::close(fd);
      continue;
    }
    auto connection = std::make_shared<Connection>(*this, owner, fd);
    connections[fd] = connection;
    connection->start();
  }
}

void ControlServer::Core::shutdownAll() {
  if (listener) {
    asio::error_code ignored;
    listener->close(ignored);
    listener.reset();
  }
  auto all = connections;
  for (auto& [fd, connection] : all) connection->cutOff();
  connections.clear();
}

ControlServer::ControlServer(std::string path, Handler handler, Limits limits, Clock::duration stopLimit)
    : path_(std::move(path)), stopLimit_(stopLimit), core_(std::make_shared<Core>(std::move(handler), limits)) {
  core_->owner = core_;
  thread_ = std::thread([core = core_.get()] {
    auto work = asio::make_work_guard(core->io);
    core->io.run();
  });
}

ControlServer::~ControlServer() {
  stop();
  core_->io.stop();
  thread_.join();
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
  asio::post(core_->strand, [core = core_.get(), raw = fd.release()] {
    core->listener = std::make_unique<asio::posix::stream_descriptor>(core->strand, raw);
    core->acceptNext();
  });
  return {};
}

void ControlServer::stop() {
  std::lock_guard lock(mutex_);
  core_->stopping = true;
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  asio::post(core_->strand, [core = core_.get(), done] {
    core->shutdownAll();
    done->set_value();
  });
  // A handler that blocks the server's thread must not hold up the owner.
  finished.wait_for(stopLimit_);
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
