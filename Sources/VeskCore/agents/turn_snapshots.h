// Snapshots of a repository folder's working files as git trees, kept in a
// private store per repository (its own index and object folder, the
// repository's objects read as an alternate) so that the repository's index,
// refs, objects and work tree are never touched; what changed between two
// snapshots or over an agent turn; and the upkeep of the stores. A folder of
// a server mirror keeps its store on the server and runs git there.
//
// Every call blocks its caller for its git runs; any thread. Snapshots and
// prunes of one local store take the store's file lock ("<store>.lock"
// beside it) and run one at a time across processes; stores of other
// folders go on meanwhile. Snapshots of one server folder take a lock of
// that folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "VeskCore/agents/agent_turn.h"
#include "VeskCore/core/guarded_file.h"
#include "VeskCore/git/change_model.h"
#include "VeskCore/git/commit_summary.h"
#include "VeskCore/git/diff_types.h"
#include "VeskCore/git/git_runner.h"

namespace vesk {

class RemoteServer;
class RemoteServers;

// Time limits of the git runs, in seconds; tests pass short ones.
struct TurnSnapshotLimits {
  double query = 20;    // most git commands
  double working = 60;  // listing candidate files and taking working files in
  double script = 30;   // preparing a store on a server
  double upkeep = 600;  // the completeness check, repacking and pruning
  double lock = 120;    // waiting for another snapshot or prune of the same store
};

struct TurnSnapshotOptions {
  // Where folders of a server mirror run; none: every folder is local.
  const RemoteServers* servers = nullptr;
  TurnSnapshotLimits limits{};
  // The calls that change the store's own files (nullptr: the system's).
  const FileCalls* calls = nullptr;
};

class TurnSnapshots {
 public:
  // The largest regular file a snapshot copies; a larger one is a placeholder.
  static constexpr std::int64_t largestFile = 5'242'880;
  // The most files a snapshot replaces by placeholders; the rest go in whole.
  static constexpr std::size_t largestLeftOut = 500;
  // The most changed paths (and their bytes) a snapshot names to git on
  // one command line; past them git looks at the whole tree.
  static constexpr std::size_t mostUpdated = 4096;
  static constexpr std::size_t mostUpdatedBytes = 256 * 1024;
  // The largest blob `versions` reads.
  static constexpr std::int64_t largestVersion = 67'108'864;
  // The first line of a placeholder.
  static constexpr std::string_view placeholderLine = "vesk-snapshot-placeholder: larger than 5 MB, so not copied";
  // The store's list of the files its index holds as placeholders, with the
  // size and time each had ("<size> <seconds> <nanoseconds> <path>", each
  // ended by a NUL byte).
  static constexpr std::string_view leftOutList = "left-out";

  // Creates nothing on disk.
  explicit TurnSnapshots(std::filesystem::path directory, TurnSnapshotOptions options = {});
  TurnSnapshots(const TurnSnapshots&) = delete;
  TurnSnapshots& operator=(const TurnSnapshots&) = delete;

  // The folder of the stores of local repositories.
  const std::filesystem::path& directory() const { return directory_; }

  // The first 10 bytes of the SHA-256 of the root's bytes, as 20 lowercase
  // hexadecimal digits. The path is hashed as given.
  static std::string storeName(std::string_view root);
  // Whether a name is a store's name.
  static bool isStoreName(std::string_view name);

  // The store folder: for a root of a server mirror whose connection knows
  // its base folder, "snapshots/<name>" there (as its mirror path); else
  // directory/<name>.
  std::string storeDirectory(const std::string& root) const;

  // GIT_INDEX_FILE, GIT_OBJECT_DIRECTORY and GIT_ALTERNATE_OBJECT_DIRECTORIES
  // for a store; nothing when the root is in no repository.
  std::optional<Git::Environment> environment(const std::string& root, const std::string& store) const;

  // The id of a tree holding the root's working files now (a repository's top
  // folder, absolute); nothing when the root is in no repository, when any
  // git run that takes the files in fails (a full disk: no tree built on an
  // older index) or runs out of time, when git lists a path it itself
  // refuses, or when the store's lock is not had in time.
  std::optional<std::string> snapshot(const std::string& root) const;
  // Root to tree id for each distinct root that gave one, one after another.
  std::map<std::string, std::string> snapshotAll(const std::vector<std::string>& roots) const;

  // Puts a placeholder in the store's index for each changed regular file
  // over largestFile (at most largestLeftOut in the store) and answers the
  // pathspecs that keep `git add` away from them; empty when there are none,
  // when git fails or when the store's lock is not had in time. Placeholder entries are marked assume-unchanged and listed
  // in leftOutList, so that no later git run reads the large files again:
  // each later snapshot compares their size and time itself.
  std::vector<std::string> leaveOutLargeFiles(const std::string& root, const Git::Environment& environment,
                                              const std::string& store) const;

  // The placeholder text of a left-out file of that size and modification time.
  static std::string placeholder(std::int64_t size, std::int64_t seconds, std::int64_t nanoseconds);

  // -- Changes between snapshots --

