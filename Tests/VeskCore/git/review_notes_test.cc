/*
 * Checks the model behind review notes: where ReviewLocator finds a note's lines in a changed
 * file, how spots and anchors describe themselves, how an anchor becomes a ReviewComment, and how
 * ReviewNotes filters and numbers a workspace's notes. The tests work on values in memory. Those
 * that set L10n's language and tables clear them again, because the settings are shared by the
 * whole process.
 */
#include "VeskCore/git/review_notes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "VeskCore/core/l10n.h"

namespace vesk {
namespace review_notes_test {
namespace {

using Place = ReviewLocator::Place;

// The name becomes part of the test's name, so it must be unique and made of letters and digits.
// The text is the file as it is now, while the excerpt and line numbers are what the note
// remembers.
struct PlaceCase {
  const char* name;
  std::optional<std::string> excerpt;
  std::optional<std::int64_t> firstLine;
  std::optional<std::int64_t> lastLine;
  std::string text;
  Place expected;
};

class NotePlacement : public ::testing::TestWithParam<PlaceCase> {};

TEST_P(NotePlacement, FindsTheNotesLinesNow) {
  const PlaceCase& c = GetParam();
  // Built with braces rather than through made, so a missing or smaller last line reaches place
  // unchanged.
  ReviewComment note{.id = "c-a", .path = "/w/f.txt", .firstLine = c.firstLine, .lastLine = c.lastLine,
                     .excerpt = c.excerpt};
  // Without an excerpt, or with an empty one, nothing is searched and the stored lines are
  // returned even for an empty file. A last line that is missing or below the first becomes the
  // first, so 7 and 4 give 7-7. Without a first line the place is the whole file, whatever the
  // excerpt.
  EXPECT_EQ(ReviewLocator::place(note, c.text), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, NotePlacement,
    ::testing::Values(
        PlaceCase{"Unmoved", "b\nc\n", 2, 3, "a\nb\nc\nd\n", Place::lines(2, 3)},
        PlaceCase{"MovedDown", "b\nc\n", 2, 3, "new\nnew\nnew\na\nb\nc\nd\n", Place::lines(5, 6)},
        PlaceCase{"MovedUp", "f", 6, 6, "a\nf\n", Place::lines(2, 2)},
        PlaceCase{"EqualDistanceTakesTheEarlier", "x", 5, 5, "x\nx\n.\n.\n.\n.\n.\nx\n", Place::lines(2, 2)},
        PlaceCase{"NearerBelowWins", "x", 5, 5, "a\na\nx\na\na\nx\n", Place::lines(6, 6)},
        PlaceCase{"EditedLineIsGone", "b\nc\n", 2, 3, "a\nb\nC\nd\n", Place::gone()},
        PlaceCase{"LongerThanTheFileIsGone", "1\n2\n3\n4\n5\n", 1, 5, "1\n2\n3\n4\n", Place::gone()},
        PlaceCase{"EmptyFileIsGone", "a", 1, 1, "", Place::gone()},
        PlaceCase{"TheWholeFile", "a\nb\nc", 2, 2, "a\nb\nc\n", Place::lines(1, 3)},
        PlaceCase{"FinalLineFeedsAddNoLine", "b\n", 1, 1, "a\nb", Place::lines(2, 2)},
        PlaceCase{"EmptyLineMatchesOnlyAnEmptyLine", "a\n\nb", 1, 3, "a\n \nb\na\n\nb\n", Place::lines(4, 6)},
        PlaceCase{"RepeatedLinesAreSearchedWhole", "a\na\nb", 1, 3, "a\na\na\nb\na\nb\n", Place::lines(2, 4)},
        PlaceCase{"OverlappingMatchesAreAllSeen", "}\n}", 2, 3, "}\n}\n}", Place::lines(2, 3)},
        PlaceCase{"CarriageReturnsStayOnTheirLines", "b\r\nc\r\n", 9, 10, "a\r\nb\r\nc\r\n", Place::lines(2, 3)},
        PlaceCase{"CarriageReturnMustMatchToo", "b\nc\n", 2, 3, "a\r\nb\r\nc\r\n", Place::gone()},
        PlaceCase{"CanonicallyEqualLinesMatch", "caf\u00e9\n", 1, 1, "x\ncafe\u0301\n", Place::lines(2, 2)},
        PlaceCase{"NoExcerptKeepsItsLines", std::nullopt, 7, 9, "", Place::lines(7, 9)},
        PlaceCase{"NoExcerptAndSmallerLastLine", std::nullopt, 7, 4, "a\n", Place::lines(7, 7)},
        PlaceCase{"EmptyExcerptAndNoLastLine", "", 7, std::nullopt, "a\n", Place::lines(7, 7)},
        PlaceCase{"NoFirstLineIsTheWholeFile", "a", std::nullopt, 3, "a\n", Place::wholeFile()},
        PlaceCase{"FarFirstLineDoesNotOverflow", "a", INT64_MIN, INT64_MIN, "b\na\na\n", Place::lines(2, 2)}),
    [](const auto& c) { return std::string(c.param.name); });

TEST(ReviewSpot, Labels) {
  using K = ReviewSpot::Kind;
  EXPECT_EQ((ReviewSpot{.kind = K::point}).label(), "a spot");
  EXPECT_EQ((ReviewSpot{.kind = K::point, .page = 3}).label(), "a spot on page 3");
  // Shown text names only an element; a region ignores it.
  EXPECT_EQ((ReviewSpot{.kind = K::region, .shows = "ignored"}).label(), "a region");
  EXPECT_EQ((ReviewSpot{.kind = K::region, .page = 12}).label(), "a region on page 12");
  EXPECT_EQ((ReviewSpot{.kind = K::element}).label(), "an element");
  EXPECT_EQ((ReviewSpot{.kind = K::element, .selector = "button.save"}).label(), "button.save");
  // The shown text consists of line breaks alone, so it counts as blank and the label falls back
  // to the last step of the selector.
  const ReviewSpot blank{.kind = K::element, .selector = "body > main > button.save", .shows = "\n\r\n\u2028\f"};
  EXPECT_EQ(blank.label(), "button.save");
  // Leading breaks, CR LF and U+0085 among them, are skipped, and the label ends at the next
  // break.
  EXPECT_EQ((ReviewSpot{.kind = K::element, .selector = "a > b", .shows = "\r\n\u0085Save changes\nmore"}).label(),
            "\u201CSave changes\u201D");
  const std::string sixty = "0123456789abcdefghij0123456789abcdefghij0123456789abcdefghij";
  // The text is cut at 40 characters with no mark to show it.
  EXPECT_EQ((ReviewSpot{.kind = K::element, .shows = sixty}).label(), "\u201C" + sixty.substr(0, 40) + "\u201D");
  // Forty characters, not forty bytes: each flag is one character of eight bytes.
  std::string flags;
  // A flag is two code points of four bytes each. Of the 41 flags 40 stay, which is 320 bytes, and
  // none is split.
  for (int i = 0; i < 41; ++i) flags += "\U0001F1EB\U0001F1F7";
  EXPECT_EQ((ReviewSpot{.kind = K::element, .shows = flags}).label(), "\u201C" + flags.substr(0, 40 * 8) + "\u201D");
}

TEST(ReviewSpot, LabelsInTheInterfaceLanguage) {
  // The whole phrase is the key and "%@" marks where values go, so a translation can place them in
  // its own word order.
  L10n::setTables({{"zh-Hans", {{"a spot on page %@", "第 %@ 页上的一点"}, {"%@, line %@", "%@，第 %@ 行"}}}});
  L10n::setLanguage("zh-Hans");
  EXPECT_EQ((ReviewSpot{.kind = ReviewSpot::Kind::point, .page = 4}).label(), "第 4 页上的一点");
  EXPECT_EQ(ReviewAnchor::made({.path = "/a/list.ts", .firstLine = 12}).description(), "list.ts，第 12 行");
  L10n::setLanguage(std::nullopt);
  L10n::setTables({});
}

TEST(ReviewAnchor, Descriptions) {
  EXPECT_EQ(ReviewAnchor::made({.path = "/a/b/list.ts", .firstLine = 12}).description(), "list.ts, line 12");
  EXPECT_EQ(ReviewAnchor::made({.path = "/a/b/list.ts", .firstLine = 12, .lastLine = 20}).description(),
            "list.ts, lines 12\u201320");
  EXPECT_EQ((ReviewAnchor{.path = "/a/b/list.ts", .firstLine = 12}).description(), "list.ts, line 12");
  EXPECT_EQ((ReviewAnchor{.path = "/a/b/list.ts", .quote = "x"}).description(), "the selection in list.ts");
  EXPECT_EQ((ReviewAnchor{.path = "/a/b/list.ts"}).description(), "list.ts");
  EXPECT_EQ((ReviewAnchor{.path = "/a/shot.png", .firstLine = 3,
                          .spot = ReviewSpot{.kind = ReviewSpot::Kind::region, .page = 2}})
                .description(),
            "shot.png, a region on page 2");
}

TEST(ReviewAnchor, MakesANoteWithItsFields) {
  const ReviewAnchor anchor{.path = "/p/a.ts", .firstLine = 4, .excerpt = "e", .quote = "q", .quoteIsDiff = true,
                            .commit = "abc", .spot = ReviewSpot{.kind = ReviewSpot::Kind::point, .x = 1}};
  // The anchor has no last line, so comment fills it in from the first. The words are kept
  // exactly, outer spaces and line feed included, and sent stays unset.
  const ReviewComment note = anchor.comment("  keep\nas typed ", "c-k3m9xq", SecondsSince2001{5}).value();
  EXPECT_EQ(note, (ReviewComment{.id = "c-k3m9xq", .path = "/p/a.ts", .firstLine = 4, .lastLine = 4, .excerpt = "e",
                                 .quote = "q", .quoteIsDiff = true, .commit = "abc", .spot = anchor.spot,
                                 .text = "  keep\nas typed ", .created = SecondsSince2001{5}}));
  // With no first line there is nothing to copy, so the last line stays unset too.
  EXPECT_EQ((ReviewAnchor{.path = "/p"}).comment("t", "c-2", {}).value().lastLine, std::nullopt);
  EXPECT_EQ(ReviewAnchor::made({.path = "/p", .firstLine = 2, .lastLine = 5}).lastLine, 5);
}

// A spot at a coordinate that is not a number (or is infinite) could never
// be saved with the workspace: no note is made on it.
TEST(ReviewAnchor, MakesNoNoteOnASpotThatIsNotFinite) {
  using Coordinate = std::optional<double> ReviewSpot::*;
  // Each of the six coordinates is spoiled alone, through a pointer to member, so a check that
  // forgot one field would fail here.
  for (Coordinate field : {&ReviewSpot::x, &ReviewSpot::y, &ReviewSpot::width, &ReviewSpot::height,
                           &ReviewSpot::fullWidth, &ReviewSpot::fullHeight}) {
    for (double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
      ReviewAnchor anchor{.path = "/p/shot.png", .spot = ReviewSpot{.kind = ReviewSpot::Kind::region}};
      (*anchor.spot).*field = bad;
      EXPECT_EQ(anchor.comment("t", "c-2", {}), std::nullopt) << bad;
      (*anchor.spot).*field = -0.5;
      // The same field with a finite value, even a negative one, gives a note, which shows that
      // the bad number was the only reason for the refusal.
      EXPECT_TRUE(anchor.comment("t", "c-2", {})) << bad;
    }
  }
}

TEST(ReviewComment, SummaryIsTheFirstLineWithText) {
  // Only empty lines are skipped, so a line holding one space is a summary. U+2029 ends a line as
  // a line feed does. When there is no line with text, the whole text comes back unchanged.
  const auto summary = [](std::string text) { return ReviewComment{.text = std::move(text)}.summary(); };
  EXPECT_EQ(summary("\n\r\nRename this\nand that"), "Rename this");
  EXPECT_EQ(summary("one line"), "one line");
  EXPECT_EQ(summary("first\u2029second"), "first");
  EXPECT_EQ(summary(" \nx"), " ");
  EXPECT_EQ(summary("\n\v\f"), "\n\v\f");
  EXPECT_EQ(summary(""), "");
}

TEST(SecondsSince2001, NowCountsFrom2001) {
  // 2024-01-01 00:00:00 UTC is 725,846,400 s after 2001-01-01.
  EXPECT_GT(SecondsSince2001::now().value, 725'846'400);
}

TEST(ReviewNotes, QueriesOnAWorkspacesNotes) {
  // A note without a sent time is pending. c-3 and c-5 spell the same name differently, one with é
  // as a single code point and one as e plus a combining accent.
  const std::vector<ReviewComment> notes{
      {.id = "c-1", .path = "/w/a.ts", .sent = SecondsSince2001{1}},
      {.id = "c-2", .path = "/w/b.ts"},
      {.id = "c-3", .path = "/w/caf\u00e9.ts", .sent = SecondsSince2001{2}},
      {.id = "c-4", .path = "/w/a.ts"},
      {.id = "c-5", .path = "/w/cafe\u0301.ts"},
  };
  const auto ids = [](const std::vector<ReviewComment>& list) {
    std::vector<std::string> out;
    for (const auto& n : list) out.push_back(n.id);
    return out;
  };
  EXPECT_EQ(ids(ReviewNotes::on(notes, "/w/a.ts")), (std::vector<std::string>{"c-1", "c-4"}));
  // Paths are compared by canonical equivalence, so one spelling finds both notes.
  EXPECT_EQ(ids(ReviewNotes::on(notes, "/w/caf\u00e9.ts")), (std::vector<std::string>{"c-3", "c-5"}));
  EXPECT_EQ(ids(ReviewNotes::pending(notes)), (std::vector<std::string>{"c-2", "c-4", "c-5"}));
  EXPECT_EQ(ReviewNotes::number(notes, "c-5"), 3);  // the third pending note, sent ones before it
  EXPECT_EQ(ReviewNotes::number(notes, "c-2"), 1);
  // A note already sent has no number, and neither has an unknown id; numbers count pending notes
  // from 1, so sending one moves the later ones up.
  EXPECT_EQ(ReviewNotes::number(notes, "c-1"), std::nullopt);
  EXPECT_EQ(ReviewNotes::number(notes, "c-9"), std::nullopt);
}

}  // namespace
}  // namespace review_notes_test
}  // namespace vesk
