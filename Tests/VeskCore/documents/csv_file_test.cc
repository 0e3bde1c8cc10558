// Large CSV files: the row index, fields, delimiters, numeric columns and
// search, rows checked against Python's csv reader, and files that change
// while open.
#include "VeskCore/documents/csv_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "VeskCore/core/json_value.h"
#include "document_tools.h"
#include "support/lacking.h"
#include "support/temp_dir.h"

namespace vesk {
namespace csv_file_test {
namespace {

using Rows = std::vector<std::vector<std::string>>;

CSVFile opened(const test::TempDir& folder, const std::string& name, const std::string& bytes,
               std::int64_t maximumRows = CSVFile::defaultMaximumRows) {
  auto file = CSVFile::open(folder.write(name, bytes).string(), std::nullopt, maximumRows);
  EXPECT_TRUE(file) << name;
  return std::move(*file);
}

Rows allRows(const CSVFile& file) {
  Rows rows;
  for (std::int64_t i = 0; i < file.rowCount(); ++i) rows.push_back(file.row(i).value());
  return rows;
}

struct IndexCase {
  const char* name;
  std::string bytes;
  std::vector<std::string> header;
  Rows rows;
  std::int64_t columns;
};

void PrintTo(const IndexCase& c, std::ostream* os) { *os << c.name; }

class Indexing : public ::testing::TestWithParam<IndexCase> {};

TEST_P(Indexing, FindsTheRows) {
  test::TempDir folder;
  CSVFile file = opened(folder, "table.csv", GetParam().bytes);
  EXPECT_EQ(file.header(), GetParam().header);
  EXPECT_EQ(allRows(file), GetParam().rows);
  EXPECT_EQ(file.columnCount(), GetParam().columns);
  EXPECT_FALSE(file.isTruncated());
  EXPECT_EQ(file.row(file.rowCount()).value(), std::vector<std::string>{});
  EXPECT_EQ(file.row(-1).value(), std::vector<std::string>{});
}

const Rows kSmall{{"1", "2"}, {"3", "4"}};

INSTANTIATE_TEST_SUITE_P(
    Cases, Indexing,
    ::testing::Values(
        IndexCase{"LineFeeds", "a,b\n1,2\n3,4\n", {"a", "b"}, kSmall, 2},
        IndexCase{"CarriageReturnLineFeeds", "a,b\r\n1,2\r\n3,4\r\n", {"a", "b"}, kSmall, 2},
        IndexCase{"CarriageReturns", "a,b\r1,2\r3,4", {"a", "b"}, kSmall, 2},
        IndexCase{"ByteOrderMark", "\xEF\xBB\xBF" "a,b\n1,2\n3,4", {"a", "b"}, kSmall, 2},
        IndexCase{"BlankLines", "\n\na,b\n\n\r\n1,2\n\n\n3,4\n\n", {"a", "b"}, kSmall, 2},
        IndexCase{"QuotedLineBreak", "a,b\n\"x\ny\",2\n", {"a", "b"}, {{"x\ny", "2"}}, 2},
        IndexCase{"QuotesInFields", "h\n\"a \"\"q\"\" b\",\"c,d\"\nx\"y\",\"\"\n", {"h"},
                  {{"a \"q\" b", "c,d"}, {"x\"y\"", ""}}, 2},
        IndexCase{"RaggedRows", "a\n1,2,3\n,\n", {"a"}, {{"1", "2", "3"}, {"", ""}}, 3},
        IndexCase{"Windows1252", "name\ncaf\xE9 \x80" "5\n", {"name"}, {{"caf\u00e9 \u20ac5"}}, 1},
        IndexCase{"UndecodableBytes", "name\n\x81\xFF\n", {"name"}, {{"\uFFFD\uFFFD"}}, 1},
        IndexCase{"Empty", "", {}, {}, 0},
        IndexCase{"HeaderOnly", "a,b,c\n", {"a", "b", "c"}, {}, 3}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(CSVIndexing, RowLimit) {
  test::TempDir folder;
  std::string five = "h\n1\n2\n3\n4\n5\n";
  CSVFile limited = opened(folder, "five.csv", five, 2);
  EXPECT_EQ(limited.rowCount(), 2);
  EXPECT_TRUE(limited.isTruncated());
  EXPECT_EQ(allRows(limited), (Rows{{"1"}, {"2"}}));
  CSVFile exact = opened(folder, "two.csv", "h\n1\n2\n", 2);
  EXPECT_EQ(exact.rowCount(), 2);
  EXPECT_FALSE(exact.isTruncated());
  // A last row without a line break counts against the limit as well.
  CSVFile unended = opened(folder, "three.csv", "h\n1\n2\n3", 2);
  EXPECT_EQ(unended.rowCount(), 2);
  EXPECT_TRUE(unended.isTruncated());
  EXPECT_EQ(allRows(unended), (Rows{{"1"}, {"2"}}));
  // The first row beyond the limit counts for the columns.
  EXPECT_EQ(opened(folder, "wide.csv", "h\n1\n2\n3,4,5\n", 2).columnCount(), 3);
}

TEST(CSVIndexing, StrayQuoteInABlockAndInTheTail) {
  // A quote inside an unquoted field is an ordinary byte, whether the pass
  // reads it 64 bytes at a time or, past the last whole 64, one by one.
  std::string bytes = "h1,h2\n";
  while (bytes.size() < 70) bytes += "1,2\n";
  std::size_t inBlock = bytes.size();
  bytes += "ab\"c,d\n3,4\n";
  std::string pad = "5,";
  while ((bytes.size() + pad.size() + 1) % 64 != 0) pad += 'x';
  bytes += pad + "\n";
  std::size_t inTail = bytes.size();
  bytes += "ab\"c,d\n7,8\n";
  ASSERT_LT(inBlock % 64 + 12, 64u) << "the first row lies inside one whole block";
  ASSERT_EQ(inTail % 64, 0u) << "the second row lies in the short tail";
  test::TempDir folder;
  CSVFile file = opened(folder, "stray.csv", bytes);
  Rows rows = allRows(file);
  ASSERT_GE(rows.size(), 4u);
  EXPECT_EQ(std::count(rows.begin(), rows.end(), std::vector<std::string>{"ab\"c", "d"}), 2);
  EXPECT_EQ(rows.back(), (std::vector<std::string>{"7", "8"}));
  EXPECT_EQ(file.columnCount(), 2);
  EXPECT_EQ(CSVFile::records(bytes, ','), CSVFile::records(bytes, ',', false));
}

TEST(CSVIndexing, BlocksReadAsSingleBytesDo) {
  // Random texts read 64 bytes at a time and one by one: texts of single
  // bytes, mostly stray quotes, and texts of pieces whose quotes mostly open
  // at a field's start (quoted runs holding delimiters, line breaks and
  // doubled quotes, crossing blocks), with the odd stray quote among them.
  std::mt19937 random(20240917);
  const std::string alphabet = "aaab,,;\t\"\"\n\r ";
  const std::vector<std::string> pieces = {"a",     "bc",      ",",         ";",  "\t",          "\n",      "\r\n",
                                           "\r",    "\"\"",    "\"x,y\"",   " ",  "\"a\"\"b;c\"", "\"\n\r,\"", "\"\"\"\"",
                                           ",\"q\"", "\"long, quoted\tfield with a line\nbreak in it and more text\"",
                                           "d\"e", "\"f\"g"};
  for (bool fromPieces : {false, true}) {
    for (int round = 0; round < 3000; ++round) {
      std::string bytes;
      if (fromPieces) {
        std::size_t length = random() % 700;
        while (bytes.size() < length) bytes += pieces[random() % pieces.size()];
      } else {
        bytes.assign(random() % 400, 'a');
        for (char& c : bytes) c = alphabet[random() % alphabet.size()];
      }
      for (unsigned char delimiter : {',', ';', '\t'}) {
        CSVFile::Records blocks = CSVFile::records(bytes, delimiter);
        CSVFile::Records single = CSVFile::records(bytes, delimiter, false);
        ASSERT_EQ(blocks.starts, single.starts) << testing::PrintToString(bytes) << " delimiter " << int(delimiter);
        ASSERT_EQ(blocks.mostFields, single.mostFields)
            << testing::PrintToString(bytes) << " delimiter " << int(delimiter);
      }
    }
  }
}

TEST(CSVIndexing, FilesOfManyReadsIndexAsTheirBytesDo) {
  // A file of several MiB is read in pieces: records that
  // cross the pieces' edges (a CR LF split at a MiB, quoted line breaks and
  // delimiters anywhere) index as the bytes do when read in one piece.
  std::mt19937 random(7);
  const std::vector<std::string> pieces = {"a",   "bc",       ",",  "\n",        "\r\n",  "\"x,y\"",
                                           "\"\"", "\"a\nb\"", " ",  "\"q\"\"r\"", "12345", "long unquoted text"};
  const std::size_t mebibyte = std::size_t{1} << 20;
  for (const std::string& head : {std::string("h1,h2\n"), std::string("\xEF\xBB\xBF" "h1,h2\n")}) {
    SCOPED_TRACE(head.size() == 6 ? "no byte order mark" : "byte order mark");
    std::string bytes = head;
    for (std::size_t edge = mebibyte; edge <= 3 * mebibyte; edge += mebibyte) {
      while (bytes.size() < edge - 64) bytes += pieces[random() % pieces.size()];
      bytes += "\n";
      bytes.append(edge - 1 - bytes.size(), 'x');
      bytes += "\r\n";  // CR the last byte of a MiB, LF the first of the next
    }
    const std::size_t start = head.size() == 6 ? 0 : 3;
    // With a byte order mark the read starts after it: the data then ends
    // exactly at a MiB, where the last block ends.
    const std::size_t end = start == 0 ? 3 * mebibyte + 70000 : 4 * mebibyte + start;
    while (bytes.size() < end - 64) bytes += pieces[random() % pieces.size()];
    bytes.append(end - 1 - bytes.size(), 'z');
    bytes += "\n";
    const CSVFile::Records records = CSVFile::records(std::string_view(bytes).substr(start), ',');
    ASSERT_GE(records.starts.size(), 3u);

    test::TempDir folder;
    CSVFile file = opened(folder, "big.csv", bytes);
    ASSERT_EQ(file.rowCount(), static_cast<std::int64_t>(records.starts.size()) - 2);
    EXPECT_EQ(file.columnCount(), records.mostFields);
    EXPECT_FALSE(file.isTruncated());
    const auto rowAt = [&](std::size_t i) {
      const auto from = static_cast<std::size_t>(records.starts[i + 1]) + start;
      const auto to = static_cast<std::size_t>(records.starts[i + 2]) + start;
      return CSVFile::fields(std::string_view(bytes).substr(from, to - from), ',');
    };
    const auto rows = static_cast<std::size_t>(file.rowCount());
    for (std::size_t i = 0; i < rows; i += 997) ASSERT_EQ(file.row(static_cast<std::int64_t>(i)).value(), rowAt(i)) << i;
    // The rows on either side of each edge, and the last.
    for (std::size_t i = 0; i < rows; ++i) {
      const auto from = static_cast<std::size_t>(records.starts[i + 1]) + start;
      const auto to = static_cast<std::size_t>(records.starts[i + 2]) + start;
      if (from / mebibyte != to / mebibyte || i + 1 == rows) {
        ASSERT_EQ(file.row(static_cast<std::int64_t>(i)).value(), rowAt(i)) << i;
      }
    }
  }
}

// A large file's index pass reads its second half at once beside the first,
// as if a record started at the middle; whatever the middle falls in, the
// index is the one a single pass over the bytes makes.
struct HalvesCase {
  const char* name;
  // Texts put among plain rows, each where its offset from the middle says.
  std::vector<std::pair<std::int64_t, std::string>> texts;
  std::int64_t maximumRows = CSVFile::defaultMaximumRows;
  bool endsWithLineBreak = true;
};

void PrintTo(const HalvesCase& c, std::ostream* os) { *os << c.name; }

class IndexedInHalves : public ::testing::TestWithParam<HalvesCase> {};

// Plain rows up to `until`, the last one cut short there without its line break.
void plainRowsTo(std::string& bytes, std::size_t until) {
  const std::string row = "12345,abcdefghij,xyz\n";
  while (bytes.size() + row.size() <= until) bytes += row;
  bytes.append(until - bytes.size(), 'x');
}

constexpr std::size_t kHalvesSize = std::size_t{18} << 20;

TEST_P(IndexedInHalves, AsOnePass) {
  const std::int64_t middle = CSVFile::secondHalf(0, static_cast<std::int64_t>(kHalvesSize));
  ASSERT_LT(middle, static_cast<std::int64_t>(kHalvesSize)) << "a file this size is read in halves";
  std::string bytes;
  for (const auto& [offset, text] : GetParam().texts) {
    plainRowsTo(bytes, static_cast<std::size_t>(middle + offset));
    bytes += text;
  }
  plainRowsTo(bytes, kHalvesSize - (GetParam().endsWithLineBreak ? 1 : 0));
  if (GetParam().endsWithLineBreak) bytes += "\n";
  const CSVFile::Records records = CSVFile::records(bytes, ',');
  ASSERT_GE(records.starts.size(), 3u);
  const auto all = static_cast<std::int64_t>(records.starts.size()) - 2;
  const std::int64_t limit = GetParam().maximumRows;

  test::TempDir folder;
  CSVFile file = opened(folder, "halves.csv", bytes, limit);
  ASSERT_EQ(file.rowCount(), std::min(all, limit));
  EXPECT_EQ(file.isTruncated(), all > limit);
  if (all <= limit) {
    EXPECT_EQ(file.columnCount(), records.mostFields);
  }
  const auto rowAt = [&](std::size_t i) {
    const auto from = static_cast<std::size_t>(records.starts[i + 1]);
    const auto to = static_cast<std::size_t>(records.starts[i + 2]);
    return CSVFile::fields(std::string_view(bytes).substr(from, to - from), ',');
  };
  const auto rows = static_cast<std::size_t>(file.rowCount());
  for (std::size_t i = 0; i < rows; ++i) {
    // Every thousandth row, those near the middle, and the last.
    const auto from = records.starts[i + 1];
    if (i % 1000 == 0 || std::abs(from - middle) < 20000 || i + 1 == rows) {
      ASSERT_EQ(file.row(static_cast<std::int64_t>(i)).value(), rowAt(i)) << i;
    }
  }
}

// Lines of more fields than any row, as the text of one quoted field.
std::string quotedLines() {
  std::string text = ",\"";
  while (text.size() < 10000) text += std::string(40, ',') + "\n";
  return text + "z\"\n";
}

INSTANTIATE_TEST_SUITE_P(
    CSVIndexing, IndexedInHalves,
    ::testing::Values(
        HalvesCase{"MiddleInARow", {}},
        // The second half's first records are lines of a quoted field: their fields count for nothing.
        HalvesCase{"MiddleInAQuotedFieldOfManyLines", {{-5000, quotedLines()}}},
        // Read from the middle, the closing quote opens a field that never
        // closes: the two halves never end a record at the same line break.
        HalvesCase{"ClosingQuoteAtTheMiddleAndNoQuoteAfter", {{-4, ",\"ab\"\n"}}},
        // Read from the middle, the rows after the closing quote are quoted
        // text until the next quoted field: the halves end a record at the
        // same line break only after that field.
        HalvesCase{"ClosingQuoteAtTheMiddleAndAQuotedFieldLater", {{-4, ",\"ab\"\n"}, {100000, ",\"cd\"\n"}}},
        HalvesCase{"ReturnBeforeTheMiddleLineFeedAt", {{-1, "\r\n"}}},
        HalvesCase{"ReturnAndLineFeedAtTheMiddle", {{0, "\r\n"}}},
        // The rows past the limit are in the second half, or the first; the
        // last row has no line break.
        HalvesCase{"RowLimitInTheSecondHalf", {}, 600000, false},
        HalvesCase{"RowLimitInTheFirstHalf", {}, 1000, false}),
    [](const auto& row) { return std::string(row.param.name); });

// The index covers the bytes the file's status gave when it was opened, and
// the reading ends there, whatever the reads would go on to give: a file
// whose status says it is empty while its reads give lines (a file of
// /proc) indexes as empty, and is never shown as rows that can't be held still.
TEST(CSVIndexing, ReadsNoFurtherThanTheSizeAtOpen) {
  const std::string path = "/proc/self/status";
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_size != 0) {
    VESK_SKIP_LACKING(::vesk::test::Lacking::procLikeFiles) << "no file here whose status says it is empty while it reads as lines";
  }
  auto file = CSVFile::open(path);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->rowCount(), 0);
  EXPECT_TRUE(file->header().empty());
  EXPECT_EQ(file->columnCount(), 0);
  EXPECT_FALSE(file->isTruncated());
}

TEST(CSVIndexing, OnlyRegularFiles) {
  test::TempDir folder;
  EXPECT_FALSE(CSVFile::open((folder / "missing.csv").string()));
  EXPECT_FALSE(CSVFile::open(folder.path().string()));
  ASSERT_EQ(::mkfifo((folder / "pipe.csv").c_str(), 0600), 0);
  EXPECT_FALSE(CSVFile::open((folder / "pipe.csv").string())) << "a named pipe is not waited on";
}

struct DelimiterCase {
  const char* name;
  std::string sample;
  std::string path;
  unsigned char expected;
};

void PrintTo(const DelimiterCase& c, std::ostream* os) { *os << c.name; }

class Delimiters : public ::testing::TestWithParam<DelimiterCase> {};

TEST_P(Delimiters, FirstLineDecides) {
  EXPECT_EQ(CSVFile::detectDelimiter(GetParam().sample, GetParam().path), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Delimiters,
    ::testing::Values(DelimiterCase{"Semicolons", "a;b;c\n1,2,3,4", "x.csv", ';'},
                      DelimiterCase{"CommaWinsTies", "a,b;c", "x.csv", ','},
                      DelimiterCase{"Pipes", "a|b|c,d", "x.csv", '|'},
                      DelimiterCase{"TsvPrefersTabs", "a,b,c,d\te", "x.TSV", '\t'},
                      DelimiterCase{"TabsWhenMore", "a\tb\tc,d", "x.txt", '\t'},
                      DelimiterCase{"QuotedCommasDoNotCount", "\"a,b,c\";d", "x.csv", ';'},
                      DelimiterCase{"DoubledQuotesStayQuoted", "\"a\"\",,,\";d;e", "x.csv", ';'},
                      DelimiterCase{"NothingCounted", "abc", "x.csv", ','},
                      DelimiterCase{"TsvWithoutTabs", "a;b", "dir.tsv/x", ';'}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(CSVCells, LooksNumeric) {
  for (const char* yes : {"1,234.5", "$12", "12%", "-3e5", " 7 ", "\u20ac3", "\u00a0\t0x1p3\u2003", "+.5", "1e400"}) {
    EXPECT_TRUE(CSVFile::looksNumeric(yes)) << yes;
  }
  for (const char* no : {"", "abc", "nan", "$", "12 apples", "inf", "1e", "--1", "\u00e91", "%", "1.2.3"}) {
    EXPECT_FALSE(CSVFile::looksNumeric(no)) << no;
  }
}

TEST(CSVCells, NumericColumns) {
  test::TempDir folder;
  std::string text = "a,b,c,d\n";
  for (int i = 0; i < 9; ++i) text += std::to_string(i) + "," + std::to_string(i) + ",," + (i < 8 ? "1" : "") + "\n";
  text += "x,,,y\n";
  CSVFile file = opened(folder, "numbers.csv", text);
  // a: 9 numbers and one word; b: 9 numbers; c: nothing; d: 8 numbers and one word.
  EXPECT_EQ(file.numericColumns(100).value(), (std::set<std::int64_t>{0, 1}));
  EXPECT_EQ(file.numericColumns(0).value(), (std::set<std::int64_t>{}));
}

TEST(CSVSearch, FindsRowsAndWraps) {
  test::TempDir folder;
  CSVFile file = opened(folder, "words.csv", "abc header\nfirst\nsecond aBc\nthird\nfourth ABC\nfifth\n");
  using Options = CSVFile::FindOptions;
  EXPECT_EQ(file.find("ABC").value(), 1);
  EXPECT_EQ(file.find("abc", Options{.from = 1}).value(), 3);
  EXPECT_EQ(file.find("abc", Options{.from = 3}).value(), 1) << "wraps round";
  EXPECT_EQ(file.find("abc", Options{.from = 99}).value(), 1);
  EXPECT_EQ(file.find("abc", Options{.backwards = true}).value(), 3);
  EXPECT_EQ(file.find("abc", Options{.from = 3, .backwards = true}).value(), 1);
  EXPECT_EQ(file.find("abc", Options{.from = 1, .backwards = true}).value(), 3) << "wraps round";
  EXPECT_EQ(file.find("header").value(), std::nullopt) << "the header is never searched";
  EXPECT_EQ(file.find("").value(), std::nullopt);
  EXPECT_EQ(file.find("c\nth").value(), 1) << "a match may span a line break";
  EXPECT_EQ(file.find("abc", Options{.isCancelled = [] { return true; }}).value(), std::nullopt);
  EXPECT_EQ(opened(folder, "one.csv", "h\n").find("h").value(), std::nullopt);
  // Past the row limit nothing was indexed, and nothing there is found.
  CSVFile limited = opened(folder, "limited.csv", "h\nfirst\nsecond\nbeyond abc\n", 2);
  EXPECT_EQ(limited.find("abc").value(), std::nullopt);
}

TEST(CSVSearch, MatchesAcrossWindowEdges) {
  test::TempDir folder;
  // The first window ends at its size; the second starts a needle's length less one before that.
  const std::size_t window = CSVFile::searchWindowBytes;
  const std::size_t second = 2 * window - 7;
  std::string text = "h\n";
  std::string row = std::string(99, 'x') + "\n";
  while (text.size() < second + 10000) text += row;
  // Needles astride the first and second window edges.
  text.replace(window - 3, 8, "NEEDLE01");
  text.replace(second - 3, 8, "needle02");
  CSVFile file = opened(folder, "large.csv", text);
  // The data row holding a byte: the line breaks before it, less the header's.
  auto rowOf = [&](std::size_t offset) {
    return static_cast<std::int64_t>(std::count(text.begin(), text.begin() + static_cast<long>(offset), '\n')) - 1;
  };
  EXPECT_EQ(file.find("needle01").value(), rowOf(window - 3));
  EXPECT_EQ(file.find("NEEDLE02").value(), rowOf(second - 3));
  EXPECT_EQ(file.find("needle0", CSVFile::FindOptions{.backwards = true}).value(), rowOf(second - 3));
  EXPECT_EQ(file.find("needle01", CSVFile::FindOptions{.from = rowOf(second + 100), .backwards = true}).value(),
            rowOf(window - 3));
}

// A part long enough is searched in two halves at once: every match lies in
// exactly one, and the half nearer the start wins.
TEST(CSVSearch, ALargePartIsSearchedInTwoHalvesAsInOne) {
  test::TempDir folder;
  const auto size = static_cast<std::size_t>(CSVFile::kSplitSearchBytes) * 5 / 2;
  std::string plain = "h\n";
  const std::string row = std::string(99, 'x') + "\n";
  plain.reserve(size + row.size());
  while (plain.size() < size) plain += row;
  // The searched part runs from after the header to the end.
  const std::size_t middle = 2 + (plain.size() - 2) / 2;
  auto rowIn = [](const std::string& text, std::size_t offset) {
    return static_cast<std::int64_t>(std::count(text.begin(), text.begin() + static_cast<long>(offset), '\n')) - 1;
  };
  using Options = CSVFile::FindOptions;

  // One match about the middle: ending at it, astride it (the last start of
  // the first half, whose end is the first half's end), beginning at it.
  for (std::size_t at : {middle - 8, middle - 7, middle - 1, middle, middle + 1}) {
    SCOPED_TRACE(static_cast<std::int64_t>(at - middle));
    std::string text = plain;
    text.replace(at, 8, "EDGENEED");
    CSVFile file = opened(folder, "edge.csv", text);
    EXPECT_EQ(file.find("edgeneed").value(), rowIn(text, at));
    EXPECT_EQ(file.find("edgeneed", Options{.backwards = true}).value(), rowIn(text, at));
  }

  std::string text = plain;
  const std::size_t quarter = 2 + (text.size() - 2) / 4;
  const std::size_t threeQuarters = middle + (text.size() - middle) / 2;
  text.replace(middle + 200, 8, "ATSECOND");  // only in the second half
  text.replace(quarter, 8, "BOTHHALF");
  text.replace(threeQuarters, 8, "BOTHHALF");
  text.replace(text.size() - 20, 8, "LASTROWS");
  CSVFile file = opened(folder, "halves.csv", text);
  auto rowOf = [&](std::size_t offset) { return rowIn(text, offset); };
  struct Case {
    const char* needle;
    Options options;
    std::size_t at;
  };
  const std::vector<Case> cases{
      {"atsecond", {}, middle + 200},
      {"atsecond", {.backwards = true}, middle + 200},
      {"bothhalf", {}, quarter},
      {"bothhalf", {.backwards = true}, threeQuarters},
      {"bothhalf", {.from = rowOf(threeQuarters)}, quarter},  // wraps round into a long part
      {"bothhalf", {.from = rowOf(quarter), .backwards = true}, threeQuarters},
      {"lastrows", {}, text.size() - 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.needle) + (c.options.backwards ? " backwards" : ""));
    EXPECT_EQ(file.find(c.needle, c.options).value(), rowOf(c.at));
  }
  EXPECT_EQ(file.find("nowhere!").value(), std::nullopt);
  EXPECT_EQ(file.find("atsecond", Options{.isCancelled = [] { return true; }}).value(), std::nullopt);
}

TEST(CSVChanges, ReportedNotShifted) {
  test::TempDir folder;
  std::string path = folder.write("live.csv", "a,b\n1,2\n3,4\n").string();
  auto file = CSVFile::open(path);
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->row(0));

  folder.write("live.csv", "a,b\nx,1,2\n3,4\n");  // another size
  EXPECT_EQ(file->row(0), tl::unexpected(CSVFile::Changed{}));
  EXPECT_EQ(file->find("3"), tl::unexpected(CSVFile::Changed{}));
  EXPECT_EQ(file->numericColumns(5), tl::unexpected(CSVFile::Changed{}));
  EXPECT_NE(CSVFile::Changed{}.description().find("changed on disk"), std::string::npos);

  // The same size written in place: the modification time tells.
  auto again = CSVFile::open(path);
  ASSERT_TRUE(again);
  folder.write("live.csv", "a,b\ny,1,2\n3,4\n");
  timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  EXPECT_EQ(again->row(1), tl::unexpected(CSVFile::Changed{}));
  EXPECT_TRUE(CSVFile::open(path)->row(1)) << "opened again, it reads";
}

TEST(CSVConcurrency, RowsFromSeveralThreads) {
  test::TempDir folder;
  std::string text = "n\n";
  for (int i = 0; i < 2000; ++i) text += std::to_string(i) + "\n";
  CSVFile file = opened(folder, "numbers.csv", text);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = t; i < 2000; i += 3) {
        if (file.row(i).value() != std::vector<std::string>{std::to_string(i)}) ++wrong;
      }
      if (file.find(std::to_string(1990 + t)).value() != 1990 + t) ++wrong;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
}

// The rows Python's csv reader finds in a file, header first.
Rows pythonRows(const std::filesystem::path& path, const std::string& encoding, const std::string& delimiter) {
  auto run = test::documentTool({"csv", path.string(), encoding, delimiter});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  auto value = JSONValue::decode(run.out);
  Rows rows;
  if (!value || !value->arrayValue()) return rows;
  for (const JSONValue& row : *value->arrayValue()) {
    rows.emplace_back();
    for (const JSONValue& field : *row.arrayValue()) rows.back().push_back(*field.stringValue());
  }
  return rows;
}

void expectLikePython(const CSVFile& file, const Rows& python) {
  ASSERT_FALSE(python.empty());
  EXPECT_EQ(file.header(), python.front());
  EXPECT_EQ(file.rowCount(), static_cast<std::int64_t>(python.size()) - 1);
  EXPECT_EQ(allRows(file), Rows(python.begin() + 1, python.end()));
}

TEST(CSVBesidePython, HandMadeFiles) {
  test::TempDir folder;
  std::string quoted = "\xEF\xBB\xBFid,note,amount\r\n1,\"two\r\nlines\",\"1,5\"\r\n\r\n2,\"say \"\"hi\"\"\",3\r\n3,,\r\n";
  std::filesystem::path bom = folder.write("bom.csv", quoted);
  expectLikePython(*CSVFile::open(bom.string()), pythonRows(bom, "utf-8-sig", ","));

  std::string returns = "id;name\r1;\"a\rb\"\r2;c\r";
  std::filesystem::path cr = folder.write("cr.csv", returns);
  auto semicolons = CSVFile::open(cr.string());
  EXPECT_EQ(semicolons->delimiter(), ';');
  expectLikePython(*semicolons, pythonRows(cr, "utf-8", ";"));

  std::string windows = "name\tcity\ncaf\xE9\tS\xE3o Paulo\n\x93quoted\x94\t\x80 100\n";
  std::filesystem::path cp = folder.write("latin.tsv", windows);
  auto tabs = CSVFile::open(cp.string());
  EXPECT_EQ(tabs->delimiter(), '\t');
  expectLikePython(*tabs, pythonRows(cp, "cp1252", "\t"));
}

// Files Python's csv writer made with quotes, delimiters and line breaks of
// every kind inside fields, read from every alignment of the 64-byte blocks.
TEST(CSVBesidePython, WrittenByPython) {
  test::TempDir folder;
  for (int seed : {1, 2, 3, 4}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::filesystem::path path = folder / ("random" + std::to_string(seed) + ".csv");
    auto made = test::documentTool({"random-csv", path.string(), std::to_string(seed), "300"});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    Rows python = pythonRows(path, "utf-8", ",");
    std::string text = test::readFile(path);
    for (int shift : {0, 1, 7, 31, 63}) {
      SCOPED_TRACE("shift " + std::to_string(shift));
      std::string shifted = std::string(static_cast<std::size_t>(shift), 'h') + text;
      CSVFile file = opened(folder, "shifted.csv", shifted);
      EXPECT_EQ(file.rowCount(), static_cast<std::int64_t>(python.size()) - 1);
      EXPECT_EQ(allRows(file), Rows(python.begin() + 1, python.end()));
    }
  }
}

}  // namespace
}  // namespace csv_file_test
}  // namespace vesk
