#include "VeskCore/core/process_run.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>

#include <asio/buffer.hpp>
#include <asio/post.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include "VeskCore/core/platform/process_events.h"

namespace vesk {
namespace {

// Appends a piece a child wrote to what is kept of its stream (standard
// output to the caller's own sink when it gives one), standard error only up
// to its limit; counts the output's bytes.
void keepPiece(std::string& sink, std::string_view piece, bool isOutput, const ProcessRunOptions& options,
               std::int64_t& outputBytes) {
  if (isOutput) {
    outputBytes += static_cast<std::int64_t>(piece.size());
    if (options.outputTo) return options.outputTo(piece);
  }
  if (!isOutput && options.errorsLimit) {
    const auto room = std::max<std::int64_t>(*options.errorsLimit - static_cast<std::int64_t>(sink.size()), 0);
    piece = piece.substr(0, static_cast<std::size_t>(std::min<std::int64_t>(room, static_cast<std::int64_t>(piece.size()))));
  }
  sink.append(piece);
}

// One run's state; touched only on the event thread once started.
struct Run : std::enable_shared_from_this<Run> {
  struct Reader {
    std::optional<asio::posix::stream_descriptor> pipe;
    std::array<char, 65536> buffer;
    std::string* sink = nullptr;
    bool done = true;
  };

  Run(ChildProcess c, ProcessRunOptions o, ProcessRun::Completion d)
      : child(std::move(c)), options(std::move(o)), completion(std::move(d)), drain(platform::processEvents()) {}

  ChildProcess child;
  ProcessRunOptions options;
  ProcessRun::Completion completion;
  ProcessRunResult result;
  Reader out, err;
  std::optional<asio::posix::stream_descriptor> in;
  std::int64_t records = 0;
  std::int64_t outputBytes = 0;  // of standard output, kept or handed on
  bool ended = false;
  bool completed = false;
  asio::steady_timer drain;

  void begin(UniqueFd input, UniqueFd output, UniqueFd errors) {
    auto& context = platform::processEvents();
    if (output) {
      out.pipe.emplace(context, output.release());
      out.sink = &result.output;
      out.done = false;
      read(out, true);
    }
    if (errors) {
      err.pipe.emplace(context, errors.release());
      err.sink = &result.errors;
      err.done = false;
      read(err, false);
    }
    if (input) {
      in.emplace(context, input.release());
      asio::async_write(*in, asio::buffer(*options.input),
                        [self = shared_from_this()](const asio::error_code& error, std::size_t) {
                          if (error == asio::error::broken_pipe) platform::clearPendingSigpipe();
                          self->in.reset();  // closing tells the child there is no more
                        });
    }
    child.whenEnded([self = shared_from_this()](ProcessExit exit) { self->childEnded(exit); });
    if (options.timeout) {
      child.limit(
          *options.timeout, [self = shared_from_this()] { self->result.timedOut = !self->result.limited; },
          options.killAfter, options.killAtOnce ? SIGKILL : SIGTERM);
    }
  }

  void read(Reader& reader, bool isOutput) {
    reader.pipe->async_read_some(asio::buffer(reader.buffer),
                                 [self = shared_from_this(), &reader, isOutput](const asio::error_code& error,
                                                                               std::size_t count) {
                                   bool stop = false;
                                   if (count > 0) {
                                     std::string_view piece(reader.buffer.data(), count);
                                     self->keep(*reader.sink, piece, isOutput);
                                     if (isOutput && self->options.onOutput) self->options.onOutput(piece);
                                     if (isOutput) stop = self->pastLimits(piece);
                                   }
                                   if (error || stop) {
                                     reader.done = true;
                                     reader.pipe.reset();
                                     self->finishIfDone();
                                     return;
                                   }
                                   self->read(reader, isOutput);
                                 });
  }

  void keep(std::string& sink, std::string_view piece, bool isOutput) {
    keepPiece(sink, piece, isOutput, options, outputBytes);
  }

