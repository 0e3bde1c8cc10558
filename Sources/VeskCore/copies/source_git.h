// Git as the private source repository runs it: "/usr/bin/git" with
// GIT_EDITOR=true (never an editor), GIT_TERMINAL_PROMPT=0 (never a password
// prompt) and LC_ALL=C (messages as the callers read them), through the tool
// runner. Blocks the calling thread; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "VeskCore/copies/change_failure.h"
#include "VeskCore/copies/tool.h"

namespace vesk::SourceGit {

inline constexpr const char* executable = "/usr/bin/git";

// The three variables every run carries.
std::map<std::string, std::string> environment();

// Every run holds a shared flock on your-vesk/git-at-work.lock, handed to git
// as its standard input: the lock lasts exactly as long as that git (and any
// program it starts) runs, also when the process that started it was
// stopped, on any system with flock. No lock when your-vesk doesn't exist.
std::filesystem::path atWorkFile();

// Whether a git run this way is still at work anywhere: the lock is held.
// False when no one holds it or the file isn't there.
bool gitAtWork();

// Whether a git that isn't this process works in `folder` now: a process
// whose program is git (or one of git's own, "git-…") and whose working
// folder is the folder or inside it, as git runs in a repository's top
// folder. Of the processes that can be looked at.
bool othersAtWorkIn(const std::filesystem::path& folder);

// The lock as one run holds it: an open descriptor to hand to the program as
// its standard input, or nothing when the file can't be had.
// Holds the shared lock for its own life.
class AtWork {
 public:
  AtWork();
  ~AtWork();
  AtWork(const AtWork&) = delete;
  AtWork& operator=(const AtWork&) = delete;
  // The descriptor to hand on, or nothing when the lock couldn't be had.
  std::optional<int> descriptor() const { return fd_ >= 0 ? std::optional<int>(fd_) : std::nullopt; }

 private:
  int fd_ = -1;
};

// Every run is one of two ways, and which one a caller uses says what it
// may do. An asking run only reads: its command must be one of git's
// reading forms (Git::changingWord, the closed set the git runner keeps);
// any other is not started and answers exit status 128 with the sentence
// why. It runs with GIT_OPTIONAL_LOCKS=0, refreshes no index and collects
// no garbage. A changing run may change the repository.

// An unchecked run in `folder`: the caller reads the exit code. `extra`
// variables (GIT_DIR, GIT_INDEX_FILE, GIT_AUTHOR_DATE, ...) are added to the three.
Tool::Result asked(const std::vector<std::string>& arguments, const std::string& folder,
                   const std::map<std::string, std::string>& extra = {}, bool echo = false);
Tool::Result changed(const std::vector<std::string>& arguments, const std::string& folder,
                     const std::map<std::string, std::string>& extra = {}, bool echo = false);

// An unchecked run that reads `input` on its standard input and keeps up to
// `keptBytes` of output: one query over many commits, or one change of many refs.
Tool::Result askedBatch(const std::vector<std::string>& arguments, const std::string& folder, std::string input,
                        std::size_t keptBytes);
Tool::Result changedBatch(const std::vector<std::string>& arguments, const std::string& folder, std::string input,
                          std::size_t keptBytes);

// One change of a ref in a transaction: `to` absent deletes it; `from`, when
// given, is the value it must have now ("" when it must not exist, or the
// zero object name).
struct RefChange {
  std::string ref;
  std::optional<std::string> to;
  std::optional<std::string> from = std::nullopt;
};

// The changes made all together or not at all (`git update-ref --stdin` with
// start, prepare and commit): a stop anywhere leaves every ref as it was or
// every ref moved. Fails with "git update-ref failed: <output>"; nothing
// has moved then.
tl::expected<void, ChangeFailure> transaction(const std::vector<RefChange>& changes, const std::string& folder);

// A checked run: the output trimmed, or the failure "git <first argument>
// failed: <trimmed output>" for any exit status but 0.
tl::expected<std::string, ChangeFailure> askedChecked(const std::vector<std::string>& arguments,
                                                      const std::string& folder,
                                                      const std::map<std::string, std::string>& extra = {});
tl::expected<std::string, ChangeFailure> changedChecked(const std::vector<std::string>& arguments,
                                                        const std::string& folder,
                                                        const std::map<std::string, std::string>& extra = {});

// Text without white space and line ends at both ends, as callers use git's output.
std::string trimmed(std::string_view text);

// Text without spaces and tabs at both ends.
std::string_view blanksTrimmed(std::string_view text);

// The pieces of git's output between separators, empty ones kept.
std::vector<std::string_view> pieces(std::string_view text, char separator);

// A count git printed in decimal; 0 for anything else ("-" for a binary file).
std::int64_t count(std::string_view text);

}  // namespace vesk::SourceGit
