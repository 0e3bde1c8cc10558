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

class RemoteConnection;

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

// Runs git with `arguments` (without "git") in `folder`, at most `timeout`
// seconds. Standard error joins the output only with includeErrors; `records`
// stops the run after that many NUL bytes, `outputLimit` after more than that
// many bytes. Answers nothing when git cannot be found or started, or when a
// mirrored folder cannot be run on its server. Killing at a limit is SIGKILL
// to git's process group.
std::optional<Ran> ran(const std::vector<std::string>& arguments, const std::string& folder, double timeout,
                       bool includeErrors = false, const Environment& extraEnvironment = {},
                       std::optional<std::int64_t> records = std::nullopt,
                       std::optional<std::int64_t> outputLimit = std::nullopt);

// The same command over a server connection, for a folder of its mirror;
// paths in arguments, environment and rev-parse answers are translated.
std::optional<RemoteRan> runRemote(const std::vector<std::string>& arguments, RemoteConnection& connection,
                                   const std::string& folder, double timeout, bool includeErrors,
                                   const Environment& extraEnvironment);

// The top folder of the repository holding `folder`; nothing outside one.
std::optional<std::string> repositoryRoot(const std::string& folder);
// The folder of the repository's main worktree (the root when it cannot tell).
std::optional<std::string> mainWorktree(const std::string& folder);
// Whether the path or a parent (not "/") holds a ".git" entry; runs no git.
bool looksLikeRepository(const std::string& path);
// The path with symbolic links resolved, also for a path that does not exist yet.
std::string real(const std::string& path);

}  // namespace Git

}  // namespace vesk
