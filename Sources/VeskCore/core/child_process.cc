/*
 * Starts children with posix_spawn and follows each through a pidfd, which turns readable when the
 * child ends. A shared Watch holds the child's state; handlers on the event thread keep it alive,
 * so a child is still reaped after its ChildProcess is gone. Reaping happens under the Watch's
 * mutex and is recorded once, whichever thread comes first. Callbacks and limit timers run on the
 * event thread, outside that mutex, so they may call back into the object.
 */
#include "VeskCore/core/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include <asio/post.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>

#include "VeskCore/core/close_on_exec.h"
#include "VeskCore/core/platform/process_events.h"

extern char** environ;

namespace vesk {

// Shared by a ChildProcess and the event thread's handlers; the mutex guards
// every member below it that both sides touch. The child is reaped under the
// mutex, by the event thread or by the owner's thread, whichever comes first.
struct ChildProcess::Watch : std::enable_shared_from_this<ChildProcess::Watch> {
  Watch(pid_t p, int pidfd) : pid(p), pidfdNumber(pidfd) {}
  ~Watch() {
    if (!descriptor) ::close(pidfdNumber);  // else the descriptor closes it
  }

  const pid_t pid;
  const int pidfdNumber;
  // From the moment it is set, this owns the pidfd and closes it, so the destructor must not.
  std::optional<asio::posix::stream_descriptor> descriptor;  // the pidfd once watched; event thread only
  std::unique_ptr<asio::steady_timer> termTimer, killTimer, giveUpTimer;  // event thread only
  std::atomic<bool> watched{false};  // the event thread watches the pidfd

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  // Set together with exit under the mutex. From then on the kernel may reuse pid, so no signal
  // may go to it.
  bool reaped = false;
  ProcessExit exit;
  bool gaveUp = false;    // a limit was enforced and the child outlived SIGKILL
  bool reported = false;  // the end callback has been handed its answer
  std::function<void(ProcessExit)> onEnd;

  // Has the event thread watch the pidfd, once.
  void ensureWatched() {
    // The exchange lets just the first caller post; a second wait on the same pidfd would need a
    // second owner for it.
    if (watched.exchange(true)) return;
    asio::post(platform::processEvents(), [self = shared_from_this()] { self->watch(); });
  }

  void watch() {
    // Also called again by readable() after an early wake, since one async_wait gives one
    // callback; the descriptor is kept from the first time.
    if (!descriptor) descriptor.emplace(platform::processEvents(), pidfdNumber);
    descriptor->async_wait(asio::posix::stream_descriptor::wait_read,
                           [self = shared_from_this()](const asio::error_code& error) { self->readable(error); });
  }

  enum class Reap { running, ended, failed };

  // Reaps the child if it has ended; with the mutex held.
  Reap reapLocked() {
    // A second waitid would fail with ECHILD and overwrite the real exit with code -1.
    if (reaped) return Reap::ended;
    // Must start zeroed: with WNOHANG, a child still running shows as success with si_pid left at
    // 0.
    siginfo_t info{};
    int rc;
    do {
      rc = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfdNumber), &info, WEXITED | WNOHANG);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0 && info.si_pid == 0) return Reap::running;
    if (rc == 0) {
      // A child killed with or without a core dump lands in killedBy, where si_status is the
      // signal's number.
      exit = info.si_code == CLD_EXITED ? ProcessExit::exited(info.si_status) : ProcessExit::killedBy(info.si_status);
    } else if (errno == ECHILD) {
      // Someone else reaped it (a stray waitpid(-1)); it has ended all the same.
      exit = ProcessExit{true, false, -1};
    } else {
      return Reap::failed;
    }
    reaped = true;
    return Reap::ended;
  }

  void readable(const asio::error_code& error) {
    std::function<void(ProcessExit)> callback;
    ProcessExit result;
    {
      std::unique_lock lock(mutex);
      // The owner may have reaped the child already; this then answers ended and the callback
      // still goes out from here.
      Reap state = reapLocked();
      if (state == Reap::running) {
        lock.unlock();
        if (!error) watch();  // woken early; not ended yet
        return;
      }
      if (state == Reap::failed) return;  // the descriptor is being torn down
      result = exit;
      if (!reported && onEnd) {  // else whenEnded, when it comes, answers at once
        reported = true;
        // Moved out under the lock and called after it, because a callback that asks hasEnded()
        // would otherwise lock the same mutex twice.
        callback = std::move(onEnd);
        onEnd = nullptr;
      }
    }
    changed.notify_all();
    // Cancelling ends the waits early, and with them the references their handlers hold on this
    // Watch.
    for (auto* timer : {termTimer.get(), killTimer.get(), giveUpTimer.get()}) {
      if (timer) timer->cancel();
    }
    if (callback) callback(result);
  }

  bool hasEnded() const {
    std::lock_guard lock(mutex);
    return reaped;
  }

  bool send(int signalNumber) const {
    std::lock_guard lock(mutex);  // a reaped id may belong to someone else by now
    // Ids below 2 are refused because killpg(0) means the caller's own group and killpg(1) becomes
    // kill(-1), which reaches every process the caller may signal.
    if (reaped || pid < 2) return false;
    if (::killpg(pid, signalNumber) == 0) return true;
    // A child started with callersGroup leads no group, so killpg on its pid finds none and the
    // signal goes to the child alone.
    return ::syscall(SYS_pidfd_send_signal, pidfdNumber, signalNumber, nullptr, 0) == 0;
  }

  void giveUp() {
    std::function<void(ProcessExit)> callback;
    {
      std::lock_guard lock(mutex);
      if (reaped || reported) return;
      // Remembered even without a callback, so that a later whenEnded can answer at once. The
      // pidfd stays watched and the child is still reaped if it ends after all.
      gaveUp = true;
      if (!onEnd) return;
      reported = true;
      callback = std::move(onEnd);
      onEnd = nullptr;
    }
    if (callback) callback(ProcessExit::notEnded());
  }
};

