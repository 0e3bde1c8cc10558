/*
 * Listens on a unix socket with one accepting thread and one further thread per connection,
 * recording request lines and sending back what the script returns. The script, the recorded lines
 * and the list of connection threads are shared under one mutex, so a test can read or change them
 * while clients are talking. A pipe wakes threads blocked in poll, and the destructor relies on it
 * to end and join them before it closes the descriptors.
 */
#include "support/stand_in_app.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace vesk::test {

StandInApp::StandInApp(std::string path, Script script) : path_(std::move(path)), script_(std::move(script)) {
  ::unlink(path_.c_str());
  listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must leave room for its terminating zero, which the zeroed address supplies: with a
  // 108-byte sun_path, 107 bytes fit and 108 are refused.
  if (path_.size() >= sizeof address.sun_path) throw std::runtime_error("stand-in socket path too long");
  std::memcpy(address.sun_path, path_.data(), path_.size());
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listenFd_, 64) != 0 || ::pipe2(wakeFds_, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("stand-in app: ") + std::strerror(errno));
  }
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

StandInApp::~StandInApp() {
  stopping_ = true;
  // This byte is never read, so the pipe stays readable and one write wakes the accepting thread
  // and every connection thread.
  char byte = 0;
  (void)!::write(wakeFds_[1], &byte, 1);
  acceptThread_.join();
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(mutex_);
    // Taken out under the lock but joined after it is released, because serve() needs the same
    // mutex to record a line. The accepting thread has already ended, so no connection can be
    // added after the swap.
    connections.swap(connections_);
  }
  for (auto& t : connections) t.join();
  ::close(listenFd_);
  ::close(wakeFds_[0]);
  ::close(wakeFds_[1]);
  ::unlink(path_.c_str());
}

void StandInApp::setScript(Script script) {
  std::lock_guard lock(mutex_);
  script_ = std::move(script);
}

std::vector<std::string> StandInApp::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::vector<ControlRequest> StandInApp::requests() const {
  std::vector<ControlRequest> out;
  for (const auto& line : lines()) {
    if (auto r = ControlCoding::decodeRequest(line)) out.push_back(std::move(*r));
  }
  return out;
}

bool StandInApp::waitForLines(std::size_t n, std::chrono::milliseconds limit) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (lines().size() >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Counts lines that arrived during the last sleep, and gives a zero limit one check.
  return lines().size() >= n;
}

std::string StandInApp::okLine(const std::string& requestLine, std::optional<JSONValue> result) {
  auto request = ControlCoding::decodeRequest(requestLine);
  ControlResponse response{request ? request->id : "", true, std::move(result), std::nullopt};
  auto line = ControlCoding::encodeLine(response);
  // Drops the newline that encodeLine ends with, since serve() adds its own.
  return line->substr(0, line->size() - 1);
}

std::string StandInApp::errorLine(const std::string& requestLine, const std::string& message) {
  auto request = ControlCoding::decodeRequest(requestLine);
  auto line = ControlCoding::encodeLine(ControlResponse::failure(request ? request->id : "", message));
  return line->substr(0, line->size() - 1);
}

void StandInApp::acceptLoop() {
  while (!stopping_) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) break;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    connections_.emplace_back([this, fd] { serve(fd); });
  }
}

void StandInApp::serve(int fd) {
  std::string pending;
  char buffer[65536];
  while (!stopping_) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) break;
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    bool open = true;
    // One read may hold several lines or part of one: "a\nb\nc" answers a and b and keeps c for
    // the next read.
    for (std::size_t nl; open && (nl = pending.find('\n')) != std::string::npos;) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      Script script;
      {
        std::lock_guard lock(mutex_);
        lines_.push_back(line);
        // Copied so that the script runs without the lock and may itself call lines() or
        // setScript(). The line is recorded before it is answered, so a client holding its answer
        // can count on finding it in lines().
        script = script_;
      }
      std::optional<std::string> answer = script ? script(line) : std::optional<std::string>(okLine(line));
      if (!answer) {
        open = false;
        break;
      }
      *answer += '\n';
      std::string_view rest = *answer;
      while (!rest.empty()) {
        ssize_t w = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (w <= 0) {
          open = false;
          break;
        }
        rest.remove_prefix(static_cast<std::size_t>(w));
      }
    }
    if (!open) break;
  }
  ::close(fd);
}

}  // namespace vesk::test
