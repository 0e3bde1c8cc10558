// The app's end of the relay: the remote program's `relay` job run over the
// master, its records read on a thread of each run, requests handed to the
// app and answered, spooled status requests replayed, heartbeats, and
// restarts with a growing wait. Starting, stopping and restarting run on the
// connection queue.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "VeskCore/core/shell_quote.h"
#include "VeskCore/remote/command_streams.h"
#include "VeskCore/remote/detached_thread.h"
#include "VeskCore/remote/mirror_state.h"
#include "VeskCore/remote/remote_connection.h"
#include "VeskCore/remote/remote_shell.h"

namespace vesk {

namespace {

using Clock = std::chrono::steady_clock;

// Requests of one relay run answered at once; more get an empty answer at
// once, which the server-side command takes as no answer (status requests
// are spooled again there).
constexpr int kMaxAnswering = 64;
// The relay refuses longer answers; they are not sent through the connection.
constexpr std::size_t kMaxAnswer = 64u * 1024 * 1024;
// Items remembered for the spool choice; a server cannot make it grow further.
constexpr std::size_t kMaxLiveItems = 4096;

std::string Q(const std::string& word) { return ShellQuote::quote(word); }

// The handler's answer; nothing when it threw or answered nothing.
std::optional<std::string> handled(const RelayRequestHandler& handler, const std::string& request) {
  try {
    return handler(request);
  } catch (...) {
    return std::nullopt;
  }
}

std::string answerRecord(std::int64_t id, std::string_view answer) {
  std::string record = "A " + std::to_string(id) + " " + std::to_string(answer.size()) + "\n";
  record.append(answer);
  return record;
}

}  // namespace

// One run of the relay: its ssh process and the pipe to its standard input.
struct RemoteConnection::RelayRun {
  std::uint64_t number = 0;
  Clock::time_point started = Clock::now();
  std::optional<ChildProcess> process;  // connection queue only
  std::mutex writes;                    // one whole record at a time
  UniqueFd input;                       // under writes
  std::atomic<int> answering{0};
  std::atomic<bool> spoolTaken{false};

  // Writes one record whole; false when the input is closed or the write failed.
  bool write(std::string_view record) {
    std::lock_guard guard(writes);
    return writeLocked(record);
  }

  bool writeLocked(std::string_view record) {
    if (!input) return false;
    PipeSignalBlock signals;
    if (writeAll(input.get(), record)) return true;
    signals.raised();
    return false;
  }

  void close() {
    std::lock_guard guard(writes);
    input.reset();
  }
};

std::optional<std::string> RemoteConnection::relaySocket() const {
  std::lock_guard guard(lock_);
  if (!runDirectory_) return std::nullopt;
  return *runDirectory_ + "/" + socketTag(options_.machineTag, *runDirectory_) + "-control.sock";
}

std::optional<std::int64_t> RemoteConnection::waitForRelay(double timeout) const {
  const auto deadline = commandDeadline(Clock::now(), timeout);
  while (true) {
    {
      std::lock_guard guard(lock_);
      if (relayPID_) return relayPID_;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::duration<double>(options_.timings.relayPoll));
  }
}

bool RemoteConnection::relayLimited() const {
  std::lock_guard guard(lock_);
  return relayLimited_;
}

void RemoteConnection::beat(int fd) {
  if (fd < 0) return;
  pollfd ready{fd, POLLOUT, 0};
  if (::poll(&ready, 1, 0) != 1 || !(ready.revents & POLLOUT)) return;
  PipeSignalBlock signals;
  if (::write(fd, "\n", 1) < 0 && errno == EPIPE) signals.raised();
}

void RemoteConnection::startHeartbeat() {
  if (heartbeatTimer_) return;
  heartbeatTimer_ = std::make_shared<asio::steady_timer>(queue_->context());
  heartbeat();
}

void RemoteConnection::stopHeartbeat() {
  if (heartbeatTimer_) heartbeatTimer_->cancel();
  heartbeatTimer_.reset();
}

// Arms the next beat; each firing beats the relay while the connection is ready.
void RemoteConnection::heartbeat() {
  auto timer = heartbeatTimer_;
  timer->expires_after(std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(options_.timings.heartbeatInterval)));
  timer->async_wait([weak = weak_from_this(), timer](const asio::error_code& error) {
    auto self = weak.lock();
    if (error || !self || self->heartbeatTimer_ != timer) return;
    if (self->state().isReady() && self->relay_) {
      // A beat is skipped rather than mixed into an answer being written.
      std::unique_lock writing(self->relay_->writes, std::try_to_lock);
      if (writing.owns_lock() && self->relay_->input) beat(self->relay_->input.get());
    }
    if (self->state().isReady() && self->watcher_ && self->watcher_->input) beat(self->watcher_->input.get());
    self->heartbeat();
  });
}