namespace {

// Called directly: this C library's header declares the wrappers without C linkage.
int openPidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

using Clock = std::chrono::steady_clock;

Clock::duration seconds(double value) {
  // Written as a negation so that NaN counts as zero too.
  if (!(value > 0)) return Clock::duration::zero();
  // 1e9 seconds are 1e18 nanoseconds, which still fits a signed 64-bit count.
  if (value > 1e9) value = 1e9;  // far enough; keeps the conversion in range
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(value));
}

// Releases posix_spawn's attribute and action objects on every path.
struct SpawnSetup {
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
};

// The child's side of one stream: a descriptor to put at `target`, or /dev/null.
// A caller descriptor at 0-2 is first copied higher, so that duplicating it
// onto its target is a real dup2 that clears close-on-exec.
tl::expected<void, SystemError> arrange(const ChildStream& stream, int target, SpawnSetup& setup, UniqueFd& parentEnd,
                                        std::vector<UniqueFd>& keep) {
  // Nothing is opened or duplicated in the child yet: the actions are recorded and run there in
  // this order, so descriptor 1 is in place before sameAsOutput copies it.
  switch (stream.kind) {
    case ChildStream::Kind::inherit:
      return {};
    case ChildStream::Kind::null:
      posix_spawn_file_actions_addopen(&setup.actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
      return {};
    case ChildStream::Kind::sameAsOutput:
      posix_spawn_file_actions_adddup2(&setup.actions, 1, target);
      return {};
    case ChildStream::Kind::descriptor: {
      int fd = ::fcntl(stream.fd, F_DUPFD_CLOEXEC, 3);
      if (fd < 0) return tl::unexpected(lastSystemError("fcntl"));
      // The copy has to stay open until posix_spawn has returned, since the recorded dup2 names it
      // by number.
      keep.emplace_back(fd);
      posix_spawn_file_actions_adddup2(&setup.actions, fd, target);
      return {};
    }
    case ChildStream::Kind::pipe: {
      auto ends = notInherited();
      if (!ends) return tl::unexpected(ends.error());
      UniqueFd childEnd = target == 0 ? std::move(ends->read) : std::move(ends->write);
      parentEnd = target == 0 ? std::move(ends->write) : std::move(ends->read);
      posix_spawn_file_actions_adddup2(&setup.actions, childEnd.get(), target);
      keep.push_back(std::move(childEnd));
      return {};
    }
  }
  return {};
}

}  // namespace

tl::expected<ChildProcess, SystemError> ChildProcess::spawn(const ProcessCommand& command,
                                                           const ChildStreams& streams) {
  return start(command, streams, true);
}

tl::expected<ChildProcess, SystemError> ChildProcess::spawnToWaitHere(const ProcessCommand& command,
                                                                     const ChildStreams& streams) {
  return start(command, streams, false);
}

