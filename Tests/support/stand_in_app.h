// A real unix socket server standing in for the desktop app: it records every
// request line it gets and answers each from a script given by the test.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "VeskCore/core/control_message.h"

namespace vesk::test {

class StandInApp {
 public:
  // The answer to one request line: the raw line to send back (without its
  // newline), or nullopt to close the connection without answering.
  using Script = std::function<std::optional<std::string>(const std::string& line)>;

  // Listens at path (removed first if present). The default script answers
  // every request with {"id":<id>,"ok":true}.
  explicit StandInApp(std::string path, Script script = {});
  ~StandInApp();
  StandInApp(const StandInApp&) = delete;
  StandInApp& operator=(const StandInApp&) = delete;

  const std::string& path() const { return path_; }
  void setScript(Script script);

  // Every request line received so far, in arrival order.
  std::vector<std::string> lines() const;
  // The received lines decoded as requests (undecodable ones skipped).
  std::vector<ControlRequest> requests() const;
  // Waits until at least n lines arrived; false at the limit.
  bool waitForLines(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  // An answer line with the request's id: ok with an optional result, or a failure.
  static std::string okLine(const std::string& requestLine, std::optional<JSONValue> result = std::nullopt);
  static std::string errorLine(const std::string& requestLine, const std::string& message);

 private:
  void acceptLoop();
  void serve(int fd);

  std::string path_;
  int listenFd_ = -1;
  int wakeFds_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  Script script_;
  std::vector<std::string> lines_;
  std::vector<std::thread> connections_;
  std::thread acceptThread_;
};

}  // namespace vesk::test
