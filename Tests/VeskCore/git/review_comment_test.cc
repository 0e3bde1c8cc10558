/*
 * Checks the stored JSON form of ReviewComment and its ReviewSpot, and the equality and hashing of
 * comments and of DiffTarget. Notes go out through jsonValue and come back through fromJSON, once
 * directly and once through encoded text, and must compare equal. Exact strings pin the form,
 * since stored workspaces depend on it.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "VeskCore/git/diff_target.h"
#include "VeskCore/git/review_comment.h"
#include "support/expected_error.h"
#include "support/json_print.h"

namespace vesk {
namespace review_comment_test {
namespace {

// Both helpers dereference the result unchecked, so pass only text that parses and values that can
// be encoded.
JSONValue json(std::string_view text) { return *JSONValue::decode(text); }
std::string text(const JSONValue& value) { return *value.encode(); }

TEST(ReviewComment, JSONInTheWorkspaceStoreForm) {
  // made fills in the missing last line from the first. The fraction 0.125 is exact in binary, so
  // the expected text needs no rounding.
  ReviewComment note = ReviewComment::made({.id = "c-k3m9xq", .path = "/a/list.ts", .firstLine = 12, .text = "rename",
                                            .created = SecondsSince2001{7.5e8 + 0.125}});
  EXPECT_EQ(note.lastLine, 12);
  note.spot = ReviewSpot{.kind = ReviewSpot::Kind::region, .x = 1.5, .page = 2};
  note.sent = SecondsSince2001{7.5e8 + 1};
  // Keys are sorted and unset optionals left out, but quoteIsDiff is written even when false,
  // because reading requires it.
  EXPECT_EQ(text(note.jsonValue()),
            R"({"created":750000000.125,"firstLine":12,"id":"c-k3m9xq","lastLine":12,"path":"/a/list.ts",)"
            R"("quoteIsDiff":false,"sent":750000001,"spot":{"kind":"region","page":2,"x":1.5},"text":"rename"})");
  auto back = ReviewComment::fromJSON(note.jsonValue());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, note);
  EXPECT_EQ(back->hash(), note.hash());

  // Zero and negative values are used on purpose: a sent time of 0 must come back as a time, not
  // as unset.
  ReviewComment full{.id = "c-1", .path = "/p", .firstLine = 1, .lastLine = 3, .excerpt = "a\nb", .quote = "q",
                     .quoteIsDiff = true, .commit = "abc",
                     .spot = ReviewSpot{.kind = ReviewSpot::Kind::element, .selector = "body > main", .html = "<i>",
                                        .shows = "x", .x = 0, .y = -1, .width = 2, .height = 3, .fullWidth = 4,
                                        .fullHeight = 5, .page = 6, .picture = "/tmp/p.png", .address = "https://x"},
                     .text = "t", .created = SecondsSince2001{-3.25}, .sent = SecondsSince2001{0}};
  auto again = ReviewComment::fromJSON(json(text(full.jsonValue())));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, full);
  ReviewComment other = full;
  // A change deep inside the optional spot must reach both the equality and the hash of the note.
  other.spot->page = 7;
  EXPECT_NE(other, full);
  EXPECT_NE(other.hash(), full.hash());
}

// A coordinate that is not finite (set on a note after it was made) is left
// out of the stored form, so the workspace that holds the note can still be saved.
TEST(ReviewComment, CoordinatesThatAreNotFiniteAreNotWritten) {
  ReviewComment note{.id = "c-1", .path = "/p", .text = "t", .created = SecondsSince2001{1}};
  note.spot = ReviewSpot{.kind = ReviewSpot::Kind::point, .x = std::nan(""), .y = 2, .width = HUGE_VAL,
                         .height = -HUGE_VAL, .fullWidth = 4, .fullHeight = std::nan("")};
  // JSON has no form for NaN or infinity, so the encoding itself must succeed here; of the spot,
  // only kind, y and fullWidth remain.
  auto written = note.jsonValue().encode();
  ASSERT_TRUE(written) << test::errorOf(written).description();
  EXPECT_EQ(*written, R"({"created":1,"id":"c-1","path":"/p","quoteIsDiff":false,)"
                      R"("spot":{"fullWidth":4,"kind":"point","y":2},"text":"t"})");
}

TEST(ReviewComment, ReadingKeepsLinesAsStoredAndNeedsItsMembers) {
  // Unlike made, reading does not fill in lastLine from firstLine, and it ignores the unknown
  // member "x".
  auto kept = ReviewComment::fromJSON(json(R"({"id":"c","path":"/a","quoteIsDiff":true,"text":"t","created":0,"firstLine":3,"x":1})"));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->firstLine, 3);
  EXPECT_EQ(kept->lastLine, std::nullopt);
  // Each text spoils one thing: the first three lack quoteIsDiff, created and text in turn. The
  // others have a date as a string, a spot without a kind, an unknown kind and a line number with
  // a fraction. One bad member rejects the whole note.
  for (const char* bad : {R"({"id":"c","path":"/a","text":"t","created":0})",
                          R"({"id":"c","path":"/a","quoteIsDiff":false,"text":"t"})",
                          R"({"id":"c","path":"/a","quoteIsDiff":false,"created":0})",
                          R"({"id":"c","path":"/a","quoteIsDiff":false,"text":"t","created":"2024"})",
                          R"({"id":"c","path":"/a","quoteIsDiff":false,"text":"t","created":0,"spot":{"x":1}})",
                          R"({"id":"c","path":"/a","quoteIsDiff":false,"text":"t","created":0,"spot":{"kind":"circle"}})",
                          R"({"id":"c","path":"/a","quoteIsDiff":false,"text":"t","created":0,"firstLine":1.5})"}) {
    EXPECT_FALSE(ReviewComment::fromJSON(json(bad))) << bad;
  }
}

TEST(DiffTarget, ComparedAndHashedByCaseAndPayload) {
  EXPECT_EQ(DiffTarget::commit("a"), DiffTarget::commit("a"));
  EXPECT_NE(DiffTarget::commit("a"), DiffTarget::commit("b"));
  EXPECT_NE(DiffTarget::head(), DiffTarget::branch());
  EXPECT_EQ(DiffTarget::range("a", "b").hash(), DiffTarget::range("a", "b").hash());
  // A range is directed: swapping its ends gives a different target and must change the hash.
  EXPECT_NE(DiffTarget::range("a", "b").hash(), DiffTarget::range("b", "a").hash());
  // These two cases carry no payload, so the case itself has to enter the hash.
  EXPECT_NE(DiffTarget::head().hash(), DiffTarget::branch().hash());
}

}  // namespace
}  // namespace review_comment_test
}  // namespace vesk
