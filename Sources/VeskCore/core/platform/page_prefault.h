// Fresh memory for large arrays that are filled once from the start: faulting
// it in ahead of its first writes (one system call maps many pages where the
// writes would each take a fault) and backing it with large pages, which on a
// virtual machine spare the hypervisor's own fault on each small page's first
// touch. Hints only; where the system lacks them, memory is plain. Any thread.
#pragma once

#include <cstddef>
#include <limits>
#include <memory>
#include <new>
#include <string>

namespace vesk::platform {

// Maps the whole pages of [data, data + bytes) as if written; their contents stay as they are.
void prefaultPages(void* data, std::size_t bytes);

// Room for `bytes` bytes in `text`; a large text's pages mapped at once, as
// when a long page is written in one go and fresh pages each take a fault.
void reserveMapped(std::string& text, std::size_t bytes);

// Gives back to the system the whole pages of a text's room past its end,
// which stays the text's: a long text written into generous room keeps
// only what it holds. Anything later written there starts from zeros.
void releaseUnusedRoom(std::string& text);

// Memory of `bytes` bytes aligned to the system's large pages and asked to be
// backed by them; nothing when it cannot be had. Given back with unmapLargePages.
void* mapLargePages(std::size_t bytes);
void unmapLargePages(void* data, std::size_t bytes);

// An allocator for containers that may grow large: blocks of a few MiB and
// more come from mapLargePages, smaller ones from the heap.
template <typename T>
struct LargePageAllocator {
  using value_type = T;
  static constexpr std::size_t kLargeBytes = std::size_t{2} << 20;

  LargePageAllocator() = default;
  template <typename U>
  LargePageAllocator(const LargePageAllocator<U>&) {}

  T* allocate(std::size_t n) {
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
    const std::size_t bytes = n * sizeof(T);
    if (bytes < kLargeBytes) return std::allocator<T>().allocate(n);
    void* data = mapLargePages(bytes);
    if (!data) throw std::bad_alloc();
    return static_cast<T*>(data);
  }

  void deallocate(T* data, std::size_t n) {
    if (n * sizeof(T) < kLargeBytes) {
      std::allocator<T>().deallocate(data, n);
    } else {
      unmapLargePages(data, n * sizeof(T));
    }
  }

  template <typename U>
  bool operator==(const LargePageAllocator<U>&) const {
    return true;
  }
};

}  // namespace vesk::platform
