/*
 * Checks that a direct search for the lines holding a symbol's exact bytes gives the same results
 * as the general content search followed by a filter. The helper expected() computes that
 * reference answer, and SymbolMatches::exactLines must equal it on hand-picked cases and on
 * thousands of random texts. The last test covers SymbolMatches::holds, the plain yes-or-no
 * question, by itself.
 */
#include "VeskCore/language_servers/symbol_matches.h"

#include <gtest/gtest.h>

#include <random>

namespace vesk {
namespace symbol_matches_test {
namespace {

// What the content search finds, less the matches whose excerpt lacks the exact bytes.
std::vector<ContentMatch> expected(std::string_view bytes, std::string_view symbol, std::int64_t limit) {
  // The limit applies before the filter below, so lines that match in another case use it up. For
  // "SIZE_T\nSIZE_T\nsize_t\n" with limit 2 the first two lines fill it, and the filter then
  // leaves nothing. exactLines has to copy that.
  auto all = ContentSearch::matches(bytes, "/p", symbol, limit);
  std::erase_if(all, [&](const ContentMatch& m) { return m.text.find(symbol) == std::string::npos; });
  return all;
}

struct MatchCase {
  // Becomes part of the gtest name, so it must be unique and made of letters, digits or
  // underscores.
  const char* name;
  std::string bytes;
  std::string symbol;
  std::int64_t limit;
};

class SameAsTheContentSearch : public ::testing::TestWithParam<MatchCase> {};

TEST_P(SameAsTheContentSearch, ForLinesWithTheExactBytes) {
  const MatchCase& c = GetParam();
  EXPECT_EQ(SymbolMatches::exactLines(c.bytes, "/p", c.symbol, c.limit), expected(c.bytes, c.symbol, c.limit));
}

// One line of 615 characters with two occurrences some 300 apart, so an excerpt cut from it need
// not show both.
const std::string kLongLine = std::string(300, 'x') + " size_t " + std::string(300, 'y') + " size_t\n";

INSTANTIATE_TEST_SUITE_P(
    LanguageServers, SameAsTheContentSearch,
    ::testing::Values(MatchCase{"Plain", "a\nsize_t x;\n\nint size_t;\n", "size_t", 100},
                      MatchCase{"OtherCaseFirstOnTheLine", "SIZE_T size_t\nSize_T\n", "size_t", 100},
                      MatchCase{"OtherCaseLinesCountTowardTheLimit", "SIZE_T\nSIZE_T\nsize_t\n", "size_t", 2},
                      MatchCase{"ExactCaseSymbol", "einval EINVAL\nEINVAL EINVAL\n", "EINVAL", 100},
                      MatchCase{"Limit", "foo\nfoo\nfoo\nfoo\n", "foo", 3},
                      MatchCase{"CrLf", "x foo\r\nfoo\r\n", "foo", 100},
                      MatchCase{"AtTheVeryEnd", "abc foo", "foo", 100}, MatchCase{"AtTheVeryStart", "foo", "foo", 100},
                      MatchCase{"LongLineExcerpt", kLongLine, "size_t", 100},
                      MatchCase{"NulInTheHead", std::string("foo\0foo\n", 8), "foo", 100},
                      MatchCase{"NulPastTheHead", std::string(9000, 'a') + "\nfoo\0 foo\nfoo\n", "foo", 100},
                      MatchCase{"NonAsciiSymbol", "caf\xC3\xA9 x\nCAF\xC3\x89\n", "caf\xC3\xA9", 100},
                      MatchCase{"NonAsciiAroundIt", "\xC3\xA9\xC3\xA9 foo \xE2\x82\xAC\n", "foo", 100},
                      MatchCase{"Overlapping", "aaaa\naaa\n", "aa", 100},
                      MatchCase{"SymbolLongerThanText", "fo", "foo", 100}),
    [](const auto& p) { return std::string(p.param.name); });

// Random texts over a small alphabet, where symbols, other cases, line breaks
// and long lines meet often.
TEST(SymbolMatches, RandomTextsAgree) {
  // The fixed seed gives the same texts on each run, so a failure can be repeated.
  std::mt19937 random(20240607);
  const std::string alphabet = "aAbB_zZ \n\t$.x";
  for (int round = 0; round < 3000; ++round) {
    // Lengths run from 0 to 399, so the empty text comes up too.
    std::string text(random() % 400, ' ');
    for (char& c : text) c = alphabet[random() % alphabet.size()];
    // About one text in four gets a tail of 200 to 399 letters without a break, which makes its
    // last line long.
    if (random() % 4 == 0) text += std::string(200 + random() % 200, 'a');
    for (const char* symbol : {"ab", "a_z", "Ab", "z", "$a", "b.x"}) {
      // Limits from 1 to 6 are small enough to be reached often, which tests where the search
      // stops.
      std::int64_t limit = 1 + static_cast<std::int64_t>(random() % 6);
      // Stops at the first difference and prints the text, the symbol and the limit needed to
      // replay it.
      ASSERT_EQ(SymbolMatches::exactLines(text, "/p", symbol, limit), expected(text, symbol, limit))
          << "symbol " << symbol << " limit " << limit << " text:\n"
          << text;
    }
  }
}

TEST(SymbolMatches, Holds) {
  EXPECT_TRUE(SymbolMatches::holds("x size_t", "size_t"));
  EXPECT_FALSE(SymbolMatches::holds("x SIZE_T", "size_t"));
  EXPECT_FALSE(SymbolMatches::holds("siz", "size_t"));
  EXPECT_FALSE(SymbolMatches::holds("", "a"));
  // An empty symbol is never held, although std::string's find would report it at offset 0.
  EXPECT_FALSE(SymbolMatches::holds("abc", ""));
  EXPECT_TRUE(SymbolMatches::holds("zzzzz", "zz"));
}

}  // namespace
}  // namespace symbol_matches_test
}  // namespace vesk
