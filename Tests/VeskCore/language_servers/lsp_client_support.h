// What the client tests share: a small Python server started through the
// client, and waiting for callbacks without freezing a test that fails.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <future>

#include "VeskCore/language_servers/lsp_client.h"

namespace vesk::test {

inline const std::string kPython = "/usr/bin/python3";
inline const std::string kFakeServer = VESK_TEST_FIXTURES "/language_servers/fake_server.py";

// A generous guard: a hang fails the test instead of freezing the run. No
// test measures speed with it.
inline constexpr auto kPatience = std::chrono::seconds(30);

// Values handed over from the client's strand to the test's thread.
template <typename T>
class Inbox {
 public:
  // Declare an inbox before the client that fills it, so that it outlives the client's callbacks.
  void put(T value) {
    std::lock_guard lock(mutex_);
    values_.push_back(std::move(value));
    changed_.notify_all();
  }
  // Waits until at least `count` values came; false when they did not.
  bool waitFor(std::size_t count, std::chrono::steady_clock::duration limit = kPatience) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return values_.size() >= count; });
  }
  std::vector<T> values() const {
    std::lock_guard lock(mutex_);
    return values_;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return values_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<T> values_;
};

inline LSPClientLaunch fakeLaunch(const std::string& mode, const std::filesystem::path& folder,
                                  const std::filesystem::path& marks = {}) {
  LSPClientLaunch launch;
  launch.executable = kPython;
  launch.arguments = {kFakeServer, mode};
  if (!marks.empty()) launch.arguments.push_back(marks.string());
  launch.directory = folder.string();
  return launch;
}

// One request, waited for on the test's thread (which reads its answer itself).
inline std::optional<JSONValue> ask(LSPClient& client, const std::string& method, JSONValue params = JSONValue(),
                                    double timeout = 20) {
  return client.request(method, std::move(params), timeout);
}

// One request answered through a callback on the client's thread, waited for.
inline std::optional<JSONValue> askByCallback(LSPClient& client, const std::string& method,
                                              JSONValue params = JSONValue(), double timeout = 20) {
  auto answer = std::make_shared<std::promise<std::optional<JSONValue>>>();
  auto future = answer->get_future();
  client.request(method, std::move(params), timeout, nullptr,
                 [answer](std::optional<JSONValue> value) { answer->set_value(std::move(value)); });
  return future.get();
}

}  // namespace vesk::test
