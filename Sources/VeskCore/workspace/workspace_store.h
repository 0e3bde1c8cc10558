// WorkspaceStore: every workspace of the desktop app in one folder: an index
// ("workspaces.json"), one layout file per workspace ("layouts/<id>.json")
// and a last-good copy of both ("last-good"). Every write is durable and
// skipped when the bytes are unchanged. A save is one unit: its new files
// are written whole under temporary names, a journal naming them
// ("saving.json") is put in place and flushed as the one commit point, and
// only then are they renamed into place; whoever next takes the folder's
// lock (a load or a save) finishes the renames of a journal a killed save
// left. A stored file that is missing, or exists but cannot be read or
// decoded, is damage: what exists is copied aside under a ".corrupt" name,
// the last-good copy stands in for it, and the caller is told; a store
// written by a newer format is never saved over. Loads and saves of one
// folder take turns under an advisory lock on the folder, across processes
// and threads alike; a save that cannot have it writes nothing, a load
// without it only reads. Every file is touched through GuardedFile under
// that lock. Layout files are read, written and copied on up to eight
// threads of the store's own, and every call returns when they are done.
// Copies of a store value share its record of written files; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "VeskCore/core/guarded_file.h"
#include "VeskCore/core/system_error.h"
#include "VeskCore/workspace/window_plan.h"
#include "VeskCore/workspace/workspace.h"

namespace vesk {

// Why a save wrote nothing, or stopped.
struct WorkspaceStoreFailure {
  enum class Kind {
    newerFormat,  // the stored index has a version above this build's
    system,       // a file call failed (reading the index, making a folder, writing a file)
    encoding,     // a value cannot be written as JSON (a number that is not finite)
  };
  Kind kind = Kind::system;
  SystemError system{};   // system
  std::string message{};  // encoding: the JSON writer's sentence

  static WorkspaceStoreFailure newerFormat() { return {Kind::newerFormat, {}, {}}; }
  static WorkspaceStoreFailure systemCall(SystemError error) { return {Kind::system, std::move(error), {}}; }
  static WorkspaceStoreFailure encoding(std::string message) { return {Kind::encoding, {}, std::move(message)}; }

  // newerFormat: "A newer Vesk saved these workspaces, so this one won't save
  // over them." in the interface language; system: "<call> <path>: <error>";
  // encoding: the writer's sentence.
  std::string description() const;
  bool operator==(const WorkspaceStoreFailure&) const = default;
};

class WorkspaceStore {
 public:
  using Failure = WorkspaceStoreFailure;

  // The version this build writes.
  static constexpr std::int64_t formatVersion = 1;

  // What load and save exchange. A loaded workspace has no peek.
  struct Snapshot {
    std::vector<Workspace> workspaces{};
    std::optional<std::string> activeID{};
    std::vector<SavedWindow> windows{};
    bool operator==(const Snapshot&) const = default;
  };

  struct Loaded {
    std::optional<Snapshot> snapshot{};  // nothing: no index, or nothing readable in its place
    bool damaged = false;                // a listed file was missing, or could not be read or decoded
  };

  struct Options {
    // A save refreshes the last-good copy once it is older than this.
    std::chrono::seconds lastGoodAge{600};
    // Called after each step that changes the store's files during a save
    // or while finishing one, with the step's name ("staged", "journal",
    // "committed", "renamed", "finished", "removed"): where a test stops
    // the process. Called from the store's threads too.
    std::function<void(std::string_view)> afterStep{};
    // How long a load or a save waits for another one to let go of the folder.
    std::chrono::milliseconds lockWait{120'000};
    // The calls that change the store's files (nullptr: the system's).
    const FileCalls* calls = nullptr;
  };

  // A store on the folder; touches no file.
  explicit WorkspaceStore(std::filesystem::path directory, Options options);
  explicit WorkspaceStore(std::filesystem::path directory) : WorkspaceStore(std::move(directory), Options{}) {}

  const std::filesystem::path& directory() const { return directory_; }

  // The snapshot of loadRecovering(), without the damaged flag.
  [[nodiscard]] std::optional<Snapshot> load() const;

  // Only a missing index is an empty store (nothing, not damaged). An index
  // that cannot be read or decoded, or is too large or no file at all, is
  // copied aside ("workspaces.corrupt.json", or "workspaces.corrupt-N.json"
  // when that holds an earlier, different damage; N up to 9) and "layouts"
  // to "layouts.corrupt" (likewise "layouts.corrupt-N" when that holds other
  // files); the workspaces of the last-good index are then
  // read from the current layout files first and the last-good ones after
  // (damaged; nothing when the last-good index is unusable too). A layout
  // file that is missing, or cannot be read or decoded, is damage too: one
  // that exists is copied to "<id>.layout.corrupt.json", and its last-good
  // copy stands in (the workspace fresh without one). Only a load without
  // damage refreshes the last-good copy. Damaged files stay where they are.
  // Never fails.
  [[nodiscard]] Loaded loadRecovering() const;

  // Writes each workspace's layout file and the index as one unit: a save
  // killed at any point leaves the previous pair or, once its journal is in
  // place, the new one (finished by the next load or save); a save cut short
  // lists no layout it did not write. A file whose bytes are unchanged
  // (since this store wrote it, or since the last load read it) is not
  // touched. Then refreshes the last-good copy when it is due and removes
  // layout files of workspaces no longer in the snapshot, except after a
  // damaged load; temporaries that killed saves left are removed always.
  // Fails, writing nothing, with newerFormat when the stored index has a
  // higher version, and with the read error when it exists but cannot be
  // inspected (no permission, a failed read, a folder). A damaged index (one
  // that does not decode, or is too large, or is a pipe or another non-file)
  // is replaced, a regular file only once it is copied aside as load does
  // (a failed copy fails the save). A file that cannot be written does not
  // stop the others: the first failure (the index's, else in workspace
  // order) is answered after them, and then neither the last-good copy nor
  // the layout folder is touched. A workspace whose layout file was not
  // written keeps the entry the stored index has for it (its old layout
  // file is still there), or is left out of the index when it has none. A
  // workspace whose id is not one plain file name is kept in the index but
  // its layout is never written. Once the journal is in place and flushed,
  // the save answers saved: a rename that fails after it is finished by the
  // next load or save. A failed flush before that point, of the staged
  // files' folders or of the journal's, fails the save and takes it back.
  // Fails, writing nothing, when the folder's lock is not had within
  // Options::lockWait.
  [[nodiscard]] tl::expected<void, Failure> save(const Snapshot& snapshot) const;

  // The stored index's integer "version" (INT64_MAX for one beyond 64 bits);
  // nothing when it cannot be read or has none.
  std::optional<std::int64_t> savedVersion() const;

  // Whether an id may name a layout file: one path component, not "." or
  // "..", not hidden (temporary files begin with "."), no NUL, and short
  // enough that its ".layout.corrupt.json" copy is a legal file name.
  static bool isFileName(std::string_view id);

 private:
  struct Shared;
  GuardedFile::Options files() const;

  std::filesystem::path directory_;
  Options options_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace vesk
