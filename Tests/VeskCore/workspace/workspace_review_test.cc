/*
 * Checks the helpers that pick out a workspace's review notes and the one that makes a new note
 * from an anchor. A note counts as pending while its sent time is unset, and both the pending list
 * and the numbering rest on that.
 */
#include "VeskCore/workspace/workspace_review.h"

#include <gtest/gtest.h>

#include "VeskCore/workspace/vesk_id.h"

namespace vesk {
namespace workspace_review_test {
namespace {

TEST(WorkspaceReview, NotesOfAWorkspace) {
  Workspace workspace("w-1", "app", {"/w/app"});
  workspace.review = {
      {.id = "c-aaaaaa", .path = "/w/app/a.ts", .sent = SecondsSince2001{1}},
      {.id = "c-bbbbbb", .path = "/w/app/b.ts", .sent = SecondsSince2001{2}},
      {.id = "c-cccccc", .path = "/w/app/a.ts"},
      {.id = "c-dddddd", .path = "/w/app/b.ts"},
      {.id = "c-eeeeee", .path = "/w/app/a.ts"},
  };
  const auto ids = [](const std::vector<ReviewComment>& notes) {
    std::vector<std::string> out;
    for (const auto& n : notes) out.push_back(n.id);
    return out;
  };
  // Sent notes are included here, and the stored order is kept.
  EXPECT_EQ(ids(WorkspaceReview::reviewComments(workspace, "/w/app/a.ts")),
            (std::vector<std::string>{"c-aaaaaa", "c-cccccc", "c-eeeeee"}));
  EXPECT_EQ(ids(WorkspaceReview::pendingNotes(workspace)),
            (std::vector<std::string>{"c-cccccc", "c-dddddd", "c-eeeeee"}));
  // Numbers count from 1 through the pending notes of all files: c, d, e makes this 3, where a.ts
  // alone would give 2. A sent note and an unknown id both get none.
  EXPECT_EQ(WorkspaceReview::noteNumber(workspace, "c-eeeeee"), 3);
  EXPECT_EQ(WorkspaceReview::noteNumber(workspace, "c-aaaaaa"), std::nullopt);
  EXPECT_EQ(WorkspaceReview::noteNumber(workspace, "c-zzzzzz"), std::nullopt);
}

TEST(WorkspaceReview, NewNoteOnAnAnchor) {
  const SecondsSince2001 before = SecondsSince2001::now();
  const ReviewComment note =
      WorkspaceReview::comment(ReviewAnchor{.path = "/w/a.ts", .firstLine = 3}, "Rename").value();
  ASSERT_EQ(note.id.size(), 8u);
  EXPECT_TRUE(note.id.starts_with("c-")) << note.id;
  // The search starts at index 2, past the prefix, so only the drawn characters are checked.
  EXPECT_EQ(note.id.find_first_not_of(VeskID::kAlphabet, 2), std::string::npos) << note.id;
  // The anchor sets no last line, so the note covers just its first.
  EXPECT_EQ(note.lastLine, 3);
  EXPECT_EQ(note.text, "Rename");
  EXPECT_FALSE(note.sent);
  // The two clock readings bracket the creation time, so no exact value is needed.
  EXPECT_GE(note.created, before);
  EXPECT_LE(note.created, SecondsSince2001::now());
  EXPECT_NE(WorkspaceReview::comment(ReviewAnchor{.path = "/w/a.ts"}, "x").value().id, note.id);
}

}  // namespace
}  // namespace workspace_review_test
}  // namespace vesk
