// Starting outside programs: the one way the whole system starts a child.
// Children start in a process group of their own (unless asked to stay in
// the caller's), with close-on-exec pipes,
// standard input from /dev/null unless fed, SIGPIPE at its default and no
// descriptor above 2 inherited but a held lock's. Every child is watched and reaped on the
// process event thread, so none is left a zombie and no caller thread has to
// wait; a caller that waits anyway may reap it on its own thread instead.
// ChildProcess may be used from any thread; one object is not shared between
// threads without a lock of the caller's.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "VeskCore/core/system_error.h"
#include "VeskCore/core/unique_fd.h"

namespace vesk {

// What to start: never a shell string.
struct ProcessCommand {
  std::string executable;                 // a file path; never searched for in PATH
  std::vector<std::string> arguments;     // without the program name
  // The child's whole environment; absent: the caller's environment.
  std::optional<std::map<std::string, std::string>> environment;
  std::optional<std::string> directory;   // absent: the caller's working folder
  // Start a new session (no controlling terminal) rather than only a new
  // process group; for shells that would otherwise grab a terminal.
  bool newSession = false;
  std::optional<std::string> argv0 = std::nullopt;  // the program's own name; absent: the executable's path
  // Stay in the caller's process group instead (when not a new session), so
  // the terminal's input and keys reach the child as they reach the caller.
  bool callersGroup = false;
  // A descriptor of the caller's the child gets as its descriptor 3 (the one
  // it inherits above 2): a lock taken on it (flock) is then held for as long
  // as the child, or anything it starts that keeps it, lives. -1: none.
  int heldLock = -1;
};

// Where one standard stream of a child goes.
struct ChildStream {
  enum class Kind { null, inherit, descriptor, pipe, sameAsOutput };
  Kind kind = Kind::null;
  int fd = -1;  // descriptor: the caller's descriptor, which stays the caller's

  static ChildStream null() { return {Kind::null, -1}; }
  static ChildStream inherit() { return {Kind::inherit, -1}; }
  static ChildStream descriptor(int fd) { return {Kind::descriptor, fd}; }
  static ChildStream pipe() { return {Kind::pipe, -1}; }
  // Standard error only: the same file or pipe as standard output.
  static ChildStream sameAsOutput() { return {Kind::sameAsOutput, -1}; }
};

struct ChildStreams {
  ChildStream input = ChildStream::null();
  ChildStream output = ChildStream::null();
  ChildStream errors = ChildStream::null();
};

// How a child ended.
struct ProcessExit {
  bool ended = false;     // false: still running when it was given up on
  bool signaled = false;  // ended by a signal
  int code = -1;          // the exit code, the signal's number, or -1 when not ended

  static ProcessExit exited(int code) { return {true, false, code}; }
  static ProcessExit killedBy(int signal) { return {true, true, signal}; }
  static ProcessExit notEnded() { return {}; }
  bool succeeded() const { return ended && !signaled && code == 0; }
  bool operator==(const ProcessExit&) const = default;
};

class ChildProcess {
 public:
  // Starts the program. Fails with the failed call ("posix_spawn" naming the
  // executable for a missing or non-executable program or a missing folder,
  // "pipe", ...); nothing is left running then.
  static tl::expected<ChildProcess, SystemError> spawn(const ProcessCommand& command,
                                                       const ChildStreams& streams = {});

  // Starts the program as spawn does, for a caller that waits for the end on
  // its own thread: it polls endDescriptor() and then calls reapIfEnded(). The
  // event thread takes no part until it is needed (whenEnded, limit, wait,
  // hasEnded, or dropping the object before the child has been reaped).
  static tl::expected<ChildProcess, SystemError> spawnToWaitHere(const ProcessCommand& command,
                                                                 const ChildStreams& streams = {});

  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Dropping the object neither stops nor waits for the child: it is still
  // reaped on the event thread when it ends.
  ~ChildProcess();

  pid_t pid() const;

  // A descriptor that turns readable (POLLIN) once the child has ended; -1
  // without a child. It stays the object's.
  int endDescriptor() const;

  // Reaps the child on the calling thread when it has ended: how it ended;
  // nothing while it runs. A child reaped already answers its end again.
  std::optional<ProcessExit> reapIfEnded();

  // The caller's ends of the pipes asked for (write end for input, read ends
  // for output and errors), close-on-exec; empty when that stream is no pipe
  // or was taken already.
  UniqueFd takeInput();
  UniqueFd takeOutput();
  UniqueFd takeErrors();

  // Calls `done` once on the event thread: when the child has ended and been
  // reaped, or, after a time limit was enforced, when it has outlived SIGKILL
  // by `killAfter` (then with ProcessExit::notEnded()). Only one callback is
  // kept; a later call replaces an earlier one that has not run.
  void whenEnded(std::function<void(ProcessExit)> done);

  // Enforces a time limit: `seconds` from now (zero or less: at once), if the
  // child still runs, `onLimit` is called on the event thread, `firstSignal`
  // (SIGTERM unless told) goes to its process group (the child alone when that
  // fails) and, `killAfter` seconds later, SIGKILL the same way if it still runs.
  void limit(double seconds, std::function<void()> onLimit = {}, double killAfter = 2.0, int firstSignal = SIGTERM);

  // Sends a signal to the child's process group, or to the child alone when
  // that fails; nothing once the child has been reaped. True when sent.
  bool signal(int signalNumber) const;

  // Blocks the calling thread until the child has ended and been reaped.
  // Never call it from a callback of the event thread.
  ProcessExit wait() const;

  // Whether the child has ended and been reaped.
  bool hasEnded() const;

  struct Watch;

 private:
  ChildProcess() = default;
  static tl::expected<ChildProcess, SystemError> start(const ProcessCommand& command, const ChildStreams& streams,
                                                       bool watchNow);
  // Hands a child not yet reaped to the event thread, so that it is reaped.
  void letGo();

  std::shared_ptr<Watch> watch_;
  UniqueFd input_, output_, errors_;
};

// True on the event thread that runs the process layer's callbacks (where a
// blocking wait would never return).
bool onProcessEventThread();

}  // namespace vesk
