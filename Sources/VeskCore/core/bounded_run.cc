/*
 * Runs a child whose output and errors go straight into two temporary files, so no thread has to
 * drain pipes meanwhile. The end callback and the time limit share one state object that owns
 * those files; both run on the event thread, so it needs no lock. The blocking form wraps the
 * asynchronous one.
 */
#include "VeskCore/core/bounded_run.h"

#include <memory>

#include "VeskCore/core/child_process.h"
#include "VeskCore/core/close_on_exec.h"
#include "VeskCore/core/private_temp_file.h"
#include "VeskCore/core/process_run.h"

namespace vesk::BoundedRun {

void run(const std::string& executable, const std::vector<std::string>& arguments,
         const std::optional<std::map<std::string, std::string>>& environment,
         const std::optional<std::string>& directory, double timeout, Completion done, double killAfter) {
  auto out = PrivateTempFile::create("vesk-run-", ".out");
  // When the first file fails, its error stands in for the second, so one test covers both.
  auto err = out ? PrivateTempFile::create("vesk-run-", ".err") : tl::unexpected(out.error());
  if (!out || !err) {
    done(std::nullopt);
    return;
  }
  CloseOnExec::mark({out->fd(), err->fd()});

  ProcessCommand command{executable, arguments, environment, directory, false};
  ChildStreams streams{ChildStream::null(), ChildStream::descriptor(out->fd()), ChildStream::descriptor(err->fd())};
  auto child = ChildProcess::spawn(command, streams);
  if (!child) {
    done(std::nullopt);  // the files go with `out` and `err`
    return;
  }

  struct State {
    PrivateTempFile out, err;
    bool timedOut = false;  // event thread only
    Completion done;
  };
  auto state = std::make_shared<State>(State{std::move(*out), std::move(*err), false, std::move(done)});
  child->whenEnded([state](ProcessExit exit) {
    Result result;
    // A child that handles SIGTERM and exits 0 gets status 0 here; timedOut is then what keeps
    // succeeded() false.
    result.status = exit.ended ? exit.code : -1;
    result.output = state->out.contents();
    result.errors = state->err.contents();
    result.timedOut = state->timedOut;
    auto finish = std::move(state->done);
    state->out.remove();
    state->err.remove();
    finish(std::move(result));
  });
  child->limit(timeout, [state] { state->timedOut = true; }, killAfter);
}

std::optional<Result> runAndWait(const std::string& executable, const std::vector<std::string>& arguments,
                                 const std::optional<std::map<std::string, std::string>>& environment,
                                 const std::optional<std::string>& directory, double timeout, double killAfter) {
  // The completion comes on the event thread, so waiting there would block the thread that has to
  // deliver it.
  if (onProcessEventThread()) return std::nullopt;
  return waitForCompletion<std::optional<Result>>([&](std::function<void(std::optional<Result>)> finish) {
    run(executable, arguments, environment, directory, timeout, std::move(finish), killAfter);
  });
}

}  // namespace vesk::BoundedRun
