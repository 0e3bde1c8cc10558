/*
 * Runs one command as a child process and turns its exit, output and errors into an outcome. The
 * calling thread pumps the pipes while the event thread reports the child's end through a shared
 * notice, whose eventfd ends the pumping. There are two waits, each with its own deadline: for the
 * child to end, then for its pipes to be read out. A child that cannot be started gives nullopt; a
 * timeout or an overlong answer still gives an outcome.
 */
#include "VeskCore/remote/remote_process.h"

#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <memory>
#include <mutex>

#include "VeskCore/core/child_process.h"
#include "VeskCore/remote/command_streams.h"

namespace vesk {

namespace {

// Where the end of the child is told: the event thread writes the eventfd.
struct EndNotice {
  std::mutex mutex;
  ProcessExit exit;
  UniqueFd signal;
};

}  // namespace

RemoteResult timedOutResult() { return RemoteResult{124, {}, "Timed out.", false}; }

std::optional<RemoteProcessOutcome> runRemoteProcess(const RemoteProcessRequest& request,
                                                     const RemoteProcessLimits& limits) {
  UniqueFd file;
  if (request.outputFile) file = makeOutputFile(*request.outputFile);
  const bool toFile = request.outputFile && request.marked;

  ChildStreams streams;
  streams.errors = ChildStream::pipe();
  if (!request.outputFile || request.marked) {
    streams.output = ChildStream::pipe();
  } else {
    streams.output = file ? ChildStream::descriptor(file.get()) : ChildStream::null();
  }
  streams.input = request.input ? ChildStream::pipe() : ChildStream::null();

  UniqueFd endSignal(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!endSignal) return std::nullopt;
  auto notice = std::make_shared<EndNotice>();
  // The notice owns a duplicate, so an end told after this function has returned still writes to
  // an open eventfd, not to a closed or reused descriptor number.
  notice->signal = UniqueFd(::dup(endSignal.get()));
  if (!notice->signal) return std::nullopt;

  ProcessCommand command;
  command.executable = request.executable;
  command.arguments = request.arguments;
  command.environment = request.environment;
  auto child = ChildProcess::spawn(command, streams);
  if (!child) return std::nullopt;
  // Unmarked, the child writes straight into the file it was given a copy of.
  if (!toFile) file.reset();

  child->whenEnded([notice](ProcessExit exit) {
    std::lock_guard guard(notice->mutex);
    // Stored before the eventfd is written, so whoever wakes on it finds the exit filled in.
    notice->exit = exit;
    std::uint64_t one = 1;
    (void)!::write(notice->signal.get(), &one, sizeof one);
  });

  CommandStreams pipes(child->takeInput(), request.input, child->takeOutput(), child->takeErrors(), std::move(file),
                       toFile, std::nullopt, request.answerLimit);

  // The process gets the time limit to end; its outputs are drained meanwhile.
  const auto deadline = commandDeadline(CommandClock::now(), request.timeout);
  bool ended = false;
  while (!ended && !pipes.overflowed() && CommandClock::now() < deadline) ended = pipes.pump(endSignal.get(), deadline);

  // Time ran out or the answer passed its limit. Pumping goes on after SIGTERM, so a child blocked
  // on a full pipe can still finish before SIGKILL.
  if (!ended) {
    child->signal(SIGTERM);
    const auto killAt = commandDeadline(CommandClock::now(), limits.killAfter);
    bool gone = false;
    while (!gone && CommandClock::now() < killAt) gone = pipes.pump(endSignal.get(), killAt);
    if (!gone) child->signal(SIGKILL);
    // Asked only after that pumping: an answer that overflows while the child is being stopped
    // counts as too long, not as timed out.
    if (pipes.overflowed()) {
      RemoteProcessOutcome outcome{answerTooLongResult(), false, pipes.errorsSoFar()};
      outcome.answerTooLong = true;
      return outcome;
    }
    return RemoteProcessOutcome{timedOutResult(), true, pipes.errorsSoFar()};
  }

  // Ended: what it wrote is in the pipes; only descendants holding them can make this wait.
  pipes.closeInput();
  const auto readersDeadline = commandDeadline(CommandClock::now(), toFile ? limits.fileReaderWait : limits.readerWait);
  while (!pipes.readersDone() && CommandClock::now() < readersDeadline) pipes.pump(-1, readersDeadline);
  // Only output bound for a file fails here, since the file may be cut short; otherwise the result
  // is built from what was read.
  if (toFile && !pipes.outputDone()) return RemoteProcessOutcome{timedOutResult(), false, pipes.errorsSoFar()};

  ProcessExit exit;
  {
    std::lock_guard guard(notice->mutex);
    exit = notice->exit;
  }
  RemoteProcessOutcome outcome;
  if (pipes.overflowed()) {
    outcome.result = answerTooLongResult();
    outcome.answerTooLong = true;
    outcome.errorsSeen = pipes.errorsSoFar();
    return outcome;
  }
  outcome.result = pipes.result(exit.code, request.marked);
  outcome.errorsSeen = outcome.result.errors;
  return outcome;
}

}  // namespace vesk
