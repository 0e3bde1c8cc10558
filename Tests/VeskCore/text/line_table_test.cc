/*
 * Checks the table of line start offsets in UTF-16 units: building it from a text, finding the
 * line of an offset, and updating it after an edit. LF, CR and CRLF each end one line, so the hard
 * cases are those where a CR and its LF are parted or joined, by a scan boundary or by an edit. A
 * full rebuild serves as the reference for random edits.
 */
#include "VeskCore/text/line_table.h"

#include <random>

#include <gtest/gtest.h>

namespace vesk {
namespace line_table_test {
namespace {

TEST(LineTable, StartsEndOnlyAtLineFeedAndCarriageReturn) {
  // In the fourth text the first CR stands alone, the second pairs with the LF behind it, and the
  // last LF ends an empty line: 0, 1, 3, 4.
  const std::pair<std::u16string, std::vector<UTF16Offset>> cases[] = {
      {u"", {0}},
      {u"a\r\nb\rc\nd", {0, 3, 5, 7}},
      {u"ab\n", {0, 3}},
      {u"\r\r\n\n", {0, 1, 3, 4}},
      {u"a\u2028b\u0085c\u2029", {0}},
  };
  for (const auto& [text, starts] : cases) EXPECT_EQ(LineTable(text).starts, starts) << utf8(text);
  EXPECT_EQ(LineTable().starts, std::vector<UTF16Offset>{0});
}

TEST(LineTable, LineContaining) {
  const LineTable table(UTF16Text(u"ab\ncd\r\nef\n"));  // starts 0, 3, 7, 10
  const std::pair<UTF16Offset, LineIndex> cases[] = {{-5, 0}, {0, 0}, {2, 0}, {3, 1}, {6, 1},
                                                     {7, 2},  {9, 2}, {10, 3}, {400, 3}};
  for (const auto& [offset, line] : cases) EXPECT_EQ(table.line(offset), line) << offset;
  LineTable empty;
  empty.starts.clear();
  EXPECT_EQ(empty.line(5), 0);
}

TEST(LineTable, CarriageReturnAcrossAChunkOfTheScan) {
  // The CR lands at 4095 and its LF at 4096, so a scan boundary at 4096 falls between them.
  std::u16string units(4095, u'x');
  units += u"\r\ny\rz";
  const LineTable table{UTF16Text(units)};
  EXPECT_EQ(table.starts, (std::vector<UTF16Offset>{0, 4097, 4099}));
  std::vector<UTF16Offset> starts;
  // Taking the CR for a lone one here would wrongly add a start at 4096.
  LineTable::appendStarts(UTF16Text(units), 4000, 4096, starts);  // the LF after "to" is still read
  EXPECT_TRUE(starts.empty());
  LineTable::appendStarts(UTF16Text(units), 10, 10, starts);
  EXPECT_TRUE(starts.empty());
}

// Replaces range in text, then updates table as an editor would.
void edit(UTF16Text& text, LineTable& table, TextRange range, std::u16string_view replacement) {
  text.replace(range, replacement);
  const auto n = static_cast<UTF16Offset>(replacement.size());
  // The text is changed first because update reads the new one. It takes the range the replacement
  // now fills and the growth: 5 units in place of 2 give 3.
  table.update({range.location, n}, n - range.length, text);
}

TEST(LineTable, UpdateJoinsAndPartsCarriageReturnAndLineFeed) {
  UTF16Text text(u"a\rb");
  LineTable table(text);
  ASSERT_EQ(table.starts, (std::vector<UTF16Offset>{0, 2}));
  // The CR lies before the edited range, yet its line start has to move from 2 to 3.
  edit(text, table, {2, 0}, u"\n");  // LF right behind the lone CR
  EXPECT_EQ(table.starts, (std::vector<UTF16Offset>{0, 3}));
  edit(text, table, {2, 1}, u"");
  EXPECT_EQ(table.starts, (std::vector<UTF16Offset>{0, 2}));
  edit(text, table, {1, 0}, u"x");  // CR now behind the edit
  EXPECT_EQ(table.starts, (std::vector<UTF16Offset>{0, 3}));
}

TEST(LineTable, RandomEditsKeepTheTableAsARebuildWouldMakeIt) {
  std::mt19937 rng(20261212);
  // Four of the seven units are breaks, so pairs are made and split often; U+2028 must not start a
  // line.
  const std::u16string alphabet = u"ab\r\n\n\r\u2028";
  UTF16Text text;
  LineTable table(text);
  for (int i = 0; i < 10000; ++i) {
    const auto length = text.length();
    const UTF16Offset at = std::uniform_int_distribution<std::int64_t>(0, length.value())(rng);
    const UTF16Offset removed =
        std::uniform_int_distribution<std::int64_t>(0, std::min<UTF16Offset>(length - at, 4).value())(rng);
    // Above 300 units at most 2 go in while up to 4 come out, which keeps the text short enough to
    // rebuild after each edit.
    std::u16string inserted(std::uniform_int_distribution<std::size_t>(0, length > 300 ? 2 : 5)(rng), u' ');
    for (char16_t& c : inserted) c = alphabet[std::uniform_int_distribution<std::size_t>(0, alphabet.size() - 1)(rng)];
    edit(text, table, {at, removed}, inserted);
    // Stops at the first difference, since later updates build on this table.
    ASSERT_EQ(table, LineTable(text)) << "edit " << i << " at " << at << " of " << utf8(text.view());
  }
}

}  // namespace
}  // namespace line_table_test
}  // namespace vesk
