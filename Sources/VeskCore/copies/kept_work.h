// Keeping what a step is about to discard in the source repository, so that
// no recovery, however wrong its guess, loses work: the working files
// (untracked ones included, ignored ones not) and the tips of branches that
// hold commits found nowhere else, in one commit under
// refs/vesk/kept/<time>, made before any reset, clean, forced checkout or
// branch move. The person's index and files are not touched. Blocks the
// calling thread while git runs; any thread; callers hold the change lock.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "VeskCore/copies/change_failure.h"
#include "VeskCore/copies/source_repo.h"

namespace vesk::KeptWork {

// Keeps what would be lost and answers the ref it made; nothing when the
// working files match HEAD and no branch holds work found nowhere else
// (commits of "personal", "release", refs/vesk/*, and replayed changes whose
// message is their personal commit's, are found elsewhere). The first parent
// of the commit is HEAD, so the files come back as a change against it.
// `what` says in its message what was about to happen. Fails with a git
// failure; nothing is then discarded by a caller that stops on it.
tl::expected<std::optional<std::string>, ChangeFailure> keep(const SourceRepo& repo, const std::string& what);

// The sentence that names a kept commit and how to get it back, as commands
// that work from a terminal: "What was in the source is kept as <ref>. To
// get its files back: git -C <source> cherry-pick --no-commit -m 1 <ref>
// (git -C <source> log <ref> shows the branches it keeps)."
std::string sentence(const SourceRepo& repo, const std::string& ref);

// The refs under refs/vesk/kept/, oldest first.
std::vector<std::string> all(const SourceRepo& repo);

}  // namespace vesk::KeptWork
