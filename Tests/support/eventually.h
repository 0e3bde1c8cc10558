// Waits for a condition a test needs: polls until it holds or the limit (one
// only a hung run reaches) passes, and answers the last look. Any thread.
#pragma once

#include <chrono>
#include <thread>

namespace vesk::test {

template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return condition();
}

}  // namespace vesk::test
