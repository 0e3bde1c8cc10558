// The control server's owner side, starting and stopping: binding the
// socket, and taking everything down at stop() so that no handler starts
// afterwards. The model is at the top of control_server.h.
#include "VeskCore/core/control_server.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <malloc.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <thread>

#include "VeskCore/core/control_connection.h"

namespace vesk {

namespace {

constexpr int kBacklog = 16;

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

// Large answers and request batches come from their own mappings and go
// back to the system when freed. The allocator would otherwise raise this
// threshold after the first large free and keep those pages in its heaps,
// so that the process would stay grown long after the budget was given
// back. Set once for the process.
void keepLargeBuffersApart() {
  static std::once_flag once;
  std::call_once(once, [] { ::mallopt(M_MMAP_THRESHOLD, 256 * 1024); });
}

// Never fewer than two: one left on the sockets, one that may run a handler.
int keptThreads(const ControlServerLimits& limits) {
  return std::max(2, limits.keptThreads > 0 ? limits.keptThreads : static_cast<int>(std::thread::hardware_concurrency()));
}

// Every place may hold a thread in its handler, and one more waits on the sockets.
int threadCap(const ControlServerLimits& limits) {
  const auto places = static_cast<int>(std::min<std::size_t>(limits.maxConnections, 1 << 20));
  return std::max({limits.maxThreads, 2, places + 1});
}

}  // namespace

std::string ControlServerError::description() const {
  return std::visit([](const auto& e) { return std::string(e.description()); }, error);
}

ControlServer::Limits ControlServer::Core::leavingGate(HandlerGate& gate, Limits limits) {
  if (limits.answerBytes) limits.answerBytes = leavingGate(gate, std::move(limits.answerBytes));
  if (limits.startThread) limits.startThread = leavingGate(gate, std::move(limits.startThread));
  return limits;
}

ControlServer::Core::Core(Handler h, Limits l)
    : handler(leavingGate(gate, std::move(h))),
      limits(leavingGate(gate, std::move(l))),
      kept(keptThreads(limits)),
      threadCap(vesk::threadCap(limits)),
      ceiling(std::max(limits.memoryBudget, limits.maxPendingBytes)),
      memory(limits.memory ? limits.memory : std::pmr::new_delete_resource()) {}

ControlServer::Core::~Core() {
  delete[] spareBlock.exchange(nullptr);
  for (int fd : {listenFd, quitFd, timerFd, jobsFd, epollFd}) {
    if (fd >= 0) ::close(fd);
  }
}

bool HandlerGate::enter() {
  inside_.fetch_add(1);
  if (!closed_.load()) return true;
  inside_.fetch_sub(1);
  return false;
}

void HandlerGate::close() {
  closed_ = true;
  // A thread inside is let make its call; none enters after.
  closerWaits_ = true;
  while (inside_.load() > 0) std::this_thread::yield();
  closerWaits_ = false;
}

void ControlServer::Core::quit() {
  quitting = true;
  gate.close();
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
  // Clients that left but still have requests to handle are in the table too.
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
    jobCount = 0;
  }
  // Let go of outside the lock: a connection freed here gives its memory back through it.
  std::vector<std::shared_ptr<Connection>> unpaused;
  std::vector<std::pair<std::shared_ptr<Connection>, std::size_t>> unstarved;
  {
    std::lock_guard lock(budgetMutex);
    for (auto& c : paused) c->paused = false;
    unpaused.swap(paused);
    pausedCount = 0;
    unstarved.swap(starved);
    starvedCount = 0;
  }
  std::lock_guard lock(timerMutex);
  checks.clear();
  acceptResumesAt.reset();
  sweepAt.reset();
  retryAt.reset();
}

// --- the owner's side ---

ControlServer::ControlServer(std::string path, Handler handler, Limits limits)
    : path_(std::move(path)), handler_(std::move(handler)), limits_(limits) {}

ControlServer::~ControlServer() { stop(); }

tl::expected<void, ControlServerError> ControlServer::start() {
  std::lock_guard lock(mutex_);
  if (limits_.maxConnections == 0) {
    return tl::unexpected(ControlServerError{ControlSocketError::systemError("start (no place for a client)", EINVAL)});
  }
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
  keepLargeBuffersApart();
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

int ControlServer::pausedReaders() {
  std::lock_guard lock(mutex_);
  return core_ ? core_->pausedCount.load() : 0;
}

ControlServerCounts ControlServer::counts() {
  std::lock_guard lock(mutex_);
  if (!core_) return {};
  return ControlServerCounts{core_->pausedCount.load(),    core_->allHeld.load(),    core_->heldTotal.load(),
                             core_->acceptFailures.load(), core_->acceptRests.load(), core_->starvedCount.load()};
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
