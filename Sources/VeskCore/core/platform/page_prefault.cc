#include "VeskCore/core/platform/page_prefault.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <system_error>

namespace vesk::platform {
namespace {

constexpr std::uintptr_t kPage = 4096;
// Pieces small enough that the caller's writes seldom overtake the helper.
constexpr std::size_t kPiece = std::size_t{2} << 20;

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

BackgroundPrefault::BackgroundPrefault(void* data, std::size_t bytes) {
  try {
    thread_ = std::thread([this, data, bytes] {
      auto* at = static_cast<char*>(data);
      for (std::size_t done = 0; done < bytes && !stop_.load(std::memory_order_relaxed); done += kPiece) {
        prefaultPages(at + done, std::min(kPiece, bytes - done));
      }
    });
  } catch (const std::system_error&) {
    // No helper: the writes fault the pages in themselves.
  }
}

BackgroundPrefault::~BackgroundPrefault() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

}  // namespace vesk::platform
