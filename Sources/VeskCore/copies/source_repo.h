// The private git repository of the app's source (your-vesk/source): made from
// the source archive each app carries, its git settings kept fixed, the
// person's changes read back from their commits and turned off and on. The
// one way the personal-copy code runs git with a check.
//
// Shape: branch "release" holds the source as archives brought it ("Vesk
// <version>" commits); "personal", the checked-out branch, is release plus one
// commit per change that is on; "refs/vesk/off/<id>" keeps a change that is
// off; the setting "vesk.archive" holds the SHA-256 of the archive the
// repository was made from.
//
// A plain value over its folder: every answer is read from git or the disk
// when asked, nothing is locked (callers that change it hold the change lock,
// and the update commands the update lock too). Blocks the calling thread
// while git runs; any thread.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "VeskCore/copies/change_failure.h"
#include "VeskCore/copies/personal_change.h"
#include "VeskCore/copies/source_git.h"
#include "VeskCore/copies/tool.h"

namespace vesk {

struct SharedChange;
struct StagedShare;

class SourceRepo {
 public:
  explicit SourceRepo(std::filesystem::path folder) : folder_(std::move(folder)) {}

  // The repository at YourVesk::source().
  static SourceRepo personal();

  const std::filesystem::path& folder() const { return folder_; }

  // Whether ".git" (file or folder) is in the folder.
  bool exists() const;

  // Runs "/usr/bin/git" in the folder with GIT_EDITOR=true,
  // GIT_TERMINAL_PROMPT=0 and LC_ALL=C, the asking way or the changing way
  // (SourceGit::asked, SourceGit::changed). Checked: any exit status but 0
  // fails with "git <first argument> failed: <output trimmed>" (an asking
  // run refused too). Unchecked: never fails; the caller reads the code.
  tl::expected<Tool::Result, ChangeFailure> asked(const std::vector<std::string>& arguments, bool check) const;
  tl::expected<Tool::Result, ChangeFailure> changed(const std::vector<std::string>& arguments, bool check) const;

  // A checked run whose `environment` entries replace or join the three
  // variables; answers the output trimmed of white space and line ends.
  tl::expected<std::string, ChangeFailure> askedText(const std::vector<std::string>& arguments,
                                                     const std::map<std::string, std::string>& environment = {}) const;
  tl::expected<std::string, ChangeFailure> changedText(const std::vector<std::string>& arguments,
                                                       const std::map<std::string, std::string>& environment = {}) const;

  // No changed, deleted or untracked (and not ignored) files; false when git fails.
  bool isClean() const;

  // Makes the repository from the source archive when there is none, or
  // brings a stale one (isStale) to the archive's source unless a change is
  // being made. A repository is never removed: the archive's source becomes
  // a new "Vesk <version>" commit on "release", and "personal" and "release"
  // move to it together (the files after them when "personal" is checked
  // out), so everything else in it (branches, stashes, kept work) stays.
  // Fails with "This copy of Vesk doesn't carry its source, so it can't be
  // changed.", "Couldn't unpack Vesk's source: <tar's output>", a git
  // failure, or the file system's error text.
  tl::expected<void, ChangeFailure> prepare(const std::filesystem::path& archive, const std::string& version,
                                            bool changeUnderway) const;

  // Whether the repository may be brought to the archive's source: it was
  // made from another archive (or none was recorded), holds no change on or
  // off, and its files are clean. Not stale when the archive can't be read.
  tl::expected<bool, ChangeFailure> isStale(const std::filesystem::path& archive) const;

  // Why an archive's source couldn't become a tree.
  struct ArchiveFailure {
    enum class Kind { unpack, read, fileSystem } kind;
    std::string text;  // tar's output, git's, or the file system's error
  };
  // The archive's source as a tree object in the repository's object store,
  // unpacked into `scratch` (removed first and after; its index beside it as
  // "<scratch>.index"). The index, the files and the refs are not touched.
  // An archive that doesn't unpack, or holds a link leading out of it, fails
  // with Kind::unpack.
  tl::expected<std::string, ArchiveFailure> archiveTree(const std::filesystem::path& archive,
                                                        const std::filesystem::path& scratch) const;

  // The fixed settings: identity "Your Vesk", no signing, no hooks, no line
  // ending conversion, diff3 conflicts; then installMergeDriver().
  tl::expected<void, ChangeFailure> configure() const;

  // When the merge tool is installed, makes git merge the app's source files
  // with it: the driver setting (the tool's path shell-quoted, since git runs
  // the driver through the shell) and .git/info/attributes replaced whole.
  tl::expected<void, ChangeFailure> installMergeDriver() const;

  // your-vesk/tools/mergiraf when it is a file the current user may run.
  static std::optional<std::filesystem::path> mergeTool();

  // Every change: those on, oldest first, then those off (by id).
  tl::expected<std::vector<PersonalChange>, ChangeFailure> changes() const;

  // One change read from its commit. `checks` is the set of "checks/..."
  // paths on personal (used for a change that is on).
  tl::expected<PersonalChange, ChangeFailure> change(const std::string& commit, bool isOn,
                                                     const std::set<std::string>& checks) const;

  // The change whose id is the name, else the one change whose id or commit
  // begins with it (four characters at least). Fails with "Name a change. Run
  // vesk change list." (empty), "“<name>” could be any of <ids>. Give more of
  // the id." (several) or "No change called <name>. Run vesk change list.".
  tl::expected<PersonalChange, ChangeFailure> change(const std::string& named) const;

