#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <optional>

#include "VeskCore/core/control_socket.h"

namespace vesk {

std::string ControlSocketError::description() const {
  switch (kind) {
    case Kind::pathTooLong: return "Socket path is too long: " + path;
    case Kind::system: return call + " failed: " + std::strerror(code);
    case Kind::timedOut: return "Timed out waiting for Vesk to respond";
    case Kind::closed: return "Vesk closed the connection";
    case Kind::tooLarge: return "Vesk's answer was larger than 64 MiB";
    case Kind::otherUser: return "the socket at " + path + " belongs to another user";
  }
  return {};
}

std::string ControlClientError::description() const {
  return std::visit([](const auto& e) { return std::string(e.description()); }, error);
}

tl::expected<sockaddr_un, ControlSocketError> makeControlAddress(const std::string& path) {
  if (path.size() > kMaxSocketPathBytes) return tl::unexpected(ControlSocketError::pathTooLongError(path));
  sockaddr_un address;
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  return address;
}

tl::expected<ControlClient, ControlSocketError> ControlClient::connect(const std::string& path, double timeoutSeconds) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return tl::unexpected(ControlSocketError::systemError("socket", errno));
  auto address = makeControlAddress(path);
  if (!address) return tl::unexpected(address.error());
  // Past about 31 years the limit is as good as none, and stays clear of
  // the clock's overflow.
  double whole = std::trunc(timeoutSeconds);
  long long limit = whole >= 1 ? static_cast<long long>(std::min(whole, 1e9)) : 0;
  // A unix socket's connect waits while the app's listen queue is full, and
  // a non-blocking one fails at once there with nothing to poll for; the
  // send timeout is what bounds the kernel's own wait (it wakes as soon as
  // the queue has room).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit);
  for (;;) {
    if (limit > 0) {
      const auto left = std::chrono::ceil<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) return tl::unexpected(ControlSocketError::timedOutError());
      timeval wait{static_cast<time_t>(left / 1000000), static_cast<suseconds_t>(left % 1000000)};
      if (::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait) != 0) {
        return tl::unexpected(ControlSocketError::systemError("setsockopt", errno));
      }
    }
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0) break;
    const int code = errno;
    if (code == EINTR) continue;
    if (code == EAGAIN && limit > 0) return tl::unexpected(ControlSocketError::timedOutError());
    return tl::unexpected(ControlSocketError::systemError("connect", code));
  }
  // Only the user's own app is told anything: a socket another user listens
  // on (a link on the way, a VESK_SOCKET set for us) gets not one byte.
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
    return tl::unexpected(ControlSocketError::systemError("getsockopt", errno));
  }
  if (peer.uid != ::geteuid()) return tl::unexpected(ControlSocketError::otherUserError(path));
  // Sends never wait on the socket (they poll), so the timeout is cleared.
  if (limit > 0) {
    timeval none{};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
  }
  return ControlClient(std::move(fd), limit);
}

namespace {

using Clock = std::chrono::steady_clock;

// How long a client tries for its answer, giving way to any thread waiting
// for its CPU between tries, before it sleeps until the answer comes.
constexpr auto kAnswerSpin = std::chrono::microseconds(50);

// Waits until fd is ready for events or the deadline passes; false at the
// deadline. Without a deadline it waits as long as it must.
bool waitReady(int fd, short events, const std::optional<Clock::time_point>& deadline) {
  for (;;) {
    int wait = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return false;
      wait = static_cast<int>(std::min<long long>(left, 1 << 30));
    }
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, wait);
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return true;  // the call that follows reports the error
  }
}

}  // namespace

tl::expected<ControlResponse, ControlClientError> ControlClient::send(const ControlRequest& request) {
  auto line = ControlCoding::encodeLine(request);
  if (!line) return tl::unexpected(ControlClientError{line.error()});
  // One deadline for the whole exchange, so that an app that trickles its
  // answer cannot stretch the limit.
  std::optional<Clock::time_point> deadline;
  if (limitSeconds_ > 0) deadline = Clock::now() + std::chrono::seconds(limitSeconds_);
  // Each call is tried first and waited for only when it would block: a round
  // trip costs one send and one receive.
  std::string_view rest = *line;
  while (!rest.empty()) {
    // No SIGPIPE when the app has gone: the send fails with EPIPE instead.
    ssize_t n = ::send(fd_.get(), rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      // An app that takes nothing (stopped, behind, or waiting for memory) is one that doesn't answer.
      if (!waitReady(fd_.get(), POLLOUT, deadline)) return tl::unexpected(ControlClientError{ControlSocketError::timedOutError()});
      continue;
    }
    if (n <= 0) return tl::unexpected(ControlClientError{ControlSocketError::systemError("write", n == 0 ? EIO : errno)});
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  std::size_t searched = 0;
  bool spun = false;
  for (;;) {
    auto newline = buffer_.find('\n', searched);
    // The line with its newline may fill the limit, and no more.
    if ((newline == std::string::npos && buffer_.size() >= kMaxControlAnswerBytes) ||
        (newline != std::string::npos && newline >= kMaxControlAnswerBytes)) {
      return tl::unexpected(ControlClientError{ControlSocketError::tooLargeError()});
    }
    if (newline != std::string::npos) {
      auto response = ControlCoding::decodeResponse(std::string_view(buffer_).substr(0, newline));
      buffer_.erase(0, newline + 1);
      if (!response) return tl::unexpected(ControlClientError{response.error(), true});
      return std::move(*response);
    }
    searched = buffer_.size();
    char block[65536];
    // An app that answers within microseconds is read without a sleep: for a
    // short while the client gives way to whoever waits for its CPU, then
    // tries the receive without waiting, which spares a wake-up on each side
    // (the server's read of the request, and its answer). The server's
    // thread runs on the client's CPU, as a thread woken by its send is
    // put there: the answer is often there after the first turn. Only then
    // does the client wait.
    ssize_t n = -1;
    errno = EAGAIN;
    if (!spun) {
      spun = true;
      const auto until = Clock::now() + kAnswerSpin;
      do {
        ::sched_yield();
        n = ::recv(fd_.get(), block, sizeof block, MSG_DONTWAIT);
      } while (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) && Clock::now() < until);
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Without a deadline the receive itself waits (the socket blocks); with
      // one, poll waits at most until then.
      if (deadline && !waitReady(fd_.get(), POLLIN, deadline)) {
        return tl::unexpected(ControlClientError{ControlSocketError::timedOutError()});
      }
      n = ::recv(fd_.get(), block, sizeof block, deadline ? MSG_DONTWAIT : 0);
    }
    if (n > 0) {
      buffer_.append(block, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return tl::unexpected(ControlClientError{ControlSocketError::closedError()});
    } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      continue;
    } else {
      return tl::unexpected(ControlClientError{ControlSocketError::systemError("read", errno)});
    }
  }
}

ControlClient::SocketState ControlClient::socketState(const std::string& path) {
  // Never waits: a listen queue that is full still means someone listens.
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return {SocketStateKind::unknown, errno};
  auto address = makeControlAddress(path);
  if (!address) return {SocketStateKind::unknown, ENAMETOOLONG};
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0) {
    return {SocketStateKind::listening, 0};
  }
  int code = errno;
  if (code == EAGAIN) return {SocketStateKind::listening, 0};
  if (code == ENOENT) return {SocketStateKind::missing, 0};
  if (code == ECONNREFUSED) return {SocketStateKind::stale, 0};
  return {SocketStateKind::unknown, code};
}

bool ControlClient::isAlive(const std::string& path) { return socketState(path).kind == SocketStateKind::listening; }

}  // namespace vesk
