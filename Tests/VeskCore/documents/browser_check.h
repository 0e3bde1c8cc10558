// Pages in a real browser for the document tests: a plain HTTP listener on
// 127.0.0.1 that serves a page or records what reaches it, and headless
// Chromium loading a page and answering the DOM it ended with.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/program_run.h"
#include "support/temp_dir.h"

namespace vesk::test {

// A plain HTTP listener on 127.0.0.1. With a page, it serves that page to
// every request, except two that let a page keep the browser until its own
// check has run: "GET /hold" is answered only once "GET /release" came (an
// image the page holds this way keeps it from having loaded, and the
// browser reads out no page before), and "GET /release" answers every held
// request. Without a page, it is a
// beacon: it records every connection and request line it gets, each a sign
// that hostile content reached out.
class Listener {
 public:
  explicit Listener(std::optional<std::string> page = std::nullopt) : beacon_(!page), page_(std::move(page)) {
    socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (socket_ < 0 || ::bind(socket_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(socket_, 64) != 0 || ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "no listening socket on 127.0.0.1";
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }

  ~Listener() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int held : held_) {
      respond(held, "");
      ::close(held);
    }
    if (socket_ >= 0) ::close(socket_);
  }

  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

  // A new page, whose requests to /hold wait for its own /release.
  void setPage(std::string page) {
    std::lock_guard<std::mutex> hold(lock_);
    page_ = std::move(page);
    released_ = false;
  }

  // What reached a beacon: request lines, or a note for a connection that sent none.
  std::vector<std::string> hits() {
    std::lock_guard<std::mutex> hold(lock_);
    return hits_;
  }

  void clear() {
    std::lock_guard<std::mutex> hold(lock_);
    hits_.clear();
  }

  // Waits until this many requests to /hold are held; false when the limit
  // passed first.
  bool heldWithin(std::size_t count, std::chrono::seconds limit) {
    std::unique_lock<std::mutex> hold(lock_);
    return heldChanged_.wait_for(hold, limit, [&] { return held_.size() >= count; });
  }

