/*
 * Queries hand the workspace's `review` list to ReviewNotes and a new note is built by its anchor,
 * so no rule about notes is decided here.
 */
#include "VeskCore/workspace/workspace_review.h"

#include "VeskCore/workspace/vesk_id.h"

namespace vesk {

std::vector<ReviewComment> WorkspaceReview::reviewComments(const Workspace& workspace, std::string_view path) {
  return ReviewNotes::on(workspace.review, path);
}

std::vector<ReviewComment> WorkspaceReview::pendingNotes(const Workspace& workspace) {
  return ReviewNotes::pending(workspace.review);
}

std::optional<std::int64_t> WorkspaceReview::noteNumber(const Workspace& workspace, std::string_view id) {
  return ReviewNotes::number(workspace.review, id);
}

std::optional<ReviewComment> WorkspaceReview::comment(const ReviewAnchor& anchor, std::string text) {
  // No workspace is passed in, so the caller must store the returned note itself.
  return anchor.comment(std::move(text), VeskID::make("c"), SecondsSince2001::now());
}

}  // namespace vesk