  // Every path whose content differs between two trees, in git's order; empty
  // for equal ids (git is not run) and when git fails.
  std::vector<ChangedFile> changes(const std::string& root, const std::string& from, const std::string& to) const;
  // One file's diff between two trees; too large (no lines) past the output
  // limit or for a placeholder; empty when git fails.
  FileDiff diff(const std::string& root, const std::string& relative, const std::string& from,
                const std::string& to) const;
  // Whether a whole line of a diff, after its first character, is a placeholder's first line.
  static bool mentionsPlaceholder(std::string_view text);

  // The files a turn changed over all its folders, under the names of the
  // folders as the person opened them, in natural order of their relative
  // paths. An open turn is compared with a snapshot taken now.
  std::vector<ChangedFile> changes(const AgentTurn& turn, const std::vector<std::string>& folders) const;
  // One file's diff over a turn; nothing when no folder of the turn holds it
  // or its folder has no end tree.
  std::optional<FileDiff> diff(const std::string& path, const AgentTurn& turn) const;
  // One file's contents at both ends of a turn (a side is absent when the
  // file did not exist there or is larger than largestVersion); nothing as for diff.
  std::optional<FileVersions> versions(const std::string& path, const AgentTurn& turn) const;

  // -- Upkeep of local stores --

  // The bytes of the loose objects of the root's store; 0 without a measure
  // and for a server folder.
  std::int64_t looseSize(const std::string& root) const;
  // Packs what the trees to keep and the store's index reach and lets git
  // prune the rest older than `expire`; true when the store was repacked and
  // pruned. Nothing is changed when the index's tree cannot be kept whole.
  bool prune(const std::string& root, const std::set<std::string>& keeping, const std::string& expire) const;
  // Deletes the stores in `directory` of every root not in `roots`; entries
  // not named like stores are left alone.
  void removeStores(const std::set<std::string>& roots) const;

 private:
  std::shared_ptr<RemoteServer> serverOf(const std::string& root) const;
  std::optional<std::string> snapshotLocal(const std::string& root) const;
  std::optional<std::string> snapshotOnServer(const std::string& root, RemoteServer& server) const;
  // The files a snapshot must look at: changed against the store's index,
  // and new ones that are not ignored; `refused` when git listed a path it
  // itself refuses.
  struct Candidates {
    enum class Outcome { listed, failed, timedOut, refused };
    Outcome outcome = Outcome::failed;
    std::vector<std::string> paths{};
    // The folder is its work tree's top, so the paths (from the top) are
    // also paths from the folder, where git runs.
    bool fromTop = false;
  };
  Candidates candidates(const std::string& root, const Git::Environment& environment) const;
  // The candidates git takes in by their paths alone (`git update-index`),
  // less the large files left out; nothing when `git add` must look at the
  // whole tree, or when they pass mostUpdated paths or mostUpdatedBytes.
  static std::optional<std::vector<std::string>> updatable(const Candidates& changed, bool released,
                                                           const std::set<std::string>& placed);
  // A large file the store's index holds as a placeholder, as it was then.
  struct LeftOut {
    std::string path;
    std::int64_t size = 0;
    std::int64_t seconds = -1;  // -1: not known, so taken again
    std::int64_t nanoseconds = 0;
    bool operator==(const LeftOut&) const = default;
  };
  // The store's leftOutList; the placeholder entries of its index, times
  // unknown, when the list is missing or damaged.
  std::vector<LeftOut> leftOut(const std::string& root, const Git::Environment& environment,
                               const std::string& store) const;
  // What the large-file step did: the files it left out of `git add`, and whether
  // files it had left out before must be looked at by `git add` again.
  struct LargeFiles {
    std::set<std::string> placed{};  // the files given a new placeholder, kept from `git add`
    bool released = false;
    // Those files as pathspecs that keep `git add` away from them.
    std::vector<std::string> exclusions() const;
  };
  // The large-file step with the candidates git listed: listed files that
  // changed get a new placeholder, new large candidates a first one, and
  // listed files no longer large go back to git.
  // A placeholder that cannot be written leaves every large file to go in whole.
  LargeFiles placeholders(const GuardedFile::Lock& lock, const std::string& root, const Git::Environment& environment,
                          const std::string& store, const std::vector<LeftOut>& listed,
                          const std::vector<std::string>& paths) const;
  // The store's lock, held by every snapshot and prune of it in any process;
  // nothing when it is not had within the limit.
  std::optional<GuardedFile::Lock> lockedStore(const std::filesystem::path& store) const;
  // Removes the temporary files of the store's own files that a killed
  // snapshot or prune left.
  void sweepLeftovers(const GuardedFile::Lock& lock, const std::filesystem::path& store) const;
  // How the store's own files are written.
  GuardedFile::Options storeFiles() const;
  // Clears the skip-worktree mark of every entry of the store's fresh index
  // copy whose path the work tree holds; false when git fails.
  bool unskipPresentFiles(const std::string& root, const Git::Environment& environment) const;
  // The tree a turn ends with for one of its roots (a snapshot now for an open turn).
  std::optional<std::string> endTree(const AgentTurn& turn, const std::string& root) const;
  // The bytes of a blob at `tree`:`relative`; nothing when there is none or it is too large.
  std::optional<std::string> blob(const std::string& root, const Git::Environment& environment,
                                  const std::string& tree, const std::string& relative) const;
  Git::RunOptions run(double timeout, const Git::Environment& environment = {}) const;

  std::filesystem::path directory_;
  TurnSnapshotOptions options_;
};

}  // namespace vesk
