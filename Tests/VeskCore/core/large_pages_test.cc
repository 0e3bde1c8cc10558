#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <string>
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

// A text in generous room keeps its bytes and its room, and the pages past
// its end are given back; what is written there later reads back.
TEST(LargePages, UnusedRoomIsGivenBack) {
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  for (std::size_t size : {std::size_t{0}, std::size_t{1000}, page - 1, page, std::size_t{300000}}) {
    std::string text(size, 'x');
    text.reserve(size + (std::size_t{4} << 20));
    platform::prefaultPages(text.data() + text.size(), text.capacity() - text.size());
    const std::size_t room = text.capacity();
    platform::releaseUnusedRoom(text);
    EXPECT_EQ(text, std::string(size, 'x')) << size;
    EXPECT_EQ(text.capacity(), room) << size;
    EXPECT_EQ(text.c_str()[text.size()], '\0') << size;
    // Resident pages past the end: at most the one that holds the end.
    const auto start = reinterpret_cast<std::uintptr_t>(text.data());
    const std::uintptr_t from = (start + text.size() + 1 + page - 1) & ~(page - 1);
    const std::uintptr_t to = (start + text.capacity() + 1) & ~(page - 1);
    std::vector<unsigned char> resident((to - from) / page);
    ASSERT_EQ(mincore(reinterpret_cast<void*>(from), to - from, resident.data()), 0);
    EXPECT_EQ(std::count_if(resident.begin(), resident.end(), [](unsigned char r) { return r & 1; }), 0) << size;
    text.append(std::size_t{3} << 20, 'y');
    EXPECT_EQ(text.substr(0, size), std::string(size, 'x'));
    EXPECT_EQ(text.back(), 'y');
    EXPECT_EQ(text.capacity(), room) << "written in the room it kept";
  }
}

}  // namespace
}  // namespace large_pages_test
}  // namespace vesk
