// Keeping what a step is about to discard in the source repository, so that
// no command, however wrong its guess, loses work: the working files
// (untracked ones included, ignored ones not), a detached HEAD and the tips
// of the branches the step moves or deletes, when they hold commits found
// nowhere else, in one commit under refs/vesk/kept/<time>, made before any
// reset, clean, forced checkout or branch move. The kept refs are the
// durable list of kept work: every command names each of them
// (reminder) until the person removes it. The person's index and files are
// not touched. Blocks the calling thread while git runs; any thread;
// callers hold the change lock.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "VeskCore/copies/change_failure.h"
#include "VeskCore/copies/source_repo.h"

namespace vesk::KeptWork {

// Keeps what would be lost and answers the ref it made; nothing when the
// working files match HEAD and neither a detached HEAD nor a branch of
// `atRisk` (full ref names) holds work found nowhere else. Found elsewhere
// are only the commits of "personal", "release" and refs/vesk/*, and replays
// of a personal commit: its message, and files exactly what its change makes
// of the replay's parent. Any other commit is the person's work, whatever
// its message says. The first parent of the commit is HEAD, so the files
// come back as a change against it. A kept commit of the same files and
// parents made before (a step run again after a stop) under a ref of
// Vesk's is answered instead of a second one. `what` says in its message
// what was about to happen. Fails with a git failure; nothing is then
// discarded by a caller that stops on it.
tl::expected<std::optional<std::string>, ChangeFailure> keep(const SourceRepo& repo, const std::string& what,
                                                              const std::vector<std::string>& atRisk = {});

// Names a commit that holds work no other ref keeps (a repair no update will
// take) under a kept ref of its own, or answers the kept ref of Vesk's that
// names it already. Fails with a git failure.
tl::expected<std::string, ChangeFailure> name(const SourceRepo& repo, const std::string& commit);

// The sentence that names a kept commit, how to get it back and how to let
// it go, as commands that work from a terminal: "What was in the source is
// kept as <ref>. To get its files back: git -C <source> cherry-pick
// --no-commit -m 1 <ref> (git -C <source> log <ref> shows the branches it
// keeps). Once it's no longer needed: git -C <source> update-ref -d <ref>."
// A ref not named the way Vesk names what it keeps
// (refs/vesk/kept/<YYYYMMDD>T<HHMMSS>Z, "-<n>" after it for a second one
// within a second) is the person's: "The ref <ref> among Vesk's kept refs
// isn't one Vesk made: it's yours, left as it is." Refs and the source are
// shell-quoted.
std::string sentence(const SourceRepo& repo, const std::string& ref);

// The refs under refs/vesk/kept/, oldest first.
std::vector<std::string> all(const SourceRepo& repo);

// The refs (oldest first) named in lines: each sentence when there are three
// or fewer; else "There are <n> kept refs; the newest 3 follow. git -C
// <source> for-each-ref refs/vesk/kept/ lists them all." and the sentences of
// the newest three.
std::string listing(const SourceRepo& repo, const std::vector<std::string>& refs);

// The listing of the kept refs that `said` doesn't name already: what every
// command adds to what it says, so that kept work is named until the person
// lets it go. Empty when there is none (or no source), or when `said` tells
// how to list them all. Linear in the refs and the text.
std::string reminder(const SourceRepo& repo, std::string_view said);

}  // namespace vesk::KeptWork
