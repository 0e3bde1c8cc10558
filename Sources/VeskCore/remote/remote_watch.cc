// The watch of the mirrored roots: the remote program's `watch` job run over
// the master, its records read on a thread of each run and applied on the
// mirror queue, restarts with a growing wait, and polling in its place when
// the program is missing, the watch cannot start, or it keeps ending.
// Starting, stopping and restarting run on the connection queue.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "VeskCore/remote/detached_thread.h"
#include "VeskCore/remote/mirror_scripts.h"
#include "VeskCore/remote/mirror_state.h"

namespace vesk {

void RemoteConnection::startWatcher() {
  stopWatcher();
  if (!state().isReady()) return;
  std::vector<std::string> roots, excluded;
  std::optional<std::string> bin;
  {
    std::lock_guard guard(lock_);
    roots = roots_;
    excluded = excludes_;
    bin = binDirectory_;
  }
  if (roots.empty()) return;
  std::weak_ptr<RemoteConnection> weak = weak_from_this();
  auto limitedMode = [this, weak] {
    mirrorQueue_->post([weak] {
      if (auto self = weak.lock()) self->setLimited(true);
    });
  };
  // Without the remote program the mirror is kept by polling.
  if (!bin) {
    limitedMode();
    return;
  }

  ProcessCommand command;
  command.executable = sshExecutable;
  command.arguments = clientArguments(false);
  command.arguments.push_back(options_.destination);
  command.arguments.push_back(RemoteShell::wrap(MirrorScripts::watch(*bin, roots, excluded), true));
  ChildStreams streams;
  streams.input = ChildStream::pipe();
  streams.output = ChildStream::pipe();
  streams.errors = ChildStream::null();
  auto child = ChildProcess::spawn(command, streams);
  if (!child) {
    limitedMode();
    return;
  }
  auto run = std::make_shared<WatchRun>();
  run->input = child->takeInput();
  UniqueFd output = child->takeOutput();
  child->whenEnded([weak, run](ProcessExit) {
    if (auto self = weak.lock()) {
      self->queue_->post([weak, run] {
        if (auto again = weak.lock()) again->watcherEnded(run);
      });
    }
  });
  run->process = std::move(*child);
  watcher_ = run;

  // Each run reads its own output: its own noise filter and record reader.
  const int fd = output.release();
  const bool reading = startDetached([weak, fd] {
    UniqueFd out(fd);
    RemoteOutputStream stream([weak] {
      if (auto self = weak.lock()) self->noticedNoise();
    });
    RemoteRecordReader reader;
    std::vector<char> buffer(65536);
    while (true) {
      ssize_t n = ::read(out.get(), buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      const std::string passed = stream.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
      if (passed.empty()) continue;
      auto events = reader.read(passed);
      if (events.empty()) continue;
      auto self = weak.lock();
      if (!self) return;
      self->mirrorQueue_->post([weak, events = std::move(events)] {
        if (auto back = weak.lock()) back->handleWatchEvents(events);
      });
    }
  });
  if (!reading) {
    ::close(fd);
    stopWatcher();
    limitedMode();
  }
}

void RemoteConnection::stopWatcher() {
  if (watchRestart_) watchRestart_->cancel();
  watchRestart_.reset();
  if (auto run = std::move(watcher_)) {
    watcher_.reset();
    if (run->process && !run->process->hasEnded()) run->process->signal(SIGTERM);
    run->input.reset();
  }
}

bool RemoteConnection::watching() const {
  bool running = false;
  auto look = [&] { running = watcher_ && watcher_->process && !watcher_->process->hasEnded(); };
  if (queue_->onQueue()) {
    look();
  } else {
    queue_->sync(look);
  }
  return running;
}

void RemoteConnection::watcherEnded(const std::shared_ptr<WatchRun>& run) {
  // A watch stopped on purpose, or replaced, is not started again.
  if (watcher_ != run || !state().isReady()) return;
  watcher_.reset();
  run->input.reset();
  // What changed while nobody watched is found by a listing.
  rescan();
  const double ran = std::chrono::duration<double>(std::chrono::steady_clock::now() - run->started).count();
  const double wait = watchBackoff_.ended(ran);
  std::weak_ptr<RemoteConnection> weak = weak_from_this();
  if (watchBackoff_.limited()) {
    // A watch that keeps ending gives way to polling until the next connection.
    mirrorQueue_->post([weak] {
      if (auto self = weak.lock()) self->setLimited(true);
    });
    return;
  }
  watchRestart_ = later(*queue_, WaitPurpose::watchRestart, wait, [weak] {
    auto self = weak.lock();
    if (!self || self->watcher_ || !self->state().isReady()) return;
    self->startWatcher();
  });
}

}  // namespace vesk