tl::expected<ChildProcess, SystemError> ChildProcess::start(const ProcessCommand& command,
                                                           const ChildStreams& streams, bool watchNow) {
  SpawnSetup setup;
  ChildProcess child;
  std::vector<UniqueFd> childEnds;
  if (auto r = arrange(streams.input, 0, setup, child.input_, childEnds); !r) return tl::unexpected(r.error());
  if (auto r = arrange(streams.output, 1, setup, child.output_, childEnds); !r) return tl::unexpected(r.error());
  ChildStream errors = streams.errors;
  // Inherited output records no action, so errors take a copy of the caller's own descriptor 1
  // instead.
  if (errors.kind == ChildStream::Kind::sameAsOutput && streams.output.kind == ChildStream::Kind::inherit) {
    errors = ChildStream::descriptor(1);
  }
  if (auto r = arrange(errors, 2, setup, child.errors_, childEnds); !r) return tl::unexpected(r.error());

  std::string executable = command.executable;
  if (command.directory) {
    posix_spawn_file_actions_addchdir_np(&setup.actions, command.directory->c_str());
    // The program is found before the folder change in the caller's eyes.
    if (!executable.empty() && executable[0] != '/') {
      std::error_code ignored;
      // The exec would resolve a relative path after the folder change: "tools/x" called from
      // /work with directory /tmp must mean /work/tools/x, not /tmp/tools/x.
      executable = std::filesystem::absolute(executable, ignored).string();
    }
  }
  if (command.heldLock >= 0) {
    // Copied above 3 first, so that putting it at 3 is a real dup2 that clears close-on-exec.
    const int fd = ::fcntl(command.heldLock, F_DUPFD_CLOEXEC, 10);
    if (fd < 0) return tl::unexpected(lastSystemError("fcntl"));
    // flock belongs to the open file description, which duplicates share, so the child's copy
    // keeps the lock when the caller closes its own.
    childEnds.emplace_back(fd);
    posix_spawn_file_actions_adddup2(&setup.actions, fd, 3);
  }
  // Must be recorded after every dup2, because it closes the high-numbered copies they read from.
  // It also stops descriptors that were never marked close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, command.heldLock >= 0 ? 4 : 3);

  // Blocked and ignored signals survive an exec, so without these a child could start deaf to
  // SIGTERM or never be ended by a broken pipe.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (command.newSession) {
    flags |= POSIX_SPAWN_SETSID;
  } else if (!command.callersGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&setup.attributes, flags);
  // Group 0 means a new group with the child's own pid as its id, which is what lets send() pass
  // that pid to killpg. Without the flag it has no effect.
  posix_spawnattr_setpgroup(&setup.attributes, 0);
  sigset_t none, defaults;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&setup.attributes, &none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&setup.attributes, &defaults);

  std::vector<char*> argv;
  // The array only borrows these strings, so executable and command must stay unchanged until
  // posix_spawn returns.
  argv.push_back(const_cast<char*>(command.argv0 ? command.argv0->c_str() : executable.c_str()));
  for (const auto& word : command.arguments) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);

  std::vector<std::string> environmentLines;
  std::vector<char*> envp;
  char** childEnvironment = environ;
  if (command.environment) {
    for (const auto& [name, value] : *command.environment) environmentLines.push_back(name + "=" + value);
    // Pointers are taken once all lines are in, because a growing vector moves its strings and
    // would leave earlier pointers dangling.
    for (auto& line : environmentLines) envp.push_back(line.data());
    envp.push_back(nullptr);
    childEnvironment = envp.data();
  }

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, executable.c_str(), &setup.actions, &setup.attributes, argv.data(), childEnvironment);
  // Closes the caller's copies of the child's ends; with the write end of an output pipe still
  // open here, its reader would never see the end.
  childEnds.clear();
  if (rc != 0) return tl::unexpected(SystemError{"posix_spawn", command.executable, rc});

  // Until it is reaped, an ended child keeps its pid, so this can't open some other process.
  int pidfd = openPidfd(pid);
  if (pidfd < 0) {
    SystemError error = lastSystemError("pidfd_open");
    ::kill(pid, SIGKILL);
    int status;
    // No Watch exists yet to reap the child, so it is collected here to leave no zombie.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return tl::unexpected(error);
  }
  child.watch_ = std::make_shared<Watch>(pid, pidfd);
  if (watchNow) child.watch_->ensureWatched();
  return child;
}

ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The child held so far must reach the event thread before its Watch is replaced, or it might
    // never be reaped.
    letGo();
    watch_ = std::move(other.watch_);
    input_ = std::move(other.input_);
    output_ = std::move(other.output_);
    errors_ = std::move(other.errors_);
  }
  return *this;
}

ChildProcess::~ChildProcess() { letGo(); }

void ChildProcess::letGo() {
  // The posted handler holds its own reference to the Watch, which therefore outlives this object.
  if (watch_ && !watch_->hasEnded()) watch_->ensureWatched();
}

