// The control socket: ControlClient (blocking, one thread at a time),
// ControlSocketError, and the socket address both ends share.
// The server side lives in control_server.h.
#pragma once

#include <sys/un.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <tl/expected.hpp>

#include "VeskCore/core/control_message.h"
#include "VeskCore/core/unique_fd.h"

namespace vesk {

// The error of both ends of the control socket; description() is the sentence shown.
struct ControlSocketError {
  enum class Kind { pathTooLong, system, timedOut, closed, tooLarge, otherUser };
  Kind kind = Kind::closed;
  std::string path;  // pathTooLong, otherUser
  std::string call;  // system: "socket", "connect", "write", "read", "bind", "listen", ...
  int code = 0;      // system: errno

  static ControlSocketError pathTooLongError(std::string path) { return {Kind::pathTooLong, std::move(path), {}, 0}; }
  static ControlSocketError systemError(std::string call, int code) { return {Kind::system, {}, std::move(call), code}; }
  static ControlSocketError timedOutError() { return {Kind::timedOut, {}, {}, 0}; }
  static ControlSocketError closedError() { return {Kind::closed, {}, {}, 0}; }
  static ControlSocketError tooLargeError() { return {Kind::tooLarge, {}, {}, 0}; }
  static ControlSocketError otherUserError(std::string path) { return {Kind::otherUser, std::move(path), {}, 0}; }

  std::string description() const;
  bool operator==(const ControlSocketError&) const = default;
};

// What a send can fail with: the socket, or JSON that cannot be written (the
// request) or read (the answer line).
struct ControlClientError {
  std::variant<ControlSocketError, JSONError> error;
  bool inAnswer = false;  // a JSONError of the answer line, not of the request

  std::string description() const;
  const ControlSocketError* socketError() const { return std::get_if<ControlSocketError>(&error); }
};

// Longest answer line a client reads, its newline included: the server's own
// limit on what may wait to be sent on one connection.
inline constexpr std::size_t kMaxControlAnswerBytes = 64 * 1024 * 1024;

// The answer of a server with no place free, before it closes: a failure
// with an empty id and this text. Callers treat it as an app that can't take
// the request now, as they treat one that can't be reached.
inline constexpr std::string_view kControlBusyText = "Vesk is busy: too many clients are connected. Try again in a moment.";
inline bool isBusyAnswer(const ControlResponse& response) {
  return !response.ok && response.id.empty() && response.error && *response.error == kControlBusyText;
}

// Longest socket path in UTF-8 bytes.
inline constexpr std::size_t kMaxSocketPathBytes = 103;

// The zero-filled unix address for path; fails with pathTooLong past 103 bytes.
tl::expected<sockaddr_un, ControlSocketError> makeControlAddress(const std::string& path);

class ControlClient {
 public:
  enum class SocketStateKind { unknown, missing, stale, listening };
  struct SocketState {
    SocketStateKind kind = SocketStateKind::unknown;
    int code = 0;  // errno for unknown
    bool operator==(const SocketState&) const = default;
  };

  // Connects to the socket at path, and talks only to a server of the same
  // user: otherUser when the process listening there is another user's
  // (nothing is sent to it). A timeout of at least one second, in whole
  // seconds, bounds the connect itself (timedOut when the app's listen queue
  // stays full that long) and is the deadline of each send() as a whole:
  // writing the request and reading the whole answer. Below one second
  // there is no limit.
  static tl::expected<ControlClient, ControlSocketError> connect(const std::string& path, double timeoutSeconds);

  // Writes one request line and answers the first complete answer line.
  // An answer not there at once is tried for, giving way to other threads
  // between tries, for 50 us before the client sleeps until it comes.
  // Fails with timedOut at the deadline, also while the request is still
  // being written (an app that doesn't read), and with tooLarge when the
  // answer line would pass kMaxControlAnswerBytes.
  tl::expected<ControlResponse, ControlClientError> send(const ControlRequest& request);

  // Whether a server listens at path (a real connection, closed at once;
  // never waits, and a full listen queue counts as listening).
  static SocketState socketState(const std::string& path);
  static bool isAlive(const std::string& path);

  ControlClient(ControlClient&&) = default;
  ControlClient& operator=(ControlClient&&) = default;

 private:
  ControlClient(UniqueFd fd, long long limitSeconds) : fd_(std::move(fd)), limitSeconds_(limitSeconds) {}

  UniqueFd fd_;
  long long limitSeconds_ = 0;  // the deadline of one send in seconds; 0: none
  std::string buffer_;  // received bytes not yet consumed
};

}  // namespace vesk
