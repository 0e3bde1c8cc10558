#include "VeskCore/core/platform/page_prefault.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <system_error>

namespace vesk::platform {
namespace {

constexpr std::uintptr_t kPage = 4096;
// The helper's pieces: small enough that the owner's writes seldom overtake it.
constexpr std::size_t kPiece = std::size_t{1} << 20;

}  // namespace

void prefaultPages(void* data, std::size_t bytes) {
#ifdef MADV_POPULATE_WRITE
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t begin = (start + kPage - 1) & ~(kPage - 1);
  const std::uintptr_t end = (start + bytes) & ~(kPage - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
#else
  (void)data;
  (void)bytes;
#endif
}

BackgroundPrefault::BackgroundPrefault(void* data, std::size_t bytes, std::size_t ahead) {
  if (bytes == 0) return;
  try {
    thread_ = std::thread([this, data, bytes, ahead] { run(static_cast<char*>(data), bytes, ahead); });
  } catch (const std::system_error&) {
    // No helper: the writes fault the pages in themselves.
  }
}

BackgroundPrefault::~BackgroundPrefault() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    stop_ = true;
  }
  moved_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void BackgroundPrefault::filled(std::size_t bytes) {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> hold(lock_);
    filled_ = bytes;
  }
  moved_.notify_all();
}

void BackgroundPrefault::run(char* data, std::size_t bytes, std::size_t ahead) {
  for (std::size_t done = 0; done < bytes;) {
    std::size_t until = 0;
    {
      std::unique_lock<std::mutex> hold(lock_);
      moved_.wait(hold, [&] { return stop_ || done < std::min(bytes, filled_ + ahead); });
      if (stop_) return;
      until = std::min(bytes, filled_ + ahead);
    }
    const std::size_t piece = std::min(kPiece, until - done);
    prefaultPages(data + done, piece);
    done += piece;
  }
}

}  // namespace vesk::platform
