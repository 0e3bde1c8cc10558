#include "VeskCore/core/platform/page_prefault.h"

#include <sys/mman.h>

#include <cstdint>

namespace vesk::platform {
namespace {

constexpr std::uintptr_t kPage = 4096;
constexpr std::uintptr_t kLargePage = std::uintptr_t{2} << 20;

std::size_t wholePages(std::size_t bytes) { return (bytes + kPage - 1) & ~(kPage - 1); }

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

void reserveMapped(std::string& text, std::size_t bytes) {
  // Below this the heap mostly hands back pages it has touched already.
  constexpr std::size_t kMapped = std::size_t{256} << 10;
  text.reserve(bytes);
  if (text.capacity() >= kMapped) prefaultPages(text.data() + text.size(), text.capacity() - text.size());
}

void releaseUnusedRoom(std::string& text) {
  // Past the text and its terminating zero; a little room is not worth a call.
  constexpr std::uintptr_t kWorthIt = 64 << 10;
  const auto start = reinterpret_cast<std::uintptr_t>(text.data());
  const std::uintptr_t from = (start + text.size() + 1 + kPage - 1) & ~(kPage - 1);
  const std::uintptr_t to = (start + text.capacity() + 1) & ~(kPage - 1);
  if (to > from && to - from >= kWorthIt) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
}

void* mapLargePages(std::size_t bytes) {
  const std::size_t size = wholePages(bytes);
  if (size < bytes || size > SIZE_MAX - kLargePage) return nullptr;
  // Room to start at a large page's edge; what lies outside is given back at once.
  void* mapped = ::mmap(nullptr, size + kLargePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  const auto from = reinterpret_cast<std::uintptr_t>(mapped);
  const std::uintptr_t start = (from + kLargePage - 1) & ~(kLargePage - 1);
  if (start > from) ::munmap(mapped, start - from);
  const std::uintptr_t after = start + size;
  const std::uintptr_t end = from + size + kLargePage;
  if (end > after) ::munmap(reinterpret_cast<void*>(after), end - after);
#ifdef MADV_HUGEPAGE
  ::madvise(reinterpret_cast<void*>(start), size, MADV_HUGEPAGE);
#endif
  return reinterpret_cast<void*>(start);
}

void unmapLargePages(void* data, std::size_t bytes) {
  if (data) ::munmap(data, wholePages(bytes));
}

}  // namespace vesk::platform
