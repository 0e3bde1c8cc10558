// One outside program to its end or to a time limit, its two streams kept in
// private temporary files: the desktop app's way of running a tool it does
// not trust to finish. Asynchronous: no thread waits for the child. Any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vesk::BoundedRun {

struct Result {
  // The exit code, or for a child ended by a signal the signal's number; -1
  // when the child was still running when the run completed.
  std::int32_t status = -1;
  std::string output;  // all of standard output; empty when it could not be read back
  std::string errors;  // all of standard error; empty when it could not be read back
  bool timedOut = false;

  bool succeeded() const { return status == 0 && !timedOut; }
  bool operator==(const Result&) const = default;
};

using Completion = std::function<void(std::optional<Result>)>;

// Runs `executable` (a path, never searched for) with `arguments`. With an
// environment, that is the child's whole environment; with a directory, the
// child's working folder. At `timeout` seconds (zero or less: at once) the
// child's group gets SIGTERM and, `killAfter` seconds later, SIGKILL.
// `done` is called once: on the process event thread with the result, or with
// nothing, before this returns, when the temporary files could not be made or
// the program could not be started (no file is left behind then).
void run(const std::string& executable, const std::vector<std::string>& arguments,
         const std::optional<std::map<std::string, std::string>>& environment,
         const std::optional<std::string>& directory, double timeout, Completion done, double killAfter = 2.0);

// The same, blocking the calling thread (never a callback of the event thread).
std::optional<Result> runAndWait(const std::string& executable, const std::vector<std::string>& arguments,
                                 const std::optional<std::map<std::string, std::string>>& environment,
                                 const std::optional<std::string>& directory, double timeout,
                                 double killAfter = 2.0);

}  // namespace vesk::BoundedRun
