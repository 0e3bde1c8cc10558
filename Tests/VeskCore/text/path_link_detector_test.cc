/*
 * Checks how a row of terminal text turns into path candidates: escape sequences are removed,
 * paths and the locations beside them are read, and ranges are reported as character positions in
 * what remains. Scanning a whole line gives its candidates from left to right, while asking about
 * one column gives several readings of the same spot, ordered by preference. A further group
 * covers search output, where the path stands on a heading row and the location on a row below it.
 * The tables compare whole candidates, so path, line, column and range must agree together.
 */
#include "VeskCore/text/path_link_detector.h"

#include <gtest/gtest.h>

#include "path_candidate_print.h"

namespace vesk {
namespace path_link_detector_test {
namespace {

using Candidates = std::vector<PathCandidate>;
// Converts to an empty optional of whatever type a row needs: a number, a candidate or a
// RowLocation.
constexpr std::nullopt_t none = std::nullopt;

// Builds an expected candidate. The range is half open and takes in the location as well as the
// path: in "error: src/app.c:12:5: expected" it is 7..21, fourteen characters that stop before the
// last colon.
PathCandidate at(std::string path, int start, int end, std::optional<std::int64_t> line = none,
                 std::optional<std::int64_t> col = none) {
  return PathCandidate{std::move(path), line, col, {start, end}};
}

TEST(PathLinkDetector, StripsEscapeSequences) {
  struct Case {
    // Some literals are split because a hex escape swallows every hex digit after it: "\x1b" "7y"
    // keeps the 7 out of the escape, and "\xA0" "break" does the same for the b.
    std::string in, out;
  } cases[] = {
      {"\x1b[01;31mred\x1b[m plain", "red plain"},
      {"a\x1b[38;5;196", "a"},                                   // no final byte: the rest goes
      {"\x1b]8;;file:///x\x07link\x1b]8;;\x1b\\ end", "link end"},  // hyperlinks, BEL and ST ends
      {"\x1b]0;title\x1bXafter", "after"},                       // ESC ends it and begins the next
      {"\x1b]8;;file:///x\x1b[31mred\x1b[m", "red"},             // that one a colour
      {"\x1b]0;never ended", ""},
      {"x\x1b(By", "xy"},                                         // character-set designations
      {"\x1b)0\x1b*A\x1b+Bq\x1b(%5r\x1b#8s", "qrs"},
      {"x\x1b(", "x"},
      {"x\x1b" "7y\x1b" "8z", "xyz"},                              // ESC and one more scalar
      {"x\x1b\xC3\xA9y", "xy"},                                   // that scalar may be several bytes
      {"tail\x1b", "tail"},
      {"no\xC2\xA0" "break", "no break"},
  };
  for (const auto& c : cases) EXPECT_EQ(PathLinkDetector::stripANSI(c.in), c.out) << c.in;
}

TEST(PathLinkDetector, CandidatesOfALine) {
  struct Case {
    std::string line;
    // Listed in line order. An empty list means that nothing in the line reads as a path, as with
    // versions, dates, web addresses and a file URL whose percent escape is malformed.
    Candidates expected;
  } cases[] = {
      {"error: src/app.c:12:5: expected ';'", {at("src/app.c", 7, 21, 12, 5)}},
      {"\x1b[01m\x1b[Ksrc/app.c:3\x1b[m\x1b[K", {at("src/app.c", 0, 11, 3)}},
      {"\x1b[1msrc/app.c\x1b(B\x1b[m:12:5:", {at("src/app.c", 0, 14, 12, 5)}},
      {"\"My Docs/notes.txt\"", {at("My Docs/notes.txt", 1, 18)}},
      {"My\\ Docs/notes.txt", {at("My Docs/notes.txt", 0, 18)}},
      {"don't touch 'lib/a.c'", {at("lib/a.c", 13, 20)}},
      {"\u23BF Read(src/main.rs)", {at("src/main.rs", 7, 18)}},
      {"\u2502 \u2022 Edit(notes.md) \u2192 done", {at("notes.md", 9, 17)}},
      {"(docs/guide.md)", {at("docs/guide.md", 1, 14)}},
      {"docs/(old)", {at("docs/(old)", 0, 10)}},
      {"lib/util.c(42)", {at("lib/util.c", 0, 14, 42)}},
      {"--output=build/app.o", {at("build/app.o", 9, 20)}},
      {"CONFIG=./app.json", {at("./app.json", 7, 17)}},
      {"x=1", {}},
      {"1.2.3 12/05/2024 3.14 '1.2.3'", {}},
      {"-rw-r--r-- README .bashrc", {}},
      {"README.md ./.bashrc", {at("README.md", 0, 9), at("./.bashrc", 10, 19)}},
      {"see ~ and ~/notes.md", {at("~", 4, 5), at("~/notes.md", 10, 20)}},
      {"https://example.com/a.html ssh://host/x.c", {}},
      {"file:///tmp/a%20b.txt", {at("/tmp/a b.txt", 0, 21)}},
      {"file:///tmp/bad%zz.txt", {}},
      {"page.html?tab=2", {at("page.html", 0, 15)}},
      {"", {}},
      {"   \u2502 \u00B7 \u276F \u203A ", {}},
      // Grapheme clusters: the flag and the combining accent are one character each.
      {"\U0001F1EB\U0001F1F7 cafe\u0301/me\u0301nu.txt:4", {at("cafe\u0301/me\u0301nu.txt", 2, 17, 4)}},
  };
  for (const auto& c : cases) EXPECT_EQ(PathLinkDetector::candidates(c.line), c.expected) << c.line;
}

// Covers a location inside the same token as its path. A suffix that is not wholly a location
// rejects the token, as in ":12abc". A span such as "12-20" gives its first line but is covered to
// its end.
TEST(PathLinkDetector, LocationsGluedToThePath) {
  struct Case {
    std::string token;
    // A number too large for 64 bits still counts as a location: the candidate has no line, yet
    // its range of 0..30 includes the twenty digits.
    std::optional<PathCandidate> expected;
  } cases[] = {
      {"src/app.c:12:5:", at("src/app.c", 0, 14, 12, 5)},
      {"src/app.c:12.5", at("src/app.c", 0, 14, 12, 5)},
      {"src/app.c:12-20", at("src/app.c", 0, 15, 12)},
      {"src/app.c:12abc", none},
      {"src/app.c:abc", none},
      {"page.md#L12-L20.", at("page.md", 0, 15, 12)},
      {"page.md#12:5", at("page.md", 0, 12, 12, 5)},
      {"Main.java(12,5):", at("Main.java", 0, 15, 12, 5)},
      {"file[12:5]", at("file", 0, 10, 12, 5)},
      {"Main.java(12,", at("Main.java", 0, 12, 12)},
      {"src/app.c:99999999999999999999", at("src/app.c", 0, 30)},
      {"plain.c", none},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PathLinkDetector::parseGluedLocation(c.token, 0), c.expected) << c.token;
  }
  // Ranges are positions in the line.
  EXPECT_EQ(PathLinkDetector::parseGluedLocation("a.c:3", 10), at("a.c", 10, 15, 3));
}

TEST(PathLinkDetector, LocationsWrittenAfterThePath) {
  struct Case {
    std::string line;
    // The range runs from the path to the end of the location and takes in whatever lies between.
    // For the quoted name it starts after the opening quote, at 1, and passes over the closing one
    // to reach 21.
    Candidates expected;
  } cases[] = {
      {"Main.java(12, 5) failed", {at("Main.java", 0, 16, 12, 5)}},
      {"src/app.c, line 12", {at("src/app.c", 0, 18, 12)}},
      {"src/app.c on line 12, column 5", {at("src/app.c", 0, 30, 12, 5)}},
      {"src/app.c:line 12 col 3", {at("src/app.c", 0, 23, 12, 3)}},
      {"src/app.c lines 12-20", {at("src/app.c", 0, 21, 12)}},
      {"src/app.c line 12, character 5", {at("src/app.c", 0, 30, 12, 5)}},
      {"src/app.c (12, 5)", {at("src/app.c", 0, 17, 12, 5)}},
      {"src/app.c [12 5]", {at("src/app.c", 0, 16, 12, 5)}},
      {"src/app.c 12", {at("src/app.c", 0, 12, 12)}},
      {"src/app.c, 12:5", {at("src/app.c", 0, 15, 12, 5)}},
      {"src/app.c 12.5", {at("src/app.c", 0, 9)}},
      {"src/app.c 12px", {at("src/app.c", 0, 9)}},
      // A line already read keeps the candidate as it is.
      {"src/app.c:3 (12, 5)", {at("src/app.c", 0, 11, 3)}},
      {"\"my notes.md\", line 7", {at("my notes.md", 1, 21, 7)}},
  };
  for (const auto& c : cases) EXPECT_EQ(PathLinkDetector::candidates(c.line), c.expected) << c.line;
}

TEST(PathLinkDetector, FollowingTextIsLimitedTo48Characters) {
  // "on line " and 40 digits fill the 48 characters; the 12 after them are not read.
  std::string digits(40, '0');
  auto found = PathLinkDetector::candidates("src/app.c on line " + digits + "12");
  ASSERT_EQ(found.size(), 1u);
  // Zero shows that reading stopped among the zeros, since going on to the final digits would have
  // given 12.
  EXPECT_EQ(found[0].line, 0);
  // The limit is counted from the end of "src/app.c" at 9, which puts the end at 57.
  EXPECT_EQ(found[0].range.end, 9 + 48);
}

TEST(PathLinkDetector, LongLineIsScannedOnlyInItsFirst2000Characters) {
  // Putting the current length into each name makes the paths distinct, and from position 1000 on
  // each takes ten characters with its space.
  std::string line;
  while (line.size() < 5000) line += "a/b" + std::to_string(line.size()) + ".c ";
  auto found = PathLinkDetector::candidates(line);
  // Stops the test here when nothing was found, because back() on an empty vector is undefined.
  ASSERT_FALSE(found.empty());
  for (const auto& c : found) EXPECT_LE(c.range.end, PathLinkDetector::maxScannedLength);
  // Guards against stopping too early. With a path every ten characters, the last one that fits
  // below a limit of 2000 ends after 1990.
  EXPECT_GE(found.back().range.end, 1990);
}

TEST(PathLinkDetector, LooksLikePath) {
  struct Case {
    std::string text;
    // Quoting relaxes some rules but not others: "12/05/2024" is accepted once quoted, while
    // "1.2.3" is refused even then.
    bool quoted, expected;
  } cases[] = {
      {"src/app.c:12:5:", false, true}, {"src/app.c:12", false, true}, {"main.c", false, true},
      {"index.html", false, true},      {"/", false, false},           {"~", false, true},
      {"~/", false, true},              {"../x", false, true},         {"-v", false, false},
      {"--force", false, false},        {"1.2.3", true, false},        {"12/05/2024", false, false},
      {"12/05/2024", true, true},       {"file.123", false, false},    {"a.verylongextens", false, false},
      {".bashrc", false, false},        {"file://x", false, true},     {"http://x/a.c", false, false},
      {"ab.c1", false, true},           {"1.2", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PathLinkDetector::looksLikePath(c.text, c.quoted), c.expected) << c.text << " quoted " << c.quoted;
  }
}

// Lines of 5000 characters with a path at position 3000.
std::string longLineWithPathAt3000(const std::string& path) {
  std::string line;
  while (line.size() < 3000) line += "word ";
  // Whole "word " units already fill 3000 exactly, so this and the next statement change nothing
  // now. They keep the path at 3000, after a space, if the filler word is ever changed.
  line.resize(3000);
  line[2999] = ' ';
  line += path;
  while (line.size() < 5000) line += " word";
  return line;
}

TEST(PathLinkDetectorAtColumn, ColumnsOutsideTheLineGiveNothing) {
  EXPECT_TRUE(PathLinkDetector::candidates(-1, "src/app.c").empty());
  // The text has nine characters, so its last valid column is 8.
  EXPECT_TRUE(PathLinkDetector::candidates(9, "src/app.c").empty());
  EXPECT_TRUE(PathLinkDetector::candidates(0, "").empty());
}

// Order matters because a resolver works through these candidates from the front. For the diff
// row, the path without "b/" comes first and the literal one second; both keep the range 4..15, so
// the prefix stays part of the link. Without the "+++" the "b/" is taken as a real folder.
TEST(PathLinkDetectorAtColumn, OrderedCandidates) {
  struct Case {
    std::string line;
    int column;
    // At column 30 the token under the pointer comes first. Paths with spaces follow from longest
    // to shortest, dropping one word at a time from the right: ends 48, 44 and 34. When the column
    // is itself a space, as in "my notes.txt here" at 2, there is no token and just the spaced
    // paths remain.
    Candidates expected;
  } cases[] = {
      {"+++ b/src/app.c", 6, {at("src/app.c", 4, 15), at("b/src/app.c", 4, 15), at("+++ b/src/app.c", 0, 15)}},
      {"b/src/app.c", 2, {at("b/src/app.c", 0, 11)}},
      {"open[docs/b.md]now", 10, {at("docs/b.md", 5, 14), at("open[docs/b.md]now", 0, 18)}},
      {"(lib/util.c)", 3, {at("lib/util.c", 1, 11)}},
      {"open /Users/me/My Documents/report final.pdf now",
       30,
       {at("Documents/report", 18, 34), at("/Users/me/My Documents/report final.pdf now", 5, 48),
        at("/Users/me/My Documents/report final.pdf", 5, 44), at("/Users/me/My Documents/report", 5, 34)}},
      // The tool's argument is offered wherever the pointer is on the call.
      {"Read(src/main.rs)", 1, {at("src/main.rs", 5, 16), at("Read(src/main.rs)", 0, 17)}},
      {"Read(src/main.rs)", 7, {at("src/main.rs", 5, 16), at("Read(src/main.rs)", 0, 17)}},
      // The raw token is offered beside the cleaned one.
      {"page.html?tab=2", 3, {at("page.html", 0, 15), at("page.html?tab=2", 0, 15)}},
      {"My\\ Docs/a.txt", 0, {at("My Docs/a.txt", 0, 14), at("My\\ Docs/a.txt", 0, 14)}},
      // A tab under the column: no paths with spaces.
      {"my\tnotes.txt here", 2, {}},
      {"my notes.txt here", 2, {at("my notes.txt here", 0, 17), at("my notes.txt", 0, 12)}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PathLinkDetector::candidates(c.column, c.line), c.expected) << c.line << " at " << c.column;
  }
}

TEST(PathLinkDetectorAtColumn, TwoSpacesEndAPathWithSpaces) {
  for (const auto& c : PathLinkDetector::candidates(7, "a.txt  b.txt")) {
    // Column 7 is the first character of "b.txt", so a smaller start would mean that a path had
    // crossed the gap.
    EXPECT_GE(c.range.start, 7) << c.path;
  }
}

TEST(PathLinkDetectorAtColumn, LongLineRangesCountTheWholeLine) {
  std::string line = longLineWithPathAt3000("src/app.c:7");
  auto found = PathLinkDetector::candidates(3002, line);
  ASSERT_FALSE(found.empty());
  // The range has to be in positions of the full line, not of the window: 3000 plus the eleven
  // characters of "src/app.c:7" is 3011.
  EXPECT_EQ(found.front(), at("src/app.c", 3000, 3011, 7));
  // The window around the column never starts inside a token cut in two.
  TerminalCharacters c = TerminalCharacters::of(line);
  CharacterRange window = PathLinkDetector::hoverWindow(c, 3002);
  // Checking for zero first keeps start - 1 from becoming a negative index.
  EXPECT_TRUE(window.start == 0 || c.is(window.start - 1, U' '));
  EXPECT_TRUE(window.end == c.size() || c.is(window.end, U' '));
  EXPECT_LE(window.end - window.start, 1001);
}

// For a row that starts with a location, the rows above are walked upwards until a heading
// supplies the path. The candidates thus take their path from the heading but their range from the
// match row, where the pointer is.
TEST(PathLinkDetectorAtColumn, GroupedSearchHeadings) {
  const std::vector<std::string> rows = {"src/app.c", "12:5:let x = 1", "--", "14-context line", "20:1:y", "",
                                         "Results in lib/util.c", "3:9:z"};
  using Loc = PathLinkDetector::RowLocation;
  struct Case {
    int column, row;
    // In "12:5:let x = 1" the location is 0..4, so column 3 hits and column 4, the second colon,
    // misses. Rows 9 and -1 lie outside the eight rows and give nothing.
    std::optional<Loc> expected;
  } cases[] = {
      {0, 1, Loc{{at("src/app.c", 0, 4, 12, 5)}, {0, 4}}},
      {3, 1, Loc{{at("src/app.c", 0, 4, 12, 5)}, {0, 4}}},
      {4, 1, none},  // on the text, not the location
      {0, 0, none},
      {1, 4, Loc{{at("src/app.c", 0, 4, 20, 1)}, {0, 4}}},  // "--" and numbered rows are passed over
      {0, 7, Loc{{at("Results in lib/util.c", 0, 3, 3, 9), at("lib/util.c", 0, 3, 3, 9)}, {0, 3}}},
      {0, 9, none},
      {0, -1, none},
  };
  for (const auto& c : cases) {
    auto got = PathLinkDetector::locationUnderPath(c.column, c.row, rows);
    EXPECT_EQ(got.has_value(), c.expected.has_value()) << "row " << c.row << " column " << c.column;
    // The mismatch was reported above; this guard just avoids dereferencing an empty optional.
    if (got && c.expected) {
      EXPECT_EQ(got->candidates, c.expected->candidates) << "row " << c.row;
      EXPECT_EQ(got->range, c.expected->range);
    }
  }
  // A blank row between the heading and the match ends the search.
  EXPECT_FALSE(PathLinkDetector::locationUnderPath(0, 2, {"src/app.c", " \t", "12:5:x"}));
  // Indented rows: the location starts after the indentation; no column.
  auto indented = PathLinkDetector::locationUnderPath(3, 1, {"\tsrc/a b.c ", "  7:x"});
  ASSERT_TRUE(indented);
  EXPECT_EQ(indented->candidates.front(), at("src/a b.c", 2, 4, 7));
}

}  // namespace
}  // namespace path_link_detector_test
}  // namespace vesk