void RemoteConnection::startRelay() {
  stopRelay();
  std::optional<std::string> bin, run;
  bool limited = false;
  {
    std::lock_guard guard(lock_);
    bin = binDirectory_;
    run = runDirectory_;
    limited = relayLimited_;
  }
  // Without the remote program, or after too many quick ends, an idle relay
  // that reports a process id and waits: no request arrives, and status
  // requests on the server wait in its spool.
  std::string script = "echo P $$ 0; exec tail -f /dev/null";
  if (bin && run && !limited) {
    const std::string name = socketTag(options_.machineTag, *run) + "-control.sock";
    script = "ln -sf " + Q(name) + " " + Q(*run + "/control.sock") + "\nexec " + Q(*bin + "/vesk-remote") +
             " relay " + Q(*run + "/" + name) + " --heartbeat";
  }
  ProcessCommand command;
  command.executable = sshExecutable;
  command.arguments = clientArguments(false);
  command.arguments.push_back(options_.destination);
  command.arguments.push_back(RemoteShell::wrap(script, true));
  ChildStreams streams;
  streams.input = ChildStream::pipe();
  streams.output = ChildStream::pipe();
  streams.errors = ChildStream::null();
  auto child = ChildProcess::spawn(command, streams);
  if (!child) return;  // no relay until the next start

  auto relay = std::make_shared<RelayRun>();
  relay->number = ++relayRuns_;
  relay->input = child->takeInput();
  UniqueFd output = child->takeOutput();
  {
    std::lock_guard guard(lock_);
    currentRelay_ = relay->number;
  }
  std::weak_ptr<RemoteConnection> weak = weak_from_this();
  child->whenEnded([weak, relay](ProcessExit) {
    if (auto self = weak.lock()) {
      self->queue_->post([weak, relay] {
        if (auto again = weak.lock()) again->relayEnded(relay);
      });
    }
  });
  relay->process = std::move(*child);
  relay_ = relay;

  // Each run reads its own output: its own noise filter and frame buffer.
  const int fd = output.release();
  const bool reading = startDetached([weak, relay, fd] {
    UniqueFd out(fd);
    RelayFrames frames;
    RemoteOutputStream stream([weak] {
      if (auto self = weak.lock()) self->noticedNoise();
    });
    std::vector<char> buffer(65536);
    while (true) {
      ssize_t n = ::read(out.get(), buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      const std::string passed = stream.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
      if (passed.empty()) continue;
      for (const auto& frame : frames.read(passed)) {
        auto self = weak.lock();
        if (!self) return;
        self->relayFrame(frame, relay);
      }
    }
  });
  if (!reading) {
    ::close(fd);
    stopRelay();
  }
}

void RemoteConnection::stopRelay() {
  if (relayRestart_) relayRestart_->cancel();
  relayRestart_.reset();
  if (auto relay = std::move(relay_)) {
    relay_.reset();
    // Ended first, so that a write blocked on the pipe fails instead of holding the lock.
    if (relay->process && !relay->process->hasEnded()) relay->process->signal(SIGTERM);
    relay->close();
  }
  std::lock_guard guard(lock_);
  relayPID_.reset();
  currentRelay_ = 0;
}

void RemoteConnection::relayEnded(const std::shared_ptr<RelayRun>& relay) {
  // A relay stopped on purpose, or replaced, is not started again.
  if (relay_ != relay) return;
  relay_.reset();
  relay->close();
  {
    std::lock_guard guard(lock_);
    if (currentRelay_ == relay->number) relayPID_.reset();
  }
  if (!state().isReady()) return;
  const double ran = std::chrono::duration<double>(Clock::now() - relay->started).count();
  const double wait = relayBackoff_.ended(ran);
  if (relayBackoff_.limited()) {
    std::lock_guard guard(lock_);
    relayLimited_ = true;
  }
  relayRestart_ = later(*queue_, WaitPurpose::relayRestart, wait, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self || self->relay_ || !self->state().isReady()) return;
    self->startRelay();
  });
}

