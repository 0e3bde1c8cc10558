#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "VeskCore/core/control_socket.h"

namespace vesk {

std::string ControlSocketError::description() const {
  switch (kind) {
    case Kind::pathTooLong: return "Socket path is too long: " + path;
    case Kind::system: return call + " failed: " + std::strerror(code);
    case Kind::timedOut: return "Timed out waiting for Vesk to respond";
    case Kind::closed: return "Vesk closed the connection";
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
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
    return tl::unexpected(ControlSocketError::systemError("connect", errno));
  }
  double whole = std::trunc(timeoutSeconds);
  if (whole >= 1 && whole < 9.2e18) {
    timeval limit{static_cast<time_t>(whole), 0};
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  }
  return ControlClient(std::move(fd));
}

tl::expected<ControlResponse, ControlClientError> ControlClient::send(const ControlRequest& request) {
  auto line = ControlCoding::encodeLine(request);
  if (!line) return tl::unexpected(ControlClientError{line.error()});
  std::string_view rest = *line;
  while (!rest.empty()) {
    // No SIGPIPE when the app has gone: the send fails with EPIPE instead.
    ssize_t n = ::send(fd_.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n <= 0) return tl::unexpected(ControlClientError{ControlSocketError::systemError("write", n == 0 ? EIO : errno)});
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  std::size_t searched = 0;
  for (;;) {
    auto newline = buffer_.find('\n', searched);
    if (newline != std::string::npos) {
      std::string answer = buffer_.substr(0, newline);
      buffer_.erase(0, newline + 1);
      auto response = ControlCoding::decodeResponse(answer);
      if (!response) return tl::unexpected(ControlClientError{response.error()});
      return std::move(*response);
    }
    searched = buffer_.size();
    char block[65536];
    ssize_t n = ::read(fd_.get(), block, sizeof block);
    if (n > 0) {
      buffer_.append(block, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return tl::unexpected(ControlClientError{ControlSocketError::closedError()});
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return tl::unexpected(ControlClientError{ControlSocketError::timedOutError()});
    } else {
      return tl::unexpected(ControlClientError{ControlSocketError::systemError("read", errno)});
    }
  }
}

ControlClient::SocketState ControlClient::socketState(const std::string& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return {SocketStateKind::unknown, errno};
  auto address = makeControlAddress(path);
  if (!address) return {SocketStateKind::unknown, ENAMETOOLONG};
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0) {
    return {SocketStateKind::listening, 0};
  }
  int code = errno;
  if (code == ENOENT) return {SocketStateKind::missing, 0};
  if (code == ECONNREFUSED) return {SocketStateKind::stale, 0};
  return {SocketStateKind::unknown, code};
}

bool ControlClient::isAlive(const std::string& path) { return socketState(path).kind == SocketStateKind::listening; }

}  // namespace vesk
