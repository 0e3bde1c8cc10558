// A small HTTP/1.1 server on 127.0.0.1 for the title request tests: it
// records each request and answers from a function, one request per
// connection. Serves on its own thread until dropped.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vesk::test {

// One request as read off the socket. parse() fills all but the body, which handle() adds once it
// has arrived.
struct StubRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;

  // Names are compared as they stand, so callers ask in lower case, the form parse() stores. A
  // header sent twice gives its first value, and a missing one gives an empty string, just like
  // one sent empty.
  std::string header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
      if (key == name) return value;
    }
    return {};
  }
};

struct StubAnswer {
  int status = 200;
  std::string body;
  bool silent = false;  // never answer: the client's time-out ends the wait
};

class StubHTTPServer {
 public:
  // The thread starts last, because serve() uses the listener and the stop pipe at once. The
  // answer function runs on that thread, so whatever it captures must outlive the server.
  explicit StubHTTPServer(std::function<StubAnswer(const StubRequest&)> answer) : answer_(std::move(answer)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0 in the zeroed address, so the system picks a free one, and getsockname()
    // below reads it back for url().
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 16);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    (void)!::pipe2(stop_, O_CLOEXEC);
    thread_ = std::thread([this] { serve(); });
  }

  // The byte is never read, so the pipe stays readable and ends the wait in progress as well as
  // later ones. The descriptors are closed after the join, when the thread can no longer use them.
  ~StubHTTPServer() {
    (void)!::write(stop_[1], "x", 1);
    thread_.join();
    ::close(listener_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }

  StubHTTPServer(const StubHTTPServer&) = delete;
  StubHTTPServer& operator=(const StubHTTPServer&) = delete;

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  // Returns a copy taken under the lock, since the server thread may be adding to the list.
  std::vector<StubRequest> requests() {
    std::lock_guard<std::mutex> guard(lock_);
    return requests_;
  }

 private:
  // Waits without a time limit for the descriptor or the stop pipe, and stop wins when both are
  // ready. A connection closed by the client also gives true; the read that follows then returns
  // 0.
  bool waitReadable(int fd) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    return ::poll(fds, 2, -1) > 0 && (fds[1].revents & POLLIN) == 0;
  }

  void serve() {
    while (waitReadable(listener_)) {
      int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      handle(connection);
      ::close(connection);
    }
  }

  void handle(int connection) {
    std::string data;
    char buffer[65536];
    std::size_t headEnd = std::string::npos;
    std::size_t length = 0;
    while (true) {
      if (headEnd == std::string::npos) headEnd = data.find("\r\n\r\n");
      if (headEnd != std::string::npos) {
        // The head ends in a four-byte blank line. With a head of 100 bytes and a Content-Length
        // of 20, reading stops once 124 bytes are in.
        length = contentLength(data.substr(0, headEnd));
        if (data.size() >= headEnd + 4 + length) break;
      }
      if (!waitReadable(connection)) return;
      ssize_t n = ::read(connection, buffer, sizeof buffer);
      if (n <= 0) return;
      data.append(buffer, static_cast<std::size_t>(n));
      // Not HTTP (a TLS greeting, say): hang up, as a plain server would.
      if (!std::isupper(static_cast<unsigned char>(data[0]))) return;
    }
    StubRequest request = parse(data.substr(0, headEnd));
    request.body = data.substr(headEnd + 4, length);
    {
      // Stored before the answer goes out, so a client that has its reply will find its request in
      // requests().
      std::lock_guard<std::mutex> guard(lock_);
      requests_.push_back(request);
    }
    StubAnswer answer = answer_(request);
    if (answer.silent) {
      waitReadable(connection);  // until the client gives up or the server stops
      return;
    }
    std::string reply = "HTTP/1.1 " + std::to_string(answer.status) + " Stub\r\nContent-Type: application/json\r\n" +
                        "Content-Length: " + std::to_string(answer.body.size()) + "\r\nConnection: close\r\n\r\n" +
                        answer.body;
    std::size_t sent = 0;
    while (sent < reply.size()) {
      // send() may take only part of the reply, hence the loop. MSG_NOSIGNAL makes a vanished
      // client an error return instead of a SIGPIPE that would end the test program.
      ssize_t n = ::send(connection, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }

  static std::size_t contentLength(const std::string& head) {
    auto request = parse(head);
    auto value = request.header("content-length");
    return value.empty() ? 0 : std::stoul(value);
  }

  static StubRequest parse(const std::string& head) {
    StubRequest request;
    std::size_t lineEnd = head.find("\r\n");
    std::string first = head.substr(0, lineEnd);
    auto space = first.find(' ');
    request.method = first.substr(0, space);
    // For "POST /v1/messages HTTP/1.1" the first space is at 4 and the last at 17, so the target
    // is the 17 - 4 - 1 = 12 characters between them.
    request.target = first.substr(space + 1, first.rfind(' ') - space - 1);
    std::size_t at = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (at < head.size()) {
      std::size_t end = head.find("\r\n", at);
      if (end == std::string::npos) end = head.size();
      std::string line = head.substr(at, end - at);
      auto colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        request.headers.emplace_back(name, value);
      }
      at = end + 2;
    }
    return request;
  }

  std::function<StubAnswer(const StubRequest&)> answer_;
  int listener_ = -1;
  int stop_[2] = {-1, -1};
  int port_ = 0;
  std::thread thread_;
  std::mutex lock_;
  std::vector<StubRequest> requests_;
};

}  // namespace vesk::test