  // Puts the branch (a name under refs/heads/) back at `commit`. Only when it
  // is the branch checked out do the index (mixed) or the index and working
  // files (hard) follow; a branch checked out in its place is never touched.
  // Fails with git's failure.
  enum class Reset { mixed, hard };
  tl::expected<void, ChangeFailure> resetBranch(const std::string& branch, const std::string& commit,
                                                Reset how) const;

  // Moves "personal" from `from` to `to` together with `others` in one
  // transaction and then, when "personal" is checked out, the index and
  // working files after it (a two-tree merge, which refuses to overwrite
  // edits; with "personal" checked out and edits in the files or index it
  // fails first with "The source has edits that aren't part of any
  // change."). What it is doing is recorded in .git/vesk-move first, so that a
  // stop between the refs and the files is finished by finishMove(). Fails
  // with git's failure; nothing has moved when the transaction fails.
  tl::expected<void, ChangeFailure> movePersonal(const std::string& from, const std::string& to,
                                                 std::vector<SourceGit::RefChange> others = {}) const;

  // Finishes a movePersonal that a stop left between its refs and its
  // files: the files follow "personal" when they still hold exactly its
  // former tree. Nothing when no move was left.
  tl::expected<void, ChangeFailure> finishMove() const;

  // The change of `commit` applied onto `onto` as a new commit with its
  // message and author, made without touching the index or the files;
  // nothing when it conflicts there.
  tl::expected<std::optional<std::string>, ChangeFailure> pickedOnto(const std::string& commit,
                                                                     const std::string& onto) const;

  // The commits of personal and of release.
  tl::expected<std::string, ChangeFailure> head() const;
  tl::expected<std::string, ChangeFailure> releaseCommit() const;

  // Takes the change out of personal, keeping its commit at
  // refs/vesk/off/<id>; nothing for a change that is off. Fails with
  // "“<sentence>” can't be turned off alone, because a later change builds on
  // it." when a later change conflicts; personal is then as it was.
  tl::expected<void, ChangeFailure> turnOff(const PersonalChange& change) const;

  // Puts the change back on top of personal and drops its off ref; nothing
  // for a change that is on. Fails with the redo sentence for a change that
  // has to be redone, or "“<sentence>” no longer fits. Ask an agent to make it
  // again." when it conflicts; the change then stays off.
  // A change that came from someone else (ArrivedChanges) must be approved
  // by the person for what it does now; else it fails with the sentence that
  // only the person can turn it on, in Vesk.
  tl::expected<void, ChangeFailure> turnOn(const PersonalChange& change) const;

  // Adding changes that others shared, and redoing those that don't fit
  // (shared_change_adding.h, where StagedShare is defined).
  tl::expected<std::optional<PersonalChange>, ChangeFailure> alreadyHas(const SharedChange& shared) const;
  tl::expected<StagedShare, ChangeFailure> stage(const SharedChange& shared,
                                                 const std::set<std::string>& alsoTaken) const;
  tl::expected<PersonalChange, ChangeFailure> add(const StagedShare& staged) const;
  static std::string arrivedMessage(const std::string& message, const std::string& id);
  std::optional<std::string> sharedText(const PersonalChange& change) const;
  tl::expected<std::optional<std::filesystem::path>, ChangeFailure> writeSharedText(const PersonalChange& change) const;
  tl::expected<std::string, ChangeFailure> beginRedo(const PersonalChange& change) const;
  void finishRedo(const std::string& id) const;
  tl::expected<std::string, ChangeFailure> patchIDOfText(std::string_view patchText) const;
  tl::expected<std::string, ChangeFailure> patchIDOfCommit(const std::string& commit) const;

  // The commit message of a change: the sentence, an empty line,
  // "Vesk-Change: <id>" and, with a surface, "Vesk-Surface: <surface>".
  static std::string commitMessage(const std::string& sentence, const std::string& id,
                                   const std::optional<std::string>& surface);

  // The SHA-256 of a file's bytes in lower-case hexadecimal; nothing when it can't be read.
  static std::optional<std::string> digest(const std::filesystem::path& file);

  // What the commit does to the files, as one hash the person's approval can
  // name: "sha256:" and the digest of every path it touches with the status,
  // mode and object it leaves there. Equal for two commits that leave the same
  // files the same way, whatever their parents, messages or authors.
  tl::expected<std::string, ChangeFailure> contentHash(const std::string& commit) const;

  // A revision or name that came from outside, before it is handed to git:
  // empty or option-shaped ("-" first) text fails with
  // "“<text>” doesn't name a commit.".
  static tl::expected<void, ChangeFailure> checkRevision(const std::string& revision);

 private:
  // A stale repository brought to the archive's source (prepare).
  tl::expected<void, ChangeFailure> refresh(const std::filesystem::path& archive, const std::string& version) const;

  // Every change read in two batched git runs; nothing when git's answer isn't
  // the one asked for, and the changes are then read one by one.
  std::optional<std::vector<PersonalChange>> batchedChanges(const std::vector<std::string>& on,
                                                            const std::vector<std::string>& off,
                                                            const std::set<std::string>& checks) const;

  std::filesystem::path folder_;
};

}  // namespace vesk
