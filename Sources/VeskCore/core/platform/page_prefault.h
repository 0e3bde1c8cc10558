// Faulting fresh memory in ahead of its first writes: one system call maps many
// pages where the writes would each take a page fault. A hint only; where the
// system lacks it, nothing happens. Any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <thread>

namespace vesk::platform {

// Maps the whole pages of [data, data + bytes) as if written; their contents stay as they are.
void prefaultPages(void* data, std::size_t bytes);

// prefaultPages over a range, a piece at a time on a helper thread, while the
// caller fills the range from its start. The destructor stops and joins the
// helper; without a thread to be had it does nothing.
class BackgroundPrefault {
 public:
  BackgroundPrefault(void* data, std::size_t bytes);
  ~BackgroundPrefault();
  BackgroundPrefault(const BackgroundPrefault&) = delete;
  BackgroundPrefault& operator=(const BackgroundPrefault&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace vesk::platform
