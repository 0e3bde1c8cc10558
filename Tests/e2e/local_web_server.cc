/*
 * Answers HTTP requests on a loopback port, one connection at a time, from a map of paths to
 * bodies. The constructor opens the sockets and then starts a thread that accepts, answers and
 * closes each connection. Callers add bodies and read the recorded paths from their own threads,
 * so one mutex guards both. To stop, the destructor writes to a pipe that the thread polls beside
 * the listening socket.
 */
#include "local_web_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace vesk::test {

LocalWebServer::LocalWebServer() {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // The port stays 0, so the system picks a free one and getsockname reads it back.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listenFd_, 16) != 0 || ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      ::pipe2(wakeFds_, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("local web server: ") + std::strerror(errno));
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { acceptLoop(); });
}

LocalWebServer::~LocalWebServer() {
  char byte = 0;
  (void)!::write(wakeFds_[1], &byte, 1);
  // The thread still polls these descriptors, so they're closed after it has ended.
  thread_.join();
  ::close(listenFd_);
  ::close(wakeFds_[0]);
  ::close(wakeFds_[1]);
}

std::string LocalWebServer::address(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void LocalWebServer::serve(const std::string& path, std::string body) {
  std::lock_guard lock(mutex_);
  files_[path] = std::move(body);
}

std::vector<std::string> LocalWebServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void LocalWebServer::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    answer(fd);
    ::close(fd);
  }
}

void LocalWebServer::answer(int fd) {
  // The request's head, up to the blank line (the clients here send no body).
  std::string head;
  char buffer[4096];
  // The blank line may be split between two reads, so the whole head is searched each time. A
  // silent client is dropped after 10 seconds.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    pollfd one{fd, POLLIN, 0};
    if (::poll(&one, 1, 10000) <= 0) return;
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) return;
    head.append(buffer, static_cast<std::size_t>(got));
  }
  const std::size_t firstSpace = head.find(' ');
  const std::size_t secondSpace = head.find(' ', firstSpace + 1);
  // For "GET /feed.json HTTP/1.1" the spaces are at 3 and 14, giving 10 characters from 4:
  // "/feed.json".
  const std::string path = firstSpace == std::string::npos || secondSpace == std::string::npos
                               ? std::string()
                               : head.substr(firstSpace + 1, secondSpace - firstSpace - 1);
  std::string body;
  bool found = false;
  {
    // The body is copied under the lock, so a slow client doesn't hold up serve or requests.
    std::lock_guard lock(mutex_);
    requests_.push_back(path);
    if (auto file = files_.find(path); file != files_.end()) {
      body = file->second;
      found = true;
    }
  }
  if (!found) body = "not here\n";
  std::string reply = std::string(found ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 404 Not Found\r\n") +
                      "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  std::size_t sent = 0;
  while (sent < reply.size()) {
    // send may take part of the reply, hence the loop. MSG_NOSIGNAL turns a client that hung up
    // into an error, where SIGPIPE would end the test process.
    ssize_t wrote = ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
    if (wrote <= 0) return;
    sent += static_cast<std::size_t>(wrote);
  }
}

}  // namespace vesk::test
