// Faulting fresh memory in ahead of its first writes: one system call maps many
// pages where the writes would each take a page fault. A hint only; where the
// system lacks it, nothing happens. Any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

namespace vesk::platform {

// Maps the whole pages of [data, data + bytes) as if written; their contents stay as they are.
void prefaultPages(void* data, std::size_t bytes);

// Faults in a range on a helper thread while its owner fills it from the
// start, keeping at most `ahead` bytes in front of what the owner says it
// has filled, so that pages are never mapped for data that does not come.
// The destructor stops and joins the helper; without a thread it does nothing.
class BackgroundPrefault {
 public:
  BackgroundPrefault(void* data, std::size_t bytes, std::size_t ahead);
  ~BackgroundPrefault();
  BackgroundPrefault(const BackgroundPrefault&) = delete;
  BackgroundPrefault& operator=(const BackgroundPrefault&) = delete;

  // The owner has filled the range's first `bytes`.
  void filled(std::size_t bytes);

 private:
  void run(char* data, std::size_t bytes, std::size_t ahead);

  std::mutex lock_;
  std::condition_variable moved_;
  std::size_t filled_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace vesk::platform
