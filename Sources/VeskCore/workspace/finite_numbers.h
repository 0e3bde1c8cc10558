// Writing a workspace's numbers as JSON, which has no NaN and no infinity:
// a number that is not finite takes a sound finite form (or leaves its
// member out) where it is written, so one bad value never makes a whole
// workspace, or the store that holds it, impossible to save. Internal to the
// workspace library; any thread.
#pragma once

#include <vector>

#include "VeskCore/core/json_value.h"
#include "VeskCore/git/review_comment.h"

namespace vesk::finite_numbers {

// The value with every number that is not finite as null, the way JSON
// writers read them; the value itself when it holds none. For values only
// carried along (a panel's arguments, content and records not understood).
JSONValue opaque(const JSONValue& value);

// A split's shares as written: equal shares when any one is not finite,
// since the others no longer say what part of the whole they are.
std::vector<double> shares(const std::vector<double>& ratios);

// Review notes as a JSON array: a spot coordinate that is not finite left
// out (the note keeps its place by the rest), a time that is not finite at
// the reference date (0: 2001-01-01), so a sent note stays sent.
JSONValue notes(const std::vector<ReviewComment>& notes);

}  // namespace vesk::finite_numbers
