// A small stand-in for the desktop app: listens on a control socket, writes
// each request line it gets to a log (or standard error) and answers it:
// "open" with an item id, everything else with a plain ok. Ends on SIGTERM or SIGINT.
//   stand_in_app <socket-path> [--log FILE]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "VeskCore/core/control_message.h"
#include "VeskCore/core/control_socket.h"
#include "VeskCore/core/unique_fd.h"

namespace {

// The handler only sets this flag; the loop in main does the cleanup.
volatile std::sig_atomic_t stopping = 0;
void stop(int) { stopping = 1; }

// Keeps the newline from encodeLine, so the result can be sent as it is. A malformed request gets
// a failure with an empty id, as there is none to echo.
std::string answer(const std::string& line) {
  auto request = vesk::ControlCoding::decodeRequest(line);
  vesk::ControlResponse response;
  if (!request) {
    response = vesk::ControlResponse::failure("", "Malformed request: " + request.error().description());
  } else if (request->cmd == "open") {
    response = vesk::ControlResponse::success(request->id, vesk::JSONValue(vesk::JSONValue::Object{
                                                               {"item", vesk::JSONValue("I-DEMO-1")}}));
  } else {
    response = vesk::ControlResponse{request->id, true, std::nullopt, std::nullopt};
  }
  auto text = vesk::ControlCoding::encodeLine(response);
  return text ? *text : std::string();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: stand_in_app <socket-path> [--log FILE]\n");
    return 2;
  }
  std::string path = argv[1];
  int logFd = STDERR_FILENO;
  if (argc >= 4 && std::strcmp(argv[2], "--log") == 0) {
    logFd = ::open(argv[3], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (logFd < 0) {
      std::perror(argv[3]);
      return 1;
    }
  }
  // Checked before the unlink below, so a path that cannot be used removes nothing.
  auto address = vesk::makeControlAddress(path);
  if (!address) {
    std::fprintf(stderr, "%s\n", address.error().description().c_str());
    return 1;
  }
  ::unlink(path.c_str());
  vesk::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ::umask(077);
  // bind creates the socket file under the umask just set, so its mode is 0777 & ~077 = 0700: only
  // this user can connect.
  if (!listener || ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
      ::listen(listener.get(), 128) != 0) {
    std::perror("stand_in_app: bind");
    return 1;
  }
  struct sigaction action {};
  action.sa_handler = stop;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);

  std::map<int, std::string> pending;  // connection -> bytes without a newline yet
  while (!stopping) {
    // Rebuilt each round with the listener at index 0 and the clients after it. A signal makes
    // poll fail with EINTR, and the continue leads back to the test of the stopping flag.
    std::vector<pollfd> fds{{listener.get(), POLLIN, 0}};
    for (const auto& [fd, unused] : pending) fds.push_back({fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents & POLLIN) {
      int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
      // Makes an empty entry, which is what puts the connection in the next round's poll list;
      // this round's list is already built.
      if (fd >= 0) pending[fd];
    }
    // Walks the poll list rather than the map, so erasing a finished client does not disturb the
    // loop. Hang-ups and errors also set revents, and the read then returns what is left, or zero
    // or less, which closes the connection.
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      int fd = fds[i].fd;
      char buffer[65536];
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) {  // the client is done: so is the connection
        ::close(fd);
        pending.erase(fd);
        continue;
      }
      std::string& bytes = pending[fd];
      bytes.append(buffer, static_cast<std::size_t>(n));
      // Answers each complete line and keeps the rest: after "x\n\ny" x is answered, the blank
      // line is skipped without log or answer, and y waits for its newline.
      for (std::size_t nl; (nl = bytes.find('\n')) != std::string::npos;) {
        std::string line = bytes.substr(0, nl);
        bytes.erase(0, nl + 1);
        if (line.empty()) continue;
        (void)vesk::writeAll(logFd, "app got: " + line + "\n");
        (void)vesk::sendAll(fd, answer(line));
      }
    }
  }
  // Clients still connected when the signal came are closed here, and any partial line they had
  // sent is dropped.
  for (const auto& [fd, unused] : pending) ::close(fd);
  ::unlink(path.c_str());
  return 0;
}
