// The one way the system runs git: a child in a folder with a fixed
// environment, guarded by gitguard (vesk-remote/git_guard.h), output through
// one pipe, killed with SIGKILL at a time, record or output limit; for a
// folder of a server mirror the same command runs on that server through its
// vesk-remote, under the same guard. Every call blocks its caller; any
// thread but the process layer's event thread (where a local run answers
// nothing), runs in parallel.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VeskCore/git/unanswered.h"
#include "vesk-remote/git_guard.h"

namespace vesk {

class RemoteServer;
class RemoteServers;

namespace Git {

struct Ran {
  std::int32_t status = 0;  // exit code; 128 after a signal (a kill at a limit too), or when refused; 0 at the record limit
  std::string output;       // standard output (and errors when included), never cut
  bool timedOut = false;    // the time limit passed and the child was killed
  bool limited = false;     // the record limit was reached and the child was killed
  bool killed = false;      // ended by a signal that no limit sent
  std::optional<Unanswered> refused{};  // the guard did not start git: why
  // Git and the guard agree that no repository holds the folder (the
  // command ran as outside any).
  bool noRepository = false;
  // A local run's work tree, as git named it for the folder and the run was
  // pinned to it; nothing when none was, or for a run on a server.
  std::optional<std::string> workTree{};
  // Git's first fatal line (else its first line of errors) when it ended
  // with another status than 0; empty when errors joined the output.
  std::string fatalLine{};
  bool operator==(const Ran&) const = default;

  // Why this run gave no answer; nothing when git answered (whatever its status).
  std::optional<Unanswered> unanswered() const;
  // The same, and a status other than 0 as git failing, with its line:
  // for a query whose every other status is an answer it cannot read.
  std::optional<Unanswered> failure() const;
};

using Environment = std::map<std::string, std::string>;

// Whose programs a run may start. Git starts programs that a repository's own
// configuration, hooks and attributes, the person's configuration or the
// environment name (hooks, a file system monitor, diff and filter drivers,
// transports, credential helpers, an editor). A read-only query or a snapshot
// runs `none` of them, whatever the folder holds; a run whose job is the
// person's own git work (push, pull, fetch, adding a worktree, a commit the
// person asked for) keeps the `persons` hooks and helpers.
enum class Programs { none, persons };

struct RunOptions {
  double timeout = 20;            // seconds
  bool includeErrors = false;     // standard error joins the output; else it goes to /dev/null
  Environment extraEnvironment{};  // wins over the inherited and the fixed entries
  std::optional<std::int64_t> records{};      // stop after that many NUL bytes (limited, status 0)
  std::optional<std::int64_t> outputLimit{};  // stop once the output holds more bytes than this
  // Where folders of a server mirror run; none: every run is local.
  const RemoteServers* servers = nullptr;
  Programs programs = Programs::none;
  // A local run on a private copy of the repository's index, deleted after
  // it: a comparison with the work tree may then refresh the index (so that
  // files only touched are not listed as changed) without writing the
  // person's. Ignored on a server, where the comparison runs unrefreshed.
  bool privateIndex = false;