  // What reached a beacon, once every connection made before this call was
  // recorded: a last request of its own is answered only once no other
  // connection is open.
  std::vector<std::string> settledHits() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port_));
    timeval limit{30, 0};
    bool answered = false;
    if (fd >= 0 && ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) == 0 &&
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      const std::string request = std::string(kSettled) + "\r\n\r\n";
      char buffer[4096];
      ssize_t n = 0;
      if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
        }
        answered = n == 0;
      }
    }
    if (fd >= 0) ::close(fd);
    EXPECT_TRUE(answered) << "the beacon never answered its own last request";
    std::vector<std::string> all = hits();
    std::erase(all, std::string(kSettled));
    return all;
  }

 private:
  // One connection whose request is still coming.
  struct Open {
    int fd;
    std::string request;
  };

  // Every connection is read beside the others, each until its request has
  // come whole or it ends: a browser opens connections ahead of its requests
  // and sends on them when it likes, so no connection is answered before its
  // own request came, and none waits for another.
  void serve() {
    std::vector<Open> open;
    std::vector<int> settling;  // the beacon's own last requests, answered once nothing else is open
    while (!stop_) {
      std::vector<pollfd> waiting{{socket_, POLLIN, 0}};
      for (const Open& connection : open) waiting.push_back({connection.fd, POLLIN, 0});
      if (::poll(waiting.data(), waiting.size(), 50) <= 0) continue;
      std::vector<Open> still;
      for (std::size_t i = 0; i < open.size(); ++i) {
        if (waiting[i + 1].revents == 0 || !readMore(open[i])) {
          still.push_back(std::move(open[i]));
          continue;
        }
        const std::string line = open[i].request.substr(0, open[i].request.find("\r\n"));
        if (beacon_ && line == kSettled) {
          settling.push_back(open[i].fd);
        } else if (answer(open[i].fd, open[i].request)) {
          ::close(open[i].fd);
        }
      }
      open = std::move(still);
      if (waiting[0].revents & POLLIN) {
        int connection = ::accept4(socket_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection >= 0) open.push_back({connection, {}});
      }
      if (open.empty()) {
        for (int last : settling) {
          respond(last, "");
          ::close(last);
        }
        settling.clear();
      }
    }
    for (const Open& connection : open) ::close(connection.fd);
    for (int last : settling) ::close(last);
  }

  // Reads what came; true once the request is whole, the connection ended,
  // or it starts as no HTTP request does (a TLS hello to the beacon): a
  // method is capital letters.
  static bool readMore(Open& connection) {
    char buffer[4096];
    ssize_t n = ::read(connection.fd, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return false;
    if (n <= 0) return true;
    connection.request.append(buffer, static_cast<std::size_t>(n));
    const char first = connection.request.front();
    return first < 'A' || first > 'Z' || connection.request.find("\r\n\r\n") != std::string::npos ||
           connection.request.size() >= 65536;
  }

  // False when the connection is held, to be answered at the page's release.
  bool answer(int connection, const std::string& request) {
    std::string body;
    std::string line = request.substr(0, request.find("\r\n"));
    // Recorded as text: a line that isn't printable ASCII is named, not kept.
    const bool http = !line.empty() && line.front() >= 'A' && line.front() <= 'Z' &&
                      std::all_of(line.begin(), line.end(), [](char c) { return c >= ' ' && c <= '~'; });
    if (!line.empty() && !http) line = "(a connection that spoke no HTTP)";
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (page_ && line.starts_with("GET /hold ") && !released_) {
        held_.push_back(connection);
        heldChanged_.notify_all();
        return false;
      }
      if (page_ && line.starts_with("GET /release ")) {
        released_ = true;
        for (int held : held_) {
          respond(held, "");
          ::close(held);
        }
        held_.clear();
      } else if (page_) {
        body = *page_;
      } else {
        hits_.push_back(line.empty() ? "(a connection that sent no request)" : line);
      }
    }
    respond(connection, body);
    return true;
  }

  static void respond(int connection, const std::string& body) {
    std::string response = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    std::size_t sent = 0;
    while (sent < response.size()) {
      ssize_t n = ::send(connection, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
  }

  static constexpr const char* kSettled = "GET /settled HTTP/1.1";
  int socket_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex lock_;
  const bool beacon_;  // no page: set once, read by the serving thread without the lock
  std::optional<std::string> page_;
  std::vector<std::string> hits_;
  std::vector<int> held_;  // requests to /hold not answered yet
  std::condition_variable heldChanged_;
  bool released_ = false;
};

// How long a page is watched in the browser.
enum class Watch {
  timers,    // its timers run for four seconds of the browser's virtual time
  loadOnly,  // read out as soon as it has loaded (a page that holds its load until its own check is done)
};

// Loads a page in headless Chromium and answers the DOM it ended with.
inline ProgramResult loadInBrowser(const std::string& address, const TempDir& folder, Watch watch = Watch::timers) {
  std::filesystem::path profile = folder / "profile";
  std::filesystem::remove_all(profile);
  std::filesystem::create_directories(profile);
  ProgramOptions options;
  options.timeout = std::chrono::seconds(240);  // a busy machine starts a browser slowly
  std::vector<std::string> args{"--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                                 "--user-data-dir=" + profile.string()};
  // Virtual time stands still while a request is unanswered, and with it
  // the frames a page's own check may wait for: a page held until its
  // check is done is watched in real time.
  if (watch == Watch::timers) args.push_back("--virtual-time-budget=4000");
  args.push_back("--dump-dom");
  args.push_back(address);
  return runProgram("/usr/bin/chromium", args, options);
}

// The text with every "BEACON" replaced by the beacon's address.
inline std::string withBeacon(std::string text, const std::string& beacon) {
  for (std::size_t at = 0; (at = text.find("BEACON", at)) != std::string::npos; at += beacon.size()) {
    text.replace(at, 6, beacon);
  }
  return text;
}

}  // namespace vesk::test