  // Counts what a piece of output adds towards the record and output limits;
  // true when the child was stopped for one and reading ends.
  bool pastLimits(std::string_view piece) {
    bool stop = false;
    if (options.recordLimit && !result.timedOut) {
      records += static_cast<std::int64_t>(std::count(piece.begin(), piece.end(), '\0'));
      if (records >= *options.recordLimit) {
        result.limited = true;
        stop = true;
      }
    }
    if (options.outputLimit && outputBytes > *options.outputLimit) stop = true;
    // Stopped as at the time limit, so a child that ignores SIGTERM still ends.
    if (stop) child.limit(0, {}, options.killAfter, options.killAtOnce ? SIGKILL : SIGTERM);
    return stop;
  }

  void childEnded(ProcessExit exit) {
    ended = true;
    result.exit = exit;
    if (out.done && err.done) return finishIfDone();
    // Whatever the child wrote is in the pipes already; only descendants that
    // kept them open can hold the run longer than this.
    drain.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(options.drainAfterExit > 0 ? options.drainAfterExit : 0)));
    drain.async_wait([self = shared_from_this()](const asio::error_code& error) {
      if (error) return;
      for (Reader* reader : {&self->out, &self->err}) {
        if (reader->pipe) reader->pipe->cancel();
      }
    });
  }

  void finishIfDone() {
    if (completed || !ended || !out.done || !err.done) return;
    completed = true;
    drain.cancel();
    in.reset();
    auto done = std::move(completion);
    done(std::move(result));
  }
};

ChildStreams streamsFor(const ProcessRunOptions& options) {
  ChildStreams streams;
  streams.input = options.input ? ChildStream::pipe() : ChildStream::null();
  streams.output = ChildStream::pipe();
  streams.errors = options.combineErrors   ? ChildStream::sameAsOutput()
                   : options.discardErrors ? ChildStream::null()
                                           : ChildStream::pipe();
  return streams;
}

using Clock = std::chrono::steady_clock;

