// A plain HTTP server on 127.0.0.1 for the update tests: it serves the files
// it is given by path (404 for others) and records each request's path. One
// request per connection; its own thread, stopped when dropped.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vesk::test {

class LocalWebServer {
 public:
  // Listens on a free port of 127.0.0.1.
  LocalWebServer();
  ~LocalWebServer();
  LocalWebServer(const LocalWebServer&) = delete;
  LocalWebServer& operator=(const LocalWebServer&) = delete;

  // "http://127.0.0.1:<port>" followed by `path` ("/feed.json").
  std::string address(const std::string& path) const;
  // Serves `body` at `path` from now on.
  void serve(const std::string& path, std::string body);
  // The paths asked for so far, in order.
  std::vector<std::string> requests() const;

 private:
  void acceptLoop();
  void answer(int fd);

  int listenFd_ = -1;
  int wakeFds_[2] = {-1, -1};
  int port_ = 0;
  mutable std::mutex mutex_;
  std::map<std::string, std::string> files_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace vesk::test