  // The options of a plain query: a time limit and where mirrors run.
  static RunOptions query(double seconds, const RemoteServers* servers = nullptr) {
    RunOptions options;
    options.timeout = seconds;
    options.servers = servers;
    return options;
  }
  // The same for the person's own git work, which keeps their programs.
  static RunOptions persons(double seconds, const RemoteServers* servers = nullptr) {
    RunOptions options = query(seconds, servers);
    options.programs = Programs::persons;
    return options;
  }
};

// The "-c" settings every run starts with, locally and on a server: they
// keep git's output in the form the readers here parse, whatever the
// person's own configuration says. (Inherited variables that point git at
// another repository, such as GIT_DIR or GIT_INDEX_FILE, are dropped from a
// local run's environment for the same reason.)
const std::vector<std::string>& pinnedSettings();

// The "-c" settings a run of `Programs::none` adds, after the caller's own
// "-c" settings so that none of them is undone: no hooks, no file system
// monitor, no index written by a diff, no split index or shared-index expiry,
// no transport (so no lazy fetch, ssh command, credential helper or askpass),
// one rename rule for listings and diffs, hunks never merged across unchanged
// lines, a big-file threshold above every limit here and 7-digit short ids.
// Such a run also gets its command's switches (`commandPolicy`); for a
// command that may read work-tree files, every filter driver of the
// configuration (listed whole with "config -z --list") turned off through
// GIT_CONFIG_COUNT, and, unless the table shows the command does neither,
// the index's paths checked with isGitPath and the drivers of every
// populated submodule, nested ones too, turned off as well (their indexes
// checked the same way); a listing that fails, passes its bounds or holds a
// refused path makes the run a refusal (status 128, no output, `refused`
// says why); one that times out or is killed makes it so. What these looks
// find is kept while every file it rests on is unchanged (settings files
// and their includes, HEAD, the index, the folders' ".git" entries): for the
// process, and in the support folder's "git-looks" for later processes
// (GitLookStore); a run on a private index keeps its looks for the process. Of the inherited GIT_* variables it keeps only those of
// `keptVariables`. The same code guards the runs on a server (vesk-remote's
// git job), so a folder of a server mirror gets exactly this policy.
const std::vector<std::string>& programFreeSettings();

// What a run of `Programs::none` guards against for one git command.
using CommandPolicy = gitguard::CommandPolicy;

// The policy of a command; one that takes both guards for a command not in the table.
const CommandPolicy& commandPolicy(std::string_view command);

// Unless the caller names a git folder or a work tree itself, every run is
// pinned (GIT_DIR and GIT_WORK_TREE) to where git itself, asked once,
// finds the repository of the run's folder, provided that is the folder
// that holds its ".git" (the guard's own reading, this function: a ".git"
// file, or a ".git" folder git takes for a repository, through its
// "commondir" too; none inside a git folder): a repository's
// "core.worktree", "core.bare" or worktree configuration never makes git
// read another folder than the one it was opened as. Where git and this
// reading disagree the run is refused; where both find no repository it
// runs with GIT_DIR "/dev/null" and says `noRepository`. A populated submodule whose
// settings name another work tree than its own folder refuses a run that
// may enter it. Nothing outside a work tree.
std::optional<std::string> workTreeOf(const std::string& folder);

// The inherited GIT_* variables a run of `Programs::none` keeps: where the
// person's configuration lives and where the search for a repository stops.
const std::vector<std::string>& keptVariables();

// Whether git takes `path` as a path inside a work tree (gitguard::isGitPath):
// every path git answers passes this before it is joined to a folder or read.
bool isGitPath(std::string_view path);

// Two ways to run git, and which one a caller uses says what the run may
// do. An asking run only reads: its command must be one of the closed set
// of reading forms (gitguard::changingWord: status, diff, log, show,
// rev-parse, ls-files, cat-file, for-each-ref, merge-base, blame, config to
// get or list, branch and tag to list, worktree list, ...); any other
// command, or an option that makes a reader write (diff's "--output"), is
// refused before git starts (status 128, `refused` says which word), here
// and on a server alike. It runs with GIT_OPTIONAL_LOCKS=0 and refreshes no
// index but a private copy (RunOptions::privateIndex). A changing run may
// change the repository, its index or its work tree (a commit, a worktree
// added, a snapshot's tree written, a fetch or a push): its callers name the
// store it writes.

// Runs git with `arguments` (without "git") in `folder`, guarded as above. A
// folder that a server of `options.servers` owns runs there, through the
// server's vesk-remote; a path under the mirror with a "." or ".." component
// runs nowhere. Answers nothing when git cannot be found or started, when a
// mirrored folder cannot be run on its server, or when called on the process
// layer's event thread. Killing at a limit is SIGKILL to git's process group.
std::optional<Ran> asked(const std::vector<std::string>& arguments, const std::string& folder,
                         const RunOptions& options = {});
std::optional<Ran> changed(const std::vector<std::string>& arguments, const std::string& folder,
                           const RunOptions& options = {});

// The same command over a server connection, for a folder of its mirror, as
// one run of vesk-remote's git job; paths in arguments, environment and
// rev-parse answers are translated. Uses the time limit, errors, limits and
// environment of `options` (a private index is a local run's only).
std::optional<Ran> askedOnServer(const std::vector<std::string>& arguments, RemoteServer& connection,
                                 const std::string& folder, const RunOptions& options);
std::optional<Ran> changedOnServer(const std::vector<std::string>& arguments, RemoteServer& connection,
                                   const std::string& folder, const RunOptions& options);

// The shell command the server's run runs (without its time limit), for a
// script that runs several git commands as one; nothing for a folder
// outside the connection's mirror, before the server has its program, or
// (asking) for a command that could change anything.
std::optional<std::string> askingCommand(const std::vector<std::string>& arguments, const RemoteServer& connection,
                                         const std::string& folder, const RunOptions& options);
std::optional<std::string> changingCommand(const std::vector<std::string>& arguments, const RemoteServer& connection,
                                           const std::string& folder, const RunOptions& options);

// The word of `arguments` that makes them no asking run's
// (gitguard::changingWord); nothing when they only ask.
std::optional<std::string> changingWord(const std::vector<std::string>& arguments);

// Reads a repository's file: the one at `relative` below `root`, every
// component entered without following a link (on its server for a mirrored
// root): a regular file's first `most` bytes, or a link's target; nothing for
// anything else, or when `relative` is no path git would take.
struct FileRead {
  std::string bytes;
  bool isLink = false;
  bool operator==(const FileRead&) const = default;
};
std::optional<FileRead> readBeneath(const std::string& root, const std::string& relative, std::int64_t most,
                                    const RemoteServers* servers = nullptr);

// A file of a server mirror, read on its server: the entry at the mirror
// path `path` (the links of its folders followed, its own not), opened
// without waiting on a pipe: a regular file's first `most` bytes, or a
// link's target; nothing for anything else, for a path outside the mirror
// or that climbs, or when the server cannot be asked within `timeout`.
std::optional<FileRead> readOnServer(RemoteServer& connection, const std::string& path, std::int64_t most,
                                     double timeout);

// The status of the entry at `relative` below `root`, reached the same way
// (the entry itself not followed); nothing when there is none.
std::optional<struct stat> statBeneath(const std::string& root, const std::string& relative);

// The top folder of the repository holding `folder`; nothing outside one.
std::optional<std::string> repositoryRoot(const std::string& folder, const RemoteServers* servers = nullptr);
// The folder of the repository's main worktree (the root when it cannot tell).
std::optional<std::string> mainWorktree(const std::string& folder, const RemoteServers* servers = nullptr);
// Whether the path or a parent (not "/") holds a ".git" entry; runs no git.
bool looksLikeRepository(const std::string& path);
// The path with symbolic links resolved, also for a path that does not exist yet.
std::string real(const std::string& path);

}  // namespace Git

}  // namespace vesk
