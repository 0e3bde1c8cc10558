// Port forwards between this machine and a server, added to and cancelled
// from the main master through its control socket, and the local test of a
// forwarded port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <random>

#include "VeskCore/core/secure_random.h"
#include "VeskCore/core/shell_quote.h"
#include "VeskCore/core/unique_fd.h"
#include "VeskCore/remote/remote_connection.h"

namespace vesk {

namespace {

constexpr int kRandomPortFirst = 49152;
constexpr int kRandomPortLast = 65000;
constexpr int kRandomCandidates = 8;
// sun_path holds 108 bytes with its closing NUL.
constexpr std::size_t kSocketPathLimit = 107;
constexpr std::string_view kSocketPrefix = "fwd-";
constexpr std::string_view kSocketSuffix = ".sock";

bool isPort(int port) { return port >= 1 && port <= 65535; }

// Both ends on the loopback address, never a wider one.
std::string spec(int first, int second) {
  return "127.0.0.1:" + std::to_string(first) + ":127.0.0.1:" + std::to_string(second);
}

std::string lowercaseTrimmed(std::string_view text) {
  const char* space = " \t\n\r\f\v";
  std::size_t first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  std::size_t last = text.find_last_not_of(space);
  std::string out(text.substr(first, last - first + 1));
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  return address;
}

// Whether a listener of this machine holds 127.0.0.1 at the port, asked as
// ssh binds its own listeners. ssh's mux client reports a taken port only as
// "Port forwarding failed"; the master alone names the bind.
bool localPortTaken(int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address = loopback(port);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return false;
  return errno == EADDRINUSE || errno == EACCES;
}

// The whole text as a port number, white space and line ends around it allowed.
std::optional<int> parsedPort(std::string_view text) {
  const char* space = " \t\n\r\f\v";
  std::size_t first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return std::nullopt;
  text = text.substr(first, text.find_last_not_of(space) - first + 1);
  if (text.starts_with("+")) text.remove_prefix(1);
  int value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || !isPort(value)) return std::nullopt;
  return value;
}

}  // namespace

std::vector<int> RemoteConnection::candidatePorts(int preferred) {
  std::vector<int> out{preferred};
  std::random_device seed;
  std::mt19937 generator(seed());
  std::uniform_int_distribution<int> draw(kRandomPortFirst, kRandomPortLast);
  for (int i = 0; i < kRandomCandidates; ++i) out.push_back(draw(generator));
  return out;
}

std::optional<int> RemoteConnection::forwardToServer(int remotePort, std::optional<int> preferredLocalPort) {
  if (!isPort(remotePort)) return std::nullopt;
  // 0 leaves the choice to the random ports; a number that is no port is a mistake, not a wish for any.
  if (preferredLocalPort && *preferredLocalPort != 0 && !isPort(*preferredLocalPort)) return std::nullopt;
  for (int local : candidatePorts(preferredLocalPort.value_or(remotePort))) {
    if (!isPort(local)) continue;
    auto result = runSsh({"-S", options_.controlPath, "-O", "forward", "-L", spec(local, remotePort),
                          options_.destination},
                         options_.timings.forwardTimeout);
    if (!result) return std::nullopt;
    if (result->status == 0) return local;
    const std::string error = lowercaseTrimmed(result->errorText());
    const bool taken = error.find("bind") != std::string::npos || error.find("already in use") != std::string::npos ||
                       (error.find("port forwarding failed") != std::string::npos && localPortTaken(local));
    // Any other failure (a refused forward, a master that is gone) ends the search.
    if (!taken) return std::nullopt;
  }
  return std::nullopt;
}

std::optional<int> RemoteConnection::forwardToMac(int localPort, std::optional<int> preferredRemotePort) {
  if (!isPort(localPort)) return std::nullopt;
  std::vector<int> candidates;
  if (preferredRemotePort && isPort(*preferredRemotePort)) candidates.push_back(*preferredRemotePort);
  candidates.push_back(0);  // the server chooses and ssh prints its choice
  for (int remote : candidates) {
    auto result = runSsh({"-S", options_.controlPath, "-O", "forward", "-R", spec(remote, localPort),
                          options_.destination},
                         options_.timings.forwardTimeout);
    if (!result || result->status != 0) continue;
    if (remote != 0) return remote;
    if (auto chosen = parsedPort(result->text())) return chosen;
  }
  return std::nullopt;
}

std::optional<std::string> RemoteConnection::forwardSocketToMac(int localPort) {
  if (!isPort(localPort)) return std::nullopt;
  auto folder = runDirectory();
  if (!folder) return std::nullopt;
  auto random = secureRandomBytes(4);
  if (!random) return std::nullopt;
  std::string name(kSocketPrefix);
  for (unsigned char byte : *random) {
    static constexpr char digits[] = "0123456789abcdef";
    name.push_back(digits[byte >> 4]);
    name.push_back(digits[byte & 15]);
  }
  name += kSocketSuffix;
  const std::string path = *folder + "/" + name;
  // ssh reads the forward as path:host:port, and a socket's path has a size limit.
  if (path.size() > kSocketPathLimit || path.find(':') != std::string::npos) return std::nullopt;
  auto result = runSsh({"-S", options_.controlPath, "-O", "forward", "-R",
                        path + ":127.0.0.1:" + std::to_string(localPort), options_.destination},
                       options_.timings.forwardTimeout);
  if (!result || result->status != 0) return std::nullopt;
  return path;
}

void RemoteConnection::cancelForward(int localPort, int remotePort) {
  if (!isPort(localPort) || !isPort(remotePort)) return;
  runSsh({"-S", options_.controlPath, "-O", "cancel", "-L", spec(localPort, remotePort), options_.destination},
         options_.timings.forwardTimeout);
}

void RemoteConnection::cancelSocketForward(const std::string& socketPath, int localPort) {
  auto folder = runDirectory();
  if (!folder || !isPort(localPort) || !socketPath.starts_with(*folder + "/")) return;
  const std::string name = socketPath.substr(folder->size() + 1);
  if (!name.starts_with(kSocketPrefix) || !name.ends_with(kSocketSuffix) ||
      name.find('/') != std::string::npos) {
    return;
  }
  auto cancelled = runSsh({"-S", options_.controlPath, "-O", "cancel", "-R",
                           socketPath + ":127.0.0.1:" + std::to_string(localPort), options_.destination},
                          options_.timings.forwardTimeout);
  // A forward that was not cancelled still listens there: its file stays.
  // ssh's mux client exits 0 either way and names a refused cancel only on
  // its error output ("forwarding request failed: ...").
  if (!cancelled || cancelled->status != 0) return;
  if (lowercaseTrimmed(cancelled->errorText()).find("fail") != std::string::npos) return;
  // The server leaves the socket file behind.
  const std::string quoted = ShellQuote::quote(socketPath);
  run("[ -S " + quoted + " ] && rm -f " + quoted + "; exit 0", std::nullopt, options_.timings.forwardTimeout);
}

bool RemoteConnection::portAnswers(int port, double wait) {
  if (port < 0 || port > 65535) return false;
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  sockaddr_in address = loopback(port);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
  // A server that waits for its client to speak stays silent; a forward
  // without a listener behind it closes at once.
  pollfd watched{fd.get(), POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&watched, 1, static_cast<int>(wait * 1000));
  } while (ready < 0 && errno == EINTR);
  if (ready == 0) return true;
  if (ready < 0) return false;
  char byte;
  ssize_t count;
  do {
    count = ::recv(fd.get(), &byte, 1, 0);
  } while (count < 0 && errno == EINTR);
  return count == 1;
}

}  // namespace vesk
