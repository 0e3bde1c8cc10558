/*
 * Feeds literal git diff text to the parser and compares the whole result: lines with their old
 * and new numbers, the binary flag and the note shown in place of lines. A table of cases covers
 * hunks, file headers and damaged input, and separate tests cover the hunk header reader, the
 * translated notes and diffs built from plain text. The line builders at the top keep the expected
 * values short, and the shared file header puts each case in the state a real diff would.
 */
#include "VeskCore/git/diff_parser.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "VeskCore/core/l10n.h"

namespace vesk {
namespace diff_parser_test {
namespace {

using K = DiffLine::Kind;

// These builders fix which numbers a line carries: a hunk header has none, context has both, an
// added line only the new one and a removed line only the old one.
DiffLine hunk(const std::string& text) { return {K::hunk, std::nullopt, std::nullopt, text}; }
DiffLine context(LineNumber o, LineNumber n, const std::string& text) { return {K::context, o, n, text}; }
DiffLine added(LineNumber n, const std::string& text) { return {K::added, std::nullopt, n, text}; }
DiffLine removed(LineNumber o, const std::string& text) { return {K::removed, o, std::nullopt, text}; }

// The name becomes part of the test's name, so it must be unique and made of letters and digits.
struct ParseCase {
  const char* name;
  std::string text;
  FileDiff expected;
};

class DiffParsing : public ::testing::TestWithParam<ParseCase> {};

// Comparing the whole value also catches a flag or note that was set by mistake, not just wrong
// lines.
TEST_P(DiffParsing, ReadsGitsDiff) { EXPECT_EQ(DiffParser::parse(GetParam().text), GetParam().expected); }

// The last two lines begin with - and + but stand before any hunk, so they must not be read as a
// removed and an added line.
const std::string kHeader = "diff --git a/f b/f\nindex 1..2 100644\n--- a/f\n+++ b/f\n";

// In the first case both counters start at 3: the context line takes 3/3, the added line new 4 and
// the removed line old 4. Where empty lines count as context, -1,5 +1,5 is used up after "c" at
// 5/5, so the next empty line adds nothing. An unreadable header inside a hunk is dropped and
// numbering goes on; outside a hunk, lines are ignored until a readable header comes. Numbering
// stops at INT64_MAX, since adding one more would overflow.
INSTANTIATE_TEST_SUITE_P(
    Git, DiffParsing,
    ::testing::Values(
        ParseCase{"NumbersFollowTheHunk", kHeader + "@@ -3,2 +3,2 @@ fn\n ctx\n+new\n-old\n",
                  FileDiff{{hunk("@@ -3,2 +3,2 @@ fn"), context(3, 3, "ctx"), added(4, "new"), removed(4, "old")}}},
        ParseCase{"NoNewlineMarkerAndFinalLineFeedAddNothing",
                  kHeader + "@@ -1 +1 @@\n-a\n\\ No newline at end of file\n+a\n",
                  FileDiff{{hunk("@@ -1 +1 @@"), removed(1, "a"), added(1, "a")}}},
        ParseCase{"SecondHunkRenumbers", kHeader + "@@ -1 +1 @@\n-a\n+b\n@@ -10,1 +10,2 @@\n x\n+y\n",
                  FileDiff{{hunk("@@ -1 +1 @@"), removed(1, "a"), added(1, "b"), hunk("@@ -10,1 +10,2 @@"),
                            context(10, 10, "x"), added(11, "y")}}},
        ParseCase{"BadHeaderInAHunkKeepsItsNumbering", kHeader + "@@ -1 +1 @@\n a\n@@ nonsense @@\n b\n",
                  FileDiff{{hunk("@@ -1 +1 @@"), context(1, 1, "a"), context(2, 2, "b")}}},
        ParseCase{"BadHeaderOutsideAHunkIgnoresWhatFollows", kHeader + "@@ -x +1 @@\n a\n+b\n@@ -5 +6 @@\n c\n",
                  FileDiff{{hunk("@@ -5 +6 @@"), context(5, 6, "c")}}},
        ParseCase{"NextFileHeaderLeavesTheHunk", kHeader + "@@ -1 +1 @@\n+a\n" + kHeader + "new file mode 100644\n",
                  FileDiff{{hunk("@@ -1 +1 @@"), added(1, "a")}, false, std::nullopt, "This new file is empty."}},
        ParseCase{"EmptyNewFileKeepsItsNoteWithHunks",
                  "diff --git a/n b/n\nnew file mode 100644\nindex 0..1\n--- /dev/null\n+++ b/n\n@@ -0,0 +1 @@\n+x\n",
                  FileDiff{{hunk("@@ -0,0 +1 @@"), added(1, "x")}, false, std::nullopt, "This new file is empty."}},
        ParseCase{"EmptyDeletedFile", "diff --git a/d b/d\ndeleted file mode 100644\nindex e69de29..0000000\n",
                  FileDiff{{}, false, std::nullopt, "This deleted file was empty."}},
        ParseCase{"ModeChangeOnly", "diff --git a/m b/m\nold mode 100644\nnew mode 100755\n",
                  FileDiff{{}, false, std::nullopt, "Only its mode changed, from 100644 to 100755."}},
        ParseCase{"NewModeWithoutOldModeSaysNothing", "diff --git a/m b/m\nnew mode 100755\n", FileDiff{{}, false}},
        ParseCase{"BinaryFiles", kHeader + "Binary files a/f and b/f differ\n", FileDiff{{}, true}},
        ParseCase{"BinaryPatchInsideAHunk", kHeader + "@@ -1 +1 @@\n+a\nGIT binary patch\n",
                  FileDiff{{hunk("@@ -1 +1 @@"), added(1, "a")}, true}},
        ParseCase{"InvalidUTF8BecomesReplacement", kHeader + "@@ -1 +1 @@\n-caf\xE9\n+caf\xC3\xA9\r\n",
                  FileDiff{{hunk("@@ -1 +1 @@"), removed(1, "caf\xEF\xBF\xBD"), added(1, "caf\xC3\xA9\r")}}},
        // git set to print blank context lines as empty lines: the hunk's counts tell them from the end.
        ParseCase{"EmptyLinesInsideTheCountsAreBlankContext",
                  kHeader + "@@ -1,5 +1,5 @@\n a\n\n-b\n+B\n\n c\n\n@@ -9,0 +10 @@\n+z\n\n",
                  FileDiff{{hunk("@@ -1,5 +1,5 @@"), context(1, 1, "a"), context(2, 2, ""), removed(3, "b"),
                            added(3, "B"), context(4, 4, ""), context(5, 5, "c"), hunk("@@ -9,0 +10 @@"),
                            added(10, "z")}}},
        ParseCase{"CountsThatDoNotReadLeaveEmptyLinesOut", kHeader + "@@ -1,x +1,y @@\n a\n\n b\n",
                  FileDiff{{hunk("@@ -1,x +1,y @@"), context(1, 1, "a"), context(2, 2, "b")}}},
        // Numbers at the largest line number stay there.
        ParseCase{"HugeStartsSaturate",
                  kHeader + "@@ -9223372036854775807 +9223372036854775806,2 @@\n a\n+b\n+c\n-d\n",
                  FileDiff{{hunk("@@ -9223372036854775807 +9223372036854775806,2 @@"),
                            context(INT64_MAX, INT64_MAX - 1, "a"), added(INT64_MAX, "b"), added(INT64_MAX, "c"),
                            removed(INT64_MAX, "d")}}},
        ParseCase{"Nothing", "", FileDiff{}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(DiffParser, HunkStarts) {
  using Start = std::optional<std::pair<LineNumber, LineNumber>>;
  EXPECT_EQ(DiffParser::hunkStart("@@ -3,4 +3,5 @@"), Start({3, 3}));
  EXPECT_EQ(DiffParser::hunkStart("@@ -0,0 +1 @@"), Start({0, 1}));
  // Extra spaces and a heading after the closing @@ do no harm, and the counts are not part of the
  // result.
  EXPECT_EQ(DiffParser::hunkStart("@@   -12   +7,2   @@ heading"), Start({12, 7}));
  // Empty parts between commas are skipped, so the first number found, 4, is the start.
  EXPECT_EQ(DiffParser::hunkStart("@@ -,,4 +1 @@"), Start({4, 1}));
  // Refused in turn: a missing new side, swapped sides, a start that is no number, a number with a
  // letter after it, a side without a number, and empty text.
  for (const char* bad : {"@@ -1", "@@ +1 -1 @@", "@@ -a +1 @@", "@@ -1 +1x @@", "@@ - +1 @@", ""}) {
    EXPECT_EQ(DiffParser::hunkStart(bad), std::nullopt) << bad;
  }
}

// The notes are shown to the person, in the interface language.
TEST(DiffParser, NotesAreTranslated) {
  // The tables are keyed by the English sentence. They and the language are shared by the whole
  // process, so the end of the test resets both, or later tests would see Chinese notes.
  L10n::setTables({{"zh-Hans",
                    {{"This new file is empty.", "这个新文件是空的。"},
                     {"This deleted file was empty.", "这个删除的文件原本是空的。"},
                     {"Only its mode changed, from %@ to %@.", "只改了权限，从 %@ 到 %@。"}}}});
  L10n::setLanguage("zh-Hans");
  EXPECT_EQ(DiffParser::parse("new file mode 100644\n").note, "这个新文件是空的。");
  EXPECT_EQ(DiffParser::parse("deleted file mode 100644\n").note, "这个删除的文件原本是空的。");
  // The placeholders are filled in order, first the old mode and then the new one.
  EXPECT_EQ(DiffParser::parse("old mode 100644\nnew mode 100755\n").note, "只改了权限，从 100644 到 100755。");
  L10n::setLanguage(std::nullopt);
  L10n::setTables({});
}

TEST(FileDiff, AllAddedAndCounts) {
  FileDiff all = FileDiff::allAdded("one\r\ntwo\n\nfour\n");
  EXPECT_EQ(all, (FileDiff{{added(1, "one\r"), added(2, "two"), added(3, ""), added(4, "four")}}));
  EXPECT_EQ(all.additions(), 4u);
  EXPECT_EQ(all.deletions(), 0u);
  EXPECT_FALSE(all.isEmpty());
  EXPECT_EQ(FileDiff::allAdded("last"), (FileDiff{{added(1, "last")}}));
  EXPECT_TRUE(FileDiff::allAdded("").isEmpty());

  // The hunk header is a line of the diff too, but counts as neither an addition nor a deletion.
  FileDiff mixed = DiffParser::parse(kHeader + "@@ -1,2 +1 @@\n-a\n-b\n+c\n");
  EXPECT_EQ(mixed.additions(), 1u);
  EXPECT_EQ(mixed.deletions(), 2u);
  // Empty means there is nothing to tell, so a diff that is too large or binary is not empty
  // although it has no lines.
  EXPECT_FALSE(FileDiff::tooLarge().isEmpty());
  EXPECT_TRUE(FileDiff::tooLarge().isTooLarge);
  EXPECT_TRUE(FileDiff::tooLarge().lines.empty());
  EXPECT_FALSE((FileDiff{{}, true}).isEmpty());
}

}  // namespace
}  // namespace diff_parser_test
}  // namespace vesk
