// Running an outside program to its end and collecting what it wrote: the
// common road of git, language-server probes, plugin tools and builds.
// Results arrive through a callback on the process event thread; `wait` is the
// blocking form for callers that have a thread to spare. Any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "VeskCore/core/child_process.h"
#include "VeskCore/core/system_error.h"

namespace vesk {

struct ProcessRunOptions {
  std::optional<std::string> input;  // written to standard input, then closed; absent: /dev/null
  std::optional<double> timeout;     // seconds; absent: no limit
  double killAfter = 2.0;            // seconds from SIGTERM at the limit to SIGKILL
  bool killAtOnce = false;           // SIGKILL at a limit instead of SIGTERM first
  bool combineErrors = false;        // standard error into the same pipe as standard output
  bool discardErrors = false;        // standard error to /dev/null (unless combined)
  // Stop the child (as at the time limit) once this many NUL bytes of standard
  // output were read; the result says `limited`.
  std::optional<std::int64_t> recordLimit;
  // Stop the child once standard output holds more than this many bytes.
  std::optional<std::int64_t> outputLimit;
  // Keep at most this many bytes of standard error; the rest is read and dropped.
  std::optional<std::int64_t> errorsLimit;
  // Each piece of standard output as it arrives, on the event thread; keep it short.
  std::function<void(std::string_view)> onOutput;
  // Where standard output goes instead of the result (which then holds
  // none), piece by piece as it is read: on the waiting thread in `wait`,
  // else on the event thread. The limits count it as if kept.
  std::function<void(std::string_view)> outputTo;
  // After the child has ended, how long descendants that still hold its pipes
  // open may keep the run waiting.
  double drainAfterExit = 1.0;
};

struct ProcessRunResult {
  ProcessExit exit;
  std::string output;  // standard output (with standard error when combined)
  std::string errors;  // standard error; empty when combined
  bool timedOut = false;  // the limit was reached while the child ran
  bool limited = false;   // the record limit was reached and the child stopped; never with timedOut

  bool succeeded() const { return exit.succeeded() && !timedOut; }
};

namespace ProcessRun {

using Completion = std::function<void(tl::expected<ProcessRunResult, SystemError>)>;

// Starts the program and calls `done` once, on the event thread, with its
// result, or with the error that kept it from starting (then possibly before
// this returns, on the calling thread).
void start(const ProcessCommand& command, const ProcessRunOptions& options, Completion done);

// The same, blocking the calling thread until the result is there. Unless it
// feeds input or streams output (both on the event thread), the child is
// watched and reaped on the calling thread itself. From a callback of the
// event thread it fails at once with EDEADLK.
tl::expected<ProcessRunResult, SystemError> wait(const ProcessCommand& command,
                                                 const ProcessRunOptions& options = ProcessRunOptions());

}  // namespace ProcessRun

// Blocks until an asynchronous operation of the process layer hands its
// answer to the completion it is given. `start` receives that completion.
// Never from the event thread (it would wait for itself).
template <typename T>
T waitForCompletion(const std::function<void(std::function<void(T)>)>& start) {
  struct Slot {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<T> value;
  };
  auto slot = std::make_shared<Slot>();
  start([slot](T value) {
    {
      std::lock_guard lock(slot->mutex);
      slot->value.emplace(std::move(value));
    }
    slot->ready.notify_all();
  });
  std::unique_lock lock(slot->mutex);
  slot->ready.wait(lock, [&] { return slot->value.has_value(); });
  return std::move(*slot->value);
}

}  // namespace vesk