pid_t ChildProcess::pid() const { return watch_ ? watch_->pid : -1; }

int ChildProcess::endDescriptor() const { return watch_ ? watch_->pidfdNumber : -1; }

std::optional<ProcessExit> ChildProcess::reapIfEnded() {
  if (!watch_) return std::nullopt;
  ProcessExit result;
  {
    std::lock_guard lock(watch_->mutex);
    if (watch_->reapLocked() != Watch::Reap::ended) return std::nullopt;
    result = watch_->exit;
  }
  // Wakes a thread blocked in wait(). A callback from whenEnded isn't called here: the pidfd stays
  // readable after the reaping, so the event thread still gets to deliver it.
  watch_->changed.notify_all();
  return result;
}

UniqueFd ChildProcess::takeInput() { return std::move(input_); }
UniqueFd ChildProcess::takeOutput() { return std::move(output_); }
UniqueFd ChildProcess::takeErrors() { return std::move(errors_); }

void ChildProcess::whenEnded(std::function<void(ProcessExit)> done) {
  if (!watch_) return;
  watch_->ensureWatched();
  bool deliverNow = false;
  ProcessExit result;
  {
    std::lock_guard lock(watch_->mutex);
    // An end is reported once; a callback that comes after that is dropped.
    if (watch_->reported) return;
    // The event thread may have passed readable() or giveUp() before any callback was set, so the
    // answer has to be given from here.
    if (watch_->reaped || watch_->gaveUp) {
      watch_->reported = true;
      deliverNow = true;
      result = watch_->reaped ? watch_->exit : ProcessExit::notEnded();
    } else {
      watch_->onEnd = std::move(done);
    }
  }
  // Posted even when the answer is known, so that done runs on the event thread and not inside the
  // caller's call.
  if (deliverNow) asio::post(platform::processEvents(), [done = std::move(done), result] { done(result); });
}

void ChildProcess::limit(double limitSeconds, std::function<void()> onLimit, double killAfter, int firstSignal) {
  if (!watch_) return;
  watch_->ensureWatched();
  // The timers belong to the event thread, so they are set up there. With a limit of 10 and
  // killAfter 2, the first signal goes at 10 seconds, SIGKILL at 12, and giveUp follows at 14.
  asio::post(platform::processEvents(),
             [watch = watch_, limitSeconds, killAfter, firstSignal, onLimit = std::move(onLimit)]() mutable {
    if (watch->hasEnded()) return;
    auto& context = platform::processEvents();
    watch->termTimer = std::make_unique<asio::steady_timer>(context, seconds(limitSeconds));
    watch->termTimer->async_wait([watch, killAfter, firstSignal,
                                  onLimit = std::move(onLimit)](const asio::error_code& error) {
      // A cancelled timer arrives with an error. One that had already expired when the child ended
      // does not, hence the second test.
      if (error || watch->hasEnded()) return;
      // Called before the signal, so whatever it records is in place before the child can end from
      // that signal.
      if (onLimit) onLimit();
      watch->send(firstSignal);
      watch->killTimer = std::make_unique<asio::steady_timer>(platform::processEvents(), seconds(killAfter));
      watch->killTimer->async_wait([watch, killAfter](const asio::error_code& killError) {
        if (killError || watch->hasEnded()) return;
        watch->send(SIGKILL);
        watch->giveUpTimer = std::make_unique<asio::steady_timer>(platform::processEvents(), seconds(killAfter));
        watch->giveUpTimer->async_wait([watch](const asio::error_code& giveUpError) {
          if (!giveUpError) watch->giveUp();
        });
      });
    });
  });
}

bool ChildProcess::signal(int signalNumber) const { return watch_ && watch_->send(signalNumber); }

ProcessExit ChildProcess::wait() const {
  if (!watch_) return ProcessExit::notEnded();
  // A child from spawnToWaitHere may have nobody watching it, and this wait would then never be
  // woken.
  if (!watch_->hasEnded()) watch_->ensureWatched();
  std::unique_lock lock(watch_->mutex);
  // Waits for the reaping alone: giving up after a limit does not end it.
  watch_->changed.wait(lock, [&] { return watch_->reaped; });
  return watch_->exit;
}

bool ChildProcess::hasEnded() const {
  if (!watch_) return false;
  if (watch_->hasEnded()) return true;
  // The watch is only posted here, so a child that has just ended may still answer false and turn
  // true on a later call.
  watch_->ensureWatched();
  return watch_->hasEnded();
}

bool onProcessEventThread() { return platform::onProcessEventsThread(); }

}  // namespace vesk