Clock::duration after(double seconds) {
  if (!(seconds > 0)) return Clock::duration::zero();
  if (seconds > 1e9) seconds = 1e9;  // far enough; keeps the conversion in range
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// A run that the calling thread waits for by itself: the pipes and the
// child's end are polled here and the child is reaped here, so that no other
// thread takes part. The same steps as Run: the time limit, the record and
// output limits, the escalation to SIGKILL, giving up, and the drain.
tl::expected<ProcessRunResult, SystemError> runHere(const ProcessCommand& command, const ProcessRunOptions& options) {
  auto child = ChildProcess::spawnToWaitHere(command, streamsFor(options));
  if (!child) return tl::unexpected(child.error());
  ProcessRunResult result;
  struct Stream {
    UniqueFd fd;
    std::string* sink;
  } streams[2] = {{child->takeOutput(), &result.output}, {child->takeErrors(), &result.errors}};
  std::int64_t records = 0;
  std::int64_t outputBytes = 0;
  bool ended = false;
  std::optional<Clock::time_point> drainUntil;

  // The stop at a limit: the first signal, SIGKILL, then giving up on the child.
  enum class Step { none, first, kill, giveUp } step = Step::none;
  Clock::time_point stepAt{};
  bool stepIsTimeout = false;  // the first signal marks the result timed out
  const int firstSignal = options.killAtOnce ? SIGKILL : SIGTERM;
  auto stopFrom = [&](Clock::time_point when, bool timeout) {
    step = Step::first;
    stepAt = when;
    stepIsTimeout = timeout;
  };
  if (options.timeout) stopFrom(Clock::now() + after(*options.timeout), true);
  auto childEnded = [&](ProcessExit exit, Clock::time_point now) {
    ended = true;
    result.exit = exit;
    step = Step::none;
    drainUntil = now + after(options.drainAfterExit);
  };

  std::unique_ptr<char[]> buffer(new char[65536]);
  for (;;) {
    if (ended && !streams[0].fd && !streams[1].fd) break;
    Clock::time_point now = Clock::now();
    if (!ended && step != Step::none && now >= stepAt) {
      if (auto exit = child->reapIfEnded()) {
        childEnded(*exit, now);
        continue;
      }
      switch (step) {
        case Step::first:
          if (stepIsTimeout) result.timedOut = !result.limited;
          child->signal(firstSignal);
          step = Step::kill;
          stepAt = now + after(options.killAfter);
          break;
        case Step::kill:
          child->signal(SIGKILL);
          step = Step::giveUp;
          stepAt = now + after(options.killAfter);
          break;
        case Step::giveUp:
          childEnded(ProcessExit::notEnded(), now);
          break;
        case Step::none: break;
      }
      continue;
    }

    pollfd fds[3];
    nfds_t count = 0;
    int streamAt[2] = {-1, -1};
    for (int i = 0; i < 2; ++i) {
      if (streams[i].fd) {
        streamAt[i] = static_cast<int>(count);
        fds[count++] = {streams[i].fd.get(), POLLIN, 0};
      }
    }
    int endAt = -1;
    if (!ended) {
      endAt = static_cast<int>(count);
      fds[count++] = {child->endDescriptor(), POLLIN, 0};
    }
    std::optional<Clock::time_point> wakeAt = ended ? drainUntil : std::nullopt;
    if (!ended && step != Step::none) wakeAt = stepAt;
    int waitMs = -1;
    if (wakeAt) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*wakeAt - now).count();
      waitMs = static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
    }
    if (::poll(fds, count, waitMs) < 0) {
      if (errno == EINTR) continue;
      SystemError error = lastSystemError("poll");
      if (!ended) child->signal(SIGKILL);
      return tl::unexpected(error);
    }
    now = Clock::now();
    for (int i = 0; i < 2; ++i) {
      if (streamAt[i] < 0 || fds[streamAt[i]].revents == 0) continue;
      ssize_t n = ::read(streams[i].fd.get(), buffer.get(), 65536);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        streams[i].fd.reset();
        continue;
      }
      std::string_view piece(buffer.get(), static_cast<std::size_t>(n));
      keepPiece(*streams[i].sink, piece, i == 0, options, outputBytes);
      if (i != 0) continue;
      // The same limits as Run::pastLimits: output ends here, and the child is stopped.
      bool stop = false;
      if (options.recordLimit && !result.timedOut) {
        records += static_cast<std::int64_t>(std::count(piece.begin(), piece.end(), '\0'));
        if (records >= *options.recordLimit) {
          result.limited = true;
          stop = true;
        }
      }
      if (options.outputLimit && outputBytes > *options.outputLimit) stop = true;
      if (stop) {
        streams[0].fd.reset();
        if (!ended) stopFrom(now, false);
      }
    }
    if (endAt >= 0 && fds[endAt].revents != 0) {
      if (auto exit = child->reapIfEnded()) childEnded(*exit, now);
    }
    // What the child wrote was read above; only descendants that hold the
    // pipes open can keep them open past this.
    if (ended && now >= *drainUntil && endAt < 0) break;
  }
  return result;
}

}  // namespace

namespace ProcessRun {

void start(const ProcessCommand& command, const ProcessRunOptions& options, Completion done) {
  auto child = ChildProcess::spawn(command, streamsFor(options));
  if (!child) {
    done(tl::unexpected(child.error()));
    return;
  }
  UniqueFd input = child->takeInput(), output = child->takeOutput(), errors = child->takeErrors();
  auto run = std::make_shared<Run>(std::move(*child), options, std::move(done));
  asio::post(platform::processEvents(),
             [run, input = std::make_shared<UniqueFd>(std::move(input)),
              output = std::make_shared<UniqueFd>(std::move(output)),
              errors = std::make_shared<UniqueFd>(std::move(errors))] {
               run->begin(std::move(*input), std::move(*output), std::move(*errors));
             });
}

tl::expected<ProcessRunResult, SystemError> wait(const ProcessCommand& command, const ProcessRunOptions& options) {
  using Answer = tl::expected<ProcessRunResult, SystemError>;
  if (onProcessEventThread()) return tl::unexpected(SystemError{"wait", command.executable, EDEADLK});
  // Input is fed, and output streamed, on the event thread; everything else is waited for here.
  if (!options.input && !options.onOutput) return runHere(command, options);
  return waitForCompletion<Answer>(
      [&](std::function<void(Answer)> done) { start(command, options, std::move(done)); });
}

}  // namespace ProcessRun
}  // namespace vesk
