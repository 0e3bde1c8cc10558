// Adding a shared change file to the person's source repository, redoing one
// that doesn't fit, and the two commands "vesk change share" and "vesk change
// import".
//
// Someone else's change always arrives off, marked as arrived
// (arrived_changes.h): nothing of it runs until the person approves it and
// turns it on in the app. Before it is added it is tried on release in a
// scratch worktree ("sharing-<8>" beside the source folder): when it applies,
// the tried commit becomes the off change at "refs/vesk/off/<id>"; when it
// doesn't, an empty placeholder commit on release stands for it, with the
// trailer "Vesk-Redo: <version it was made on>" (or "another version"), and
// the file's text is kept at "refs/vesk/shared/<id>" until an agent has made
// the change again. A change that is already there, as the same patch or the
// same sealed file, is not added twice.
//
// The SourceRepo members below are declared in source_repo.h. Every git run
// goes through the repository's runner. Blocks the calling thread while git
// runs; not to be run twice at once on one repository (the worktree and ref
// names are unique, the change list isn't).
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include <tl/expected.hpp>

#include "VeskCore/copies/change_failure.h"
#include "VeskCore/copies/personal_change.h"
#include "VeskCore/copies/shared_change.h"
#include "VeskCore/copies/source_repo.h"

namespace vesk {

// A shared change tried on release.
struct StagedShare {
  SharedChange shared;
  std::string id;  // its id here: its own when usable and free, else a new one
  std::optional<std::string> commit = std::nullopt;        // the tried commit; absent when it doesn't apply
  std::optional<PersonalChange> preview = std::nullopt;  // that commit read as an off change

  bool fits() const { return commit.has_value(); }
  bool operator==(const StagedShare&) const = default;
};

// SourceRepo, for shared changes (defined in shared_change_adding.cc and
// shared_change_redo.cc):
//
// alreadyHas(shared): the existing change the file duplicates, or nothing. A
//   change that has to be redone matches when its kept file has the same
//   checksum; any change matches when its commit has the file's patch id, or
//   when it arrived from exactly this file. Ids play no part. Fails with git's
//   failure.
// stage(shared, alsoTaken): tries the change on release in a scratch worktree
//   that is gone when it returns; the commit it made stays unreferenced. The
//   id is the file's own unless that is unusable or taken by a change or by
//   `alsoTaken`; then "c" and 7 hexadecimal digits. Under a new id, the
//   "Vesk-Change" trailer names it and the file's check script moves to
//   checks/<new id>.sh in the same commit. Fails with git's failure or the
//   file system's error, never because the patch doesn't apply.
// add(staged): gives the staged change its off ref, marks it as arrived, and
//   answers it as read back. For one that doesn't fit, makes the placeholder
//   commit (authored by the file's sender) and keeps the file's text. Fails
//   with git's failure (an off ref of the id that exists already included).
// arrivedMessage(message, id): the message trimmed, with the sender's
//   "Vesk-Repair…" and "Vesk-Redo" trailers dropped, its first "Vesk-Change"
//   trailer naming `id` (any other dropped; one added after an empty line to
//   a one-line message, at the end otherwise), control characters but tabs
//   and line feeds removed, and one line feed.
// sharedText(change): the kept text of a change to be redone, or nothing.
// writeSharedText(change): writes that text to ".vesk-shared-<id>.patch" in
//   the source folder (kept out of git by ".vesk-*" in .git/info/exclude,
//   added once) and answers its path; nothing when no text is kept.
// beginRedo(change): lays the kept diff into the working files with a 3-way
//   apply and answers the text for the agent: what went on and the diff.
//   "There's no diff kept for it. Make it from the sentence." when none is.
// finishRedo(id): drops the kept text and its file once the change is
//   remade; never fails. The change stays marked as arrived.
// patchIDOfText(text), patchIDOfCommit(commit): git's stable patch id of a
//   patch text or of a commit (hexadecimal only), empty when git finds none.

namespace ChangeTools {

// "vesk change share <id> [<file>]": writes the change to `to`, or into it
// when it is a folder, under SharedChange::fileName. Answers the text
// printed; fails with "There are no changes to share yet." before any source
// exists, or the failures of finding and exporting the change.
tl::expected<std::string, ChangeFailure> share(const std::string& id, const std::string& to);

// "vesk change import <file>": the plain app's facts (facts()), no update
// under way, the repository made ready from the plain app's source archive,
// then importInto() with the draft's id taken, and a running app told when a
// change was added. Answers the text printed. Takes no lock of its own: the
// caller holds the change lock, as for the other commands that change the
// repository.
tl::expected<std::string, ChangeFailure> importShared(const std::string& path);

// What adding a file found, and the text printed for it.
struct Imported {
  std::string text;
  std::optional<PersonalChange> added;  // absent when it was already here
};

// The adding half of "vesk change import", in a prepared repository: reads
// and verifies the file, finds a change it duplicates or stages and adds it,
// and composes the text. `alsoTaken` holds the id of the change being made.
tl::expected<Imported, ChangeFailure> importInto(const SourceRepo& repo, const std::filesystem::path& file,
                                                 const std::set<std::string>& alsoTaken);

}  // namespace ChangeTools

}  // namespace vesk
