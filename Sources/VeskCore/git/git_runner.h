// The one way the system runs git: a child in a folder with a fixed
// environment, output through one pipe, killed with SIGKILL at a time, record
// or output limit; for a folder of a server mirror the same command runs on
// that server. Every call blocks its caller; any thread but the process
// layer's event thread (where a local run answers nothing), runs in parallel.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

class RemoteServer;
class RemoteServers;

namespace Git {

struct Ran {
  std::int32_t status = 0;  // exit code; 128 after a signal (a kill at a limit too); 0 at the record limit
  std::string output;       // standard output (and errors when included), never cut
  bool timedOut = false;    // the time limit passed and the child was killed
  bool limited = false;     // the record limit was reached and the child was killed
  bool operator==(const Ran&) const = default;
};

struct RemoteRan {
  std::int32_t status = 0;
  std::string output;
  bool operator==(const RemoteRan&) const = default;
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
// Such a run also gets its command's switches (`commandPolicy`); locally,
// every filter driver of the configuration (listed whole with "config -z
// --list") turned off through GIT_CONFIG_COUNT for a command that may read
// work-tree files, and those of every populated submodule, nested ones too,
// for a command that may enter them; a listing that fails, times out or
// passes its bounds makes the run's answer a refusal (status 128, no output).
// Of the inherited GIT_* variables it keeps only those of `keptVariables`.
const std::vector<std::string>& programFreeSettings();

// What a run of `Programs::none` guards against for one git command.
struct CommandPolicy {
  std::string_view command;
  bool readsWorkTreeFiles = true;  // a filter driver could run: every one is turned off
  bool entersSubmodules = true;    // git may run in submodules: their drivers are turned off too
  std::span<const std::string_view> switches{};  // put right after the command
};

// The policy of a command; one that takes both guards for a command not in the table.
const CommandPolicy& commandPolicy(std::string_view command);

// Every local run has GIT_WORK_TREE set to the folder git finds its ".git"
// in, from the run's folder up (a ".git" file, or a ".git" folder holding a
// repository; none inside a git folder), unless the caller names a git
// folder or a work tree itself: a repository's "core.worktree", "core.bare"
// or worktree configuration never makes git read another folder than the one
// it was opened as. A populated submodule whose settings name another work
// tree than its own folder refuses a run that may enter it. Nothing outside
// a work tree.
std::optional<std::string> workTreeOf(const std::string& folder);

// The inherited GIT_* variables a run of `Programs::none` keeps: where the
// person's configuration lives and where the search for a repository stops.
const std::vector<std::string>& keptVariables();

// Runs git with `arguments` (without "git") in `folder`. A folder that a
// server of `options.servers` owns runs there (without the record and output
// limits); a path under the mirror with a "." or ".." component runs nowhere.
// Answers nothing when git cannot be found or started, when a mirrored folder
// cannot be run on its server, or when called on the process layer's event
// thread. Killing at a limit is SIGKILL to git's process group.
std::optional<Ran> ran(const std::vector<std::string>& arguments, const std::string& folder,
                       const RunOptions& options = {});

// The same command over a server connection, for a folder of its mirror;
// paths in arguments, environment and rev-parse answers are translated. Uses
// the time limit, errors and environment of `options`.
std::optional<RemoteRan> runRemote(const std::vector<std::string>& arguments, RemoteServer& connection,
                                   const std::string& folder, const RunOptions& options);

// The shell command runRemote runs on the server (without its time limit),
// for a script that runs several git commands as one; nothing for a folder
// outside the connection's mirror.
std::optional<std::string> remoteCommand(const std::vector<std::string>& arguments, const RemoteServer& connection,
                                         const std::string& folder, const RunOptions& options);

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
