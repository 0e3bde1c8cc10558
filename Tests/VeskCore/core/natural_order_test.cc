/*
 * Checks file-name ordering, where digits compare as numbers and case is ignored, through a direct
 * comparison, sort keys and a stable sort.
 */
#include "VeskCore/core/natural_order.h"

#include <gtest/gtest.h>

namespace vesk {
namespace natural_order_test {
namespace {

TEST(NaturalOrder, ComparesAsAFileBrowser) {
  struct Case {
    const char* a;
    const char* b;
    int sign;
  } cases[] = {
      {"file9.txt", "file10.txt", -1}, {"file10", "file9", 1}, {"alpha", "Beta", -1}, {"beta", "Alpha", 1},
      {"README", "readme", 0},         {"a2b10", "a2b9", 1},   {"", "a", -1},         {"x", "x", 0},
      {"\xC3\xA9t\xC3\xA9", "ete", 1},  // accents count after letters
      {"caf\xE9", "cafe", 1},           // invalid UTF-8 compares as U+FFFD
  };
  for (const Case& c : cases) {
    int r = NaturalOrder::compare(c.a, c.b);
    // Only the sign of the result is compared, not its size.
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b;
    std::string ka = NaturalOrder::sortKey(c.a), kb = NaturalOrder::sortKey(c.b);
    // Plain string comparison of the keys has to agree with compare, ties included: README and
    // readme need equal keys.
    EXPECT_EQ((ka > kb) - (ka < kb), c.sign) << "keys of " << c.a << " vs " << c.b;
  }
}

TEST(NaturalOrder, StableSortKeepsEqualNamesInOrder) {
  struct Named {
    std::string name;
    int tag;
  };
  std::vector<Named> items{{"b10", 0}, {"B2", 1}, {"a", 2}, {"b2", 3}, {"A", 4}};
  NaturalOrder::stableSort(items, &Named::name);
  std::vector<int> tags;
  for (const auto& item : items) tags.push_back(item.tag);
  // "a" and "A" tie and stay as 2, 4; "B2" and "b2" tie as 1, 3; "b10" comes last since 10 is more
  // than 2.
  EXPECT_EQ(tags, (std::vector<int>{2, 4, 1, 3, 0}));
}

}  // namespace
}  // namespace natural_order_test
}  // namespace vesk
