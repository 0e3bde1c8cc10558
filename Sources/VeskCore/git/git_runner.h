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
#include <string>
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

struct RunOptions {
  double timeout = 20;            // seconds
  bool includeErrors = false;     // standard error joins the output; else it goes to /dev/null
  Environment extraEnvironment{};  // wins over the inherited and the fixed entries
  std::optional<std::int64_t> records{};      // stop after that many NUL bytes (limited, status 0)
  std::optional<std::int64_t> outputLimit{};  // stop once the output holds more bytes than this
  // Where folders of a server mirror run; none: every run is local.
  const RemoteServers* servers = nullptr;

  // The options of a plain query: a time limit and where mirrors run.
  static RunOptions query(double seconds, const RemoteServers* servers = nullptr) {
    RunOptions options;
    options.timeout = seconds;
    options.servers = servers;
    return options;
  }
};

// The "-c" settings every run starts with, locally and on a server: they
// keep git's output in the form the readers here parse, whatever the
// person's own configuration says. (Inherited variables that point git at
// another repository, such as GIT_DIR or GIT_INDEX_FILE, are dropped from a
// local run's environment for the same reason.)
const std::vector<std::string>& pinnedSettings();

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
