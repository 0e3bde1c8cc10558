// The master connection's life: starting it, waiting for its control socket,
// preparing, retrying after it ends, and stopping it. Everything here but
// prepare() runs on the connection queue.
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <thread>

#include <asio/buffer.hpp>

#include "VeskCore/core/environment.h"
#include "VeskCore/core/utf8_text.h"
#include "VeskCore/core/web_address.h"
#include "VeskCore/remote/remote_connection.h"

namespace vesk {

namespace {

using Clock = std::chrono::steady_clock;

// The cast cuts the fractional seconds to the clock's own ticks, so 0.25 becomes 250 ms. The
// steady clock keeps deadlines unaffected by changes of the system time.
Clock::time_point after(double seconds) {
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

bool exists(const std::string& path) {
  std::error_code error;
  // Looks at the entry itself without following a link, so a dangling link counts as existing. An
  // error counts as not existing.
  return std::filesystem::exists(std::filesystem::symlink_status(path, error));
}

std::string lowercase(std::string text) {
  // The cast to unsigned char is needed because tolower() is undefined for negative values, which
  // bytes above 127 can be.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool has(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// Lines split at every line break (LF, VT, FF, CR, CR LF, NEL, LS, PS), empty ones dropped.
std::vector<std::string> nonEmptyLines(std::string_view text) {
  std::vector<std::string> lines;
  std::string current;
  auto flush = [&] {
    // Dropping empty lines is also what makes CR LF one break: the LF finds nothing collected
    // since the CR.
    if (!current.empty()) lines.push_back(current);
    current.clear();
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n' || c == '\v' || c == '\f' || c == '\r') {
      flush();
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
      flush();
      // Steps over the second byte of the two-byte NEL, which would otherwise begin the next line.
      ++i;
    } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      flush();
      i += 2;
    } else {
      current.push_back(text[i]);
    }
  }
  flush();
  return lines;
}

// key=value facts: leading "=" passed over, split at the next "=" only.
std::map<std::string, std::string> facts(std::string_view output) {
  std::map<std::string, std::string> out;
  // Repaired first, so that stray bytes from the server can't leave invalid UTF-8 in a key or
  // value.
  for (const auto& line : nonEmptyLines(utf8::repaired(output))) {
    // "=home=/h" gives home and "/h", and "a=b=c" gives a and "b=c". Lines without a usable "=",
    // such as a greeting from a login script, are skipped.
    std::size_t start = line.find_first_not_of('=');
    if (start == std::string::npos) continue;
    std::size_t equals = line.find('=', start);
    if (equals == std::string::npos) continue;
    std::string key = line.substr(start, equals - start);
    std::string value = line.substr(equals + 1);
    // An empty fact is left out, so callers need to test only whether the key is there.
    if (key.empty() || value.empty()) continue;
    // A repeated key keeps its last value.
    out[key] = value;
  }
  return out;
}

// What the server tells of itself: system and machine, home, login shell, user id.
constexpr const char* kPreparation =
    "printf 'kind=%s %s\\n' \"$(uname -s)\" \"$(uname -m)\"\n"
    "printf 'home=%s\\n' \"$HOME\"\n"
    "shell=\"$(getent passwd \"$(id -un)\" 2>/dev/null | cut -d: -f7)\"\n"
    "[ -n \"$shell\" ] || shell=\"$SHELL\"\n"
    "printf 'shell=%s\\n' \"$shell\"\n"
    "printf 'uid=%s\\n' \"$(id -u)\"";

}  // namespace

// Only posts the request, so it returns before anything has started. What happens then depends on
// the state the queue finds, and a connection that is already ready is left as it is.
void RemoteConnection::connect(bool quiet) {
  queue_->post([weak = weak_from_this(), quiet] {
    auto self = weak.lock();
    if (!self) return;
    self->wanted_ = true;
    self->cancelRetry();
    // Read before it is overwritten: the connecting case below needs to know whether the running
    // attempt was a quiet one.
    const bool wasQuiet = self->isQuiet_;
    self->isQuiet_ = quiet;
    switch (self->state().kind()) {
      case RemoteState::Kind::idle:
      case RemoteState::Kind::failed:
        self->attempt_ = 0;
        // Set before startMaster(), which may itself set the state to failed; the other order
        // would cover that up.
        self->setState(RemoteState::connecting());
        self->startMaster(false);
        break;
      case RemoteState::Kind::connecting:
        // Now allowed to ask for a password.
        if (wasQuiet && !quiet) self->startMaster(false);
        break;
      case RemoteState::Kind::reconnecting:
        // The pending retry was cancelled above, so without a running master nothing else would
        // start one. The attempt count is kept here, while tryNow() sets it back to 0.
        if (!self->masterRuns()) self->startMaster(true);
        break;
      case RemoteState::Kind::ready:
        break;
    }
  });
}

// Cuts short the wait for a retry, or tests a connection that seems ready. `handled` runs on the
// queue once the request is dealt with, which for a ready connection is after the probe; it is not
// called if the connection object is gone by then.
void RemoteConnection::tryNow(std::function<void()> handled) {
  queue_->post([weak = weak_from_this(), handled = std::move(handled)] {
    auto self = weak.lock();
    if (!self) return;
    auto done = [&handled] {
      if (handled) handled();
    };
    // False after disconnect() and after a refused key or host. A failure to reach the server
    // leaves it true, so the failed case below can start again.
    if (!self->wanted_) return done();
    switch (self->state().kind()) {
      case RemoteState::Kind::failed:
        self->cancelRetry();
        self->attempt_ = 0;
        self->setState(RemoteState::connecting());
        self->startMaster(false);
        break;
      case RemoteState::Kind::reconnecting:
        if (self->masterRuns()) break;
        self->cancelRetry();
        self->attempt_ = 0;
        self->startMaster(true);
        break;
      case RemoteState::Kind::idle:
      case RemoteState::Kind::connecting:
        break;
      case RemoteState::Kind::ready: {
        // Probe: a master that no longer carries commands is ended, and reconnected.
        const std::uint64_t generation = self->generation_;
        // exec() waits for the server, so it gets a thread of its own and the queue stays free.
        // The generation goes along to tell whether the answer still concerns the same master.
        std::thread([weak, generation, handled] {
          auto probing = weak.lock();
          if (!probing) return;
          auto result = probing->exec("true", std::nullopt, probing->options_.timings.probeTimeout, std::nullopt);
          const bool fine = result && result->status == 0;
          probing->queue_->post([weak, generation, fine, handled] {
            auto back = weak.lock();
            if (!back) return;
            // A master replaced during the probe is left alone. Otherwise the generation stays as
            // it is, so masterEnded() accepts this end and moves the state from ready to
            // reconnecting.
            if (!fine && generation == back->generation_ && back->masterRuns()) {
              back->endTerminalConnections();
              back->terminateMaster();
            }
            if (handled) handled();
          });
        }).detach();
        // Returns instead of breaking, since done() below would report the request as handled
        // before the probe had answered.
        return;
      }
    }
    done();
  });
}

void RemoteConnection::disconnect() {
  queue_->post([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    self->wanted_ = false;
    self->cancelRetry();
    // Makes masterEnded() ignore the end caused by the next line, so that it can't replace the
    // idle state set below.
    ++self->generation_;
    self->terminateMaster();
    // Must follow terminateMaster(), which needs master_ to send its signal.
    self->forgetMaster();
    self->stopWatcher();
    self->stopRelay();
    self->stopHeartbeat();
    self->endTerminalConnections();
    self->setState(RemoteState::idle());
    // A kept copy's storage is not held past the connection.
    self->dropSpare();
  });
}

void RemoteConnection::endForQuit() {
  // Waits for the block to finish, unlike disconnect(), which only posts its work.
  queue_->sync([this] {
    wanted_ = false;
    cancelRetry();
    ++generation_;
    stopWatcher();
    stopRelay();
    stopHeartbeat();
    endTerminalConnections();
    // Asks the master to leave through its control socket first; the signal below goes only to one
    // that still runs afterwards.
    controlCommand("exit", options_.timings.quitExitTimeout);
    terminateMaster();
  });
  // Changes of the pending saves that are on no disk yet.
  flushSavesForQuit();
  dropSpare();
}

// Replaces whatever master there is with a new ssh process and begins to wait for its control
// socket. Raising the generation outdates the polls, probes and end reports of earlier masters,
// which carry the older number and return when they see the difference.
void RemoteConnection::startMaster(bool reconnecting) {
  // Only the person can mend the name: nothing is retried.
  if (!isUsableDestination(options_.destination)) {
    wanted_ = false;
    cancelRetry();
    setState(RemoteState::failed(refusedDestinationSentence));
    return;
  }
  const std::uint64_t generation = ++generation_;
  stopWatcher();
  stopRelay();
  if (master_) {
    // Its own end is ignored: the generation has moved on.
    terminateMaster();
    forgetMaster();
  } else if (exists(options_.controlPath)) {
    // A master left by an earlier run of the app.
    controlCommand("exit", options_.timings.exitTimeout);
  }
  std::error_code ignored;
  // A socket file left behind would answer the existence test in waitForMaster() before the new
  // master has made its own. A file that isn't there is no error.
  std::filesystem::remove(options_.controlPath, ignored);

  ProcessCommand command;
  command.executable = sshExecutable;
  command.arguments = masterArguments(isQuiet_);
  // A quiet start gets none of these settings, so this code gives ssh no program to ask for a
  // password with.
  if (options_.askpass && !isQuiet_) {
    auto environment = processEnvironment();
    environment["SSH_ASKPASS"] = *options_.askpass;
    environment["SSH_ASKPASS_REQUIRE"] = "force";
    // An ssh that doesn't know SSH_ASKPASS_REQUIRE uses the askpass program only when DISPLAY is
    // set. The lookup also adds an empty entry when there was none, so both cases are filled here.
    if (environment["DISPLAY"].empty()) environment["DISPLAY"] = ":0";
    environment["VESK_ASKPASS_HOST"] = host();
    if (options_.controlSocket) environment["VESK_SOCKET"] = *options_.controlSocket;
    command.environment = std::move(environment);
  }
  ChildStreams streams;
  streams.errors = ChildStream::pipe();
  // masterEnded() chooses between retrying and giving up by this text, so words of the previous
  // master must not remain in it.
  masterErrors_.clear();
  auto child = ChildProcess::spawn(command, streams);
  if (!child) {
    // No process means no end to report, so no retry follows. wanted_ stays true, and tryNow() can
    // start again.
    setState(RemoteState::failed("Couldn't run ssh: " + std::string(std::strerror(child.error().code))));
    return;
  }
  // release() hands the descriptor over to the stream, which closes it from then on.
  masterErrorPipe_ = std::make_unique<asio::posix::stream_descriptor>(queue_->context(), child->takeErrors().release());
  readMasterErrors();
  child->whenEnded([weak = weak_from_this(), generation](ProcessExit) {
    auto self = weak.lock();
    if (!self) return;
    // A moment for its last words to arrive.
    self->queue_->post([weak, generation] {
      auto again = weak.lock();
      if (!again) return;
      again->later(*again->queue_, WaitPurpose::masterEnd, again->options_.timings.endedDelay, [weak, generation] {
        if (auto last = weak.lock()) last->masterEnded(generation);
      });
    });
  });
  // Must be set before waitForMaster(), which returns at once, without another poll, when
  // masterRuns() is false.
  master_ = std::move(*child);
  waitForMaster(generation, reconnecting, after(options_.timings.readinessDeadline));
}

// Reads one piece and then starts itself again until the pipe reports an error or its end. The
// handler shares ownership of the buffer, which has to outlive this call.
void RemoteConnection::readMasterErrors() {
  auto* pipe = masterErrorPipe_.get();
  auto buffer = std::make_shared<std::array<char, 4096>>();
  pipe->async_read_some(asio::buffer(*buffer), [weak = weak_from_this(), pipe, buffer](const asio::error_code& error,
                                                                                     std::size_t count) {
    auto self = weak.lock();
    // Words of a master that was replaced or forgotten are not this one's.
    if (!self || self->masterErrorPipe_.get() != pipe) return;
    // Done before the error is looked at, so bytes that arrive together with an error are kept.
    if (count > 0) self->masterErrors_.append(buffer->data(), count);
    if (!error) self->readMasterErrors();
  });
}

// Each poll ends in one of four ways: the master is outdated or gone and polling stops, the socket
// answers and preparation starts, the deadline passes and the master is ended, or another poll is
// scheduled with the same deadline.
void RemoteConnection::waitForMaster(std::uint64_t generation, bool reconnecting, Clock::time_point deadline) {
  if (generation != generation_ || !masterRuns()) return;
  // The file alone doesn't prove that a master answers behind it. The cheap file test comes first
  // and spares a control command on polls before the socket exists.
  if (exists(options_.controlPath) && isMasterHealthy()) {
    // prepare() waits for commands on the server, so it runs off the queue and only its result
    // comes back to it.
    std::thread([weak = weak_from_this(), generation] {
      auto self = weak.lock();
      if (!self) return;
      auto preparation = self->prepare();
      self->queue_->post([weak, generation, preparation] {
        if (auto back = weak.lock()) back->prepared(generation, preparation.error, preparation.gone);
      });
    }).detach();
    return;
  }
  if (Clock::now() >= deadline) {
    terminateMaster();  // its end is handled by masterEnded
    return;
  }
  later(*queue_, WaitPurpose::readinessPoll, options_.timings.readinessPoll,
        [weak = weak_from_this(), generation, reconnecting, deadline] {
          if (auto self = weak.lock()) self->waitForMaster(generation, reconnecting, deadline);
        });
}

// `gone` means the connection was lost during preparation, and `error` that the server answered
// but can't be used. Only the second ends the attempts here.
void RemoteConnection::prepared(std::uint64_t generation, const std::optional<std::string>& error, bool gone) {
  if (generation != generation_) return;
  if (!error && !gone) {
    // The next loss counts from 1 again, so its first retry gets the shortest place in the row of
    // attempts.
    attempt_ = 0;
    setState(RemoteState::ready());
    afterReady();
    return;
  }
  if (masterRuns()) terminateMaster();
  // The generation is unchanged, so masterEnded() handles the end: a first connection fails, a
  // reconnecting one gets its next retry.
  if (gone) return;  // the master's end decides
  wanted_ = false;
  // Keeps masterEnded() from replacing the sentence set below with an explanation of the end that
  // was just caused.
  ++generation_;
  setState(RemoteState::failed(*error));
}

bool RemoteConnection::isMasterHealthy() const {
  auto result = controlCommand("check", options_.timings.checkTimeout);
  return result && result->status == 0;
}

RemoteConnection::Preparation RemoteConnection::prepare() {
  runningDuringPreparation_.set(true);
  // Clears the flag on every way out of this function, the early returns included.
  struct Clear {
    Flag& flag;
    ~Clear() { flag.set(false); }
  } clear{runningDuringPreparation_};

  auto result = exec(kPreparation, std::nullopt, options_.timings.prepareTimeout, std::nullopt);
  // ssh itself returns 255 when the connection fails. That, 124 and no result at all are reported
  // as gone, not as a fault of the server's shell.
  if (!result || result->status == 255 || result->status == 124) return {std::nullopt, true};
  if (result->status != 0) return {host() + " connected, but wouldn't run a command.", false};
  auto learned = facts(result->output);
  auto home = learned.find("home");
  // installHelper() appends its folder names to this path, so it has to be absolute.
  if (home == learned.end() || !home->second.starts_with("/")) {
    return {host() + " connected, but didn't say where its home folder is.", false};
  }
  {
    std::lock_guard guard(lock_);
    home_ = home->second;
    auto shell = learned.find("shell");
    // Without an absolute path from the server, shell_ keeps its earlier value.
    if (shell != learned.end() && shell->second.starts_with("/")) shell_ = shell->second;
  }
  // Whatever the installation does, the connection is ready; without the
  // remote program the later steps do without it.
  auto kind = learned.find("kind");
  auto uid = learned.find("uid");
  // A missing kind becomes empty text, for which installHelper() finds no build and records that
  // there is no remote program.
  installHelper(kind == learned.end() ? "" : kind->second, home->second, uid == learned.end() ? "0" : uid->second);
  return {};
}

void RemoteConnection::afterReady() {
  // Later reconnects may therefore ask for a password, even when this connection was started
  // quietly.
  isQuiet_ = false;
  // A new connection gives the relay a fresh start, also after limited mode.
  relayBackoff_.reset();
  {
    std::lock_guard guard(lock_);
    relayLimited_ = false;
  }
  startHeartbeat();
  startRelay();
  // The mirror catches up, then follows the server, then delivers what waited.
  watchBackoff_.reset();
  // What a kill left out of the mirror goes back before the listing judges the mirror.
  mirrorQueue_->post([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->recoverTakeOuts();
  });
  rescan();
  startWatcher();
  retryPendingSaves();
  std::function<void()> callback;
  {
    std::lock_guard guard(callbacksLock_);
    // Copied under the lock and called outside it on a thread of its own, so a slow callback holds
    // up neither the lock nor the queue.
    callback = onReady_;
  }
  if (callback) std::thread(callback).detach();
}

// Decides what follows when a master ends by itself or is stopped by a probe, a deadline or a lost
// preparation. A connection that had been up is retried unless the login or host was refused; a
// first attempt goes straight to failed.
void RemoteConnection::masterEnded(std::uint64_t generation) {
  if (generation != generation_ || !wanted_) return;
  const std::string text = std::string(trimmedOfWhiteSpace(utf8::repaired(masterErrors_)));
  // From here on, a poll, probe or preparation still under way for the ended master is ignored.
  ++generation_;
  stopWatcher();
  stopRelay();
  // Read before setState() below changes it, since wasUp depends on it.
  const auto previous = state().kind();
  const std::string lower = lowercase(text);
  const bool wasUp = previous == RemoteState::Kind::ready || previous == RemoteState::Kind::reconnecting;
  // A refused key or host is not retried: only the person can change that.
  if (has(lower, "permission denied") || has(lower, "host key verification failed")) {
    wanted_ = false;
  } else if (wasUp && has(lower, "too many authentication")) {
    wanted_ = false;
  } else if (wasUp) {
    ++attempt_;
    setState(RemoteState::reconnecting(attempt_));
    // Kept so that cancelRetry() can stop it when the user connects, tries now or disconnects
    // before the delay is over.
    retryWork_ =
        later(*queue_, WaitPurpose::retry, retryDelay(attempt_, options_.timings), [weak = weak_from_this()] {
          if (auto self = weak.lock()) self->startMaster(true);
        });
    endTerminalConnections();
    return;
  } else if (has(lower, "too many authentication")) {
    wanted_ = false;
  }
  setState(RemoteState::failed(explain(text, options_.destination)));
  endTerminalConnections();
}

// An ended child stays in master_ until forgetMaster() or the next start, so having one is not
// enough.
bool RemoteConnection::masterRuns() const { return master_ && !master_->hasEnded(); }

void RemoteConnection::terminateMaster() {
  // Only sends the signal and doesn't wait. The end arrives later through whenEnded(), and the
  // generation at that time decides whether it counts.
  if (masterRuns()) master_->signal(SIGTERM);
}

void RemoteConnection::forgetMaster() {
  master_.reset();
  // With the pipe gone, a read still under way finds that its pipe is no longer the current one
  // and drops what it got.
  masterErrorPipe_.reset();
}

void RemoteConnection::cancelRetry() {
  // May be called with no retry pending, as connect() does on each request.
  if (retryWork_) retryWork_->cancel();
  retryWork_.reset();
}

}  // namespace vesk
