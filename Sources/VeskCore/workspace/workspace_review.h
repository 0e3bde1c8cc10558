// A workspace's review notes: the notes on one file, the notes waiting to be
// sent and a note's number in the message built from them, and a new note on
// an anchor with a fresh "c" id. Pure functions of the workspace; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VeskCore/git/review_notes.h"
#include "VeskCore/workspace/workspace.h"

namespace vesk::WorkspaceReview {

// The workspace's notes on `path`, in the order of `review`.
std::vector<ReviewComment> reviewComments(const Workspace& workspace, std::string_view path);

// The workspace's notes not yet sent, in the order of `review`.
std::vector<ReviewComment> pendingNotes(const Workspace& workspace);

// The position, from 1, of the note with `id` among pendingNotes(); nothing
// for a sent note or an id no note has.
std::optional<std::int64_t> noteNumber(const Workspace& workspace, std::string_view id);

// A new pending note on the anchor: a new VeskID with prefix "c", made now;
// nothing when the anchor's spot has a coordinate that is not finite.
std::optional<ReviewComment> comment(const ReviewAnchor& anchor, std::string text);

}  // namespace vesk::WorkspaceReview
