#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <vector>

#include "VeskCore/core/platform/page_prefault.h"

namespace vesk {
namespace large_pages_test {
namespace {

using Large = std::vector<std::int64_t, platform::LargePageAllocator<std::int64_t>>;

constexpr std::uintptr_t kLargePage = std::uintptr_t{2} << 20;

// A container that grows from the heap onto large pages and on to larger
// ones keeps its contents, and its large blocks start at a large page's edge.
TEST(LargePages, GrowingKeepsContentsOnAlignedBlocks) {
  Large values;
  std::int64_t next = 0;
  for (std::size_t target : {std::size_t{1000}, std::size_t{300000}, std::size_t{1500000}}) {
    while (values.size() < target) values.push_back(next++);
    EXPECT_EQ(values.front(), 0);
    EXPECT_EQ(values.back(), next - 1);
    if (values.capacity() * sizeof(std::int64_t) >= Large::allocator_type::kLargeBytes) {
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(values.data()) % kLargePage, 0u) << target;
    }
  }
  std::vector<std::int64_t> expected(values.size());
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_TRUE(std::equal(values.begin(), values.end(), expected.begin(), expected.end()));
  // A block whose size is no whole number of pages: its last bytes are usable.
  Large odd(Large::allocator_type::kLargeBytes / sizeof(std::int64_t) + 3, 7);
  EXPECT_EQ(odd.back(), 7);
  platform::prefaultPages(odd.data(), odd.size() * sizeof(std::int64_t));
  EXPECT_EQ(odd[odd.size() / 2], 7) << "faulting pages in keeps what they hold";
}

}  // namespace
}  // namespace large_pages_test
}  // namespace vesk