void RemoteConnection::relayFrame(const RelayFrames::Frame& frame, const std::shared_ptr<RelayRun>& relay) {
  if (frame.kind == 'P') {
    std::lock_guard guard(lock_);
    if (currentRelay_ == relay->number) relayPID_ = frame.id;
    return;
  }
  if (frame.kind != 'R' && frame.kind != 'S') return;
  RelayRequestHandler handler;
  {
    std::lock_guard guard(callbacksLock_);
    handler = onRelayRequest_;
  }
  // Without a handler nothing is answered, and the spool is kept for a relay that has one.
  if (!handler) return;
  std::weak_ptr<RemoteConnection> weak = weak_from_this();

  if (frame.kind == 'R') {
    const std::int64_t id = frame.id;
    if (relay->answering.fetch_add(1) >= kMaxAnswering ||
        !startDetached([weak, handler, body = frame.body, id, relay] {
          if (auto self = weak.lock()) {
            self->answerRequest(handler, body, id, relay);
          } else {
            relay->write(answerRecord(id, ""));
          }
          relay->answering.fetch_sub(1);
        })) {
      relay->answering.fetch_sub(1);
      relay->write(answerRecord(id, ""));
    }
    return;
  }

  // The relay sends its spool once, at its start.
  if (relay->spoolTaken.exchange(true)) return;
  std::map<std::string, std::int64_t> lastLive;
  {
    std::lock_guard guard(lock_);
    lastLive = lastLiveStatus_;
  }
  auto chosen = RemoteSpool::choose(frame.body, frame.id, lastLive);
  startDetached([weak, handler, chosen = std::move(chosen), relay, replay = replayLock_]() mutable {
    std::lock_guard one(*replay);
    for (const auto& spooled : chosen) {
      const std::string item = RemoteSpool::statusItem(spooled.request).value_or("");
      {
        auto self = weak.lock();
        if (!self) return;
        // Delivered meanwhile, live or by an earlier replay.
        std::lock_guard guard(self->lock_);
        auto live = self->lastLiveStatus_.find(item);
        if (live != self->lastLiveStatus_.end() && live->second >= spooled.time) continue;
      }
      // A failed hand-over keeps the whole spool on the server for the next relay.
      if (!handled(handler, spooled.request)) return;
      if (auto self = weak.lock()) self->noteLive(item, spooled.time);
    }
    // Only now may the relay drop what it handed over.
    relay->write("K 0 0\n");
  });
}

void RemoteConnection::answerRequest(const RelayRequestHandler& handler, const std::string& body, std::int64_t id,
                                     const std::shared_ptr<RelayRun>& relay) {
  // The newest live status of an item keeps older spooled ones from being replayed.
  const auto status = RemoteSpool::status(body);
  std::optional<std::int64_t> before;
  bool noted = false;
  if (status && status->at) {
    std::lock_guard guard(lock_);
    auto live = lastLiveStatus_.find(status->item);
    if (live != lastLiveStatus_.end()) before = live->second;
    noted = !before || *before < *status->at;
  }
  if (noted) noteLive(status->item, *status->at);

  auto answer = handled(handler, body);
  if (!answer && noted) {
    // Not delivered after all: the copy the server spools again must not be skipped.
    std::lock_guard guard(lock_);
    auto live = lastLiveStatus_.find(status->item);
    if (live != lastLiveStatus_.end() && live->second == *status->at) {
      if (before) {
        live->second = *before;
      } else {
        lastLiveStatus_.erase(live);
      }
    }
  }
  // None, or one too long, goes back empty.
  std::string text;
  if (answer && answer->size() <= kMaxAnswer) text = std::move(*answer);
  relay->write(answerRecord(id, text));
}

void RemoteConnection::noteLive(const std::string& item, std::int64_t time) {
  std::lock_guard guard(lock_);
  auto live = lastLiveStatus_.find(item);
  if (live != lastLiveStatus_.end()) {
    live->second = std::max(live->second, time);
    return;
  }
  if (lastLiveStatus_.size() >= kMaxLiveItems) {
    // The item heard of longest ago makes room.
    auto oldest = lastLiveStatus_.begin();
    for (auto it = lastLiveStatus_.begin(); it != lastLiveStatus_.end(); ++it) {
      if (it->second < oldest->second) oldest = it;
    }
    lastLiveStatus_.erase(oldest);
  }
  lastLiveStatus_.emplace(item, time);
}

}  // namespace vesk
