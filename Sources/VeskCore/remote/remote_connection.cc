// A connection's fields, its commands on the server and its callbacks.
#include "VeskCore/remote/remote_connection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <thread>

#include "VeskCore/core/platform/sha256.h"
#include "VeskCore/core/remote_path_map.h"
#include "VeskCore/core/small_file.h"
#include "VeskCore/core/unique_fd.h"
#include "VeskCore/remote/mirror_state.h"
#include "VeskCore/remote/mux_client.h"
#include "VeskCore/remote/remote_shell.h"

namespace vesk {

namespace {

// The mirror folder of a destination: the shared folder name, but for a
// destination spelled like a mapped name with its digest ("-" and 8
// lowercase hexadecimal digits at the end), which gets a digest of its own:
// it could otherwise be the folder of another destination.
std::string mirrorLocalRoot(const std::string& destination) {
  const std::string key = RemoteMirror::key(destination);
  auto isDigest = [](std::string_view tail) {
    return tail.size() == 9 && tail[0] == '-' &&
           std::all_of(tail.begin() + 1, tail.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
  };
  std::string folder = key;
  // Only a destination that the key left unchanged can clash: "box-0a1b2c3d" ends in "-0a1b2c3d",
  // so a further digest is added to its folder name. The size test comes first because substr
  // would throw on a key shorter than nine characters.
  if (key == destination && key.size() >= 9 && isDigest(std::string_view(key).substr(key.size() - 9))) {
    folder = key + "-" + platform::hexDigest(platform::sha256(destination), 4);
  }
  return (std::filesystem::path(RemoteMirror::root()) / folder).string();
}

// The library's stand-in for the app's main queue: callbacks in order, on one thread.
SerialQueue& callbackQueue() {
  // The queue is never deleted, so callbacks posted while the process shuts down still find it
  // alive.
  static SerialQueue* queue = new SerialQueue("vesk.remote.main");
  return *queue;
}

// Every script reports on standard error, first, the process id of the shell
// that runs it, so that a command past its limit can be ended on the server.
constexpr std::string_view kProcessRecord = "\x1evesk-pid ";
// The doubled backslash leaves the octal escape to the server's printf, where 036 is the same byte
// 0x1e that kProcessRecord begins with. Standard error is used so that the script's own output
// stays untouched.
constexpr std::string_view kReportProcess = "printf '\\036vesk-pid %s\\036' \"$$\" >&2\n";

// Takes the process record out of the errors; answers the process id in it.
std::optional<std::string> takeProcessRecord(std::string& errors) {
  // From "\x1evesk-pid 4242\x1eoops" this answers "4242" and leaves "oops". A record without
  // digits, with more than 12 of them or without its closing byte answers nothing and leaves the
  // errors as they were. Only digits come back, which matters because endOnServer puts the id into
  // its script unquoted.
  std::size_t at = errors.find(kProcessRecord);
  if (at == std::string::npos) return std::nullopt;
  std::size_t digits = at + kProcessRecord.size();
  std::size_t end = digits;
  while (end < errors.size() && end - digits < 12 && errors[end] >= '0' && errors[end] <= '9') ++end;
  if (end == digits || end >= errors.size() || errors[end] != '\x1e') return std::nullopt;
  std::string id = errors.substr(digits, end - digits);
  errors.erase(at, end + 1 - at);
  return id;
}

}  // namespace

bool RemoteConnection::Flag::get() const {
  std::lock_guard guard(lock_);
  return stored_;
}

void RemoteConnection::Flag::set(bool value) {
  std::lock_guard guard(lock_);
  stored_ = value;
}

std::shared_ptr<RemoteConnection> RemoteConnection::create(RemoteConnectionOptions options) {
  return std::make_shared<RemoteConnection>(Token{}, std::move(options));
}

RemoteConnection::RemoteConnection(Token, RemoteConnectionOptions options)
    : options_(std::move(options)),
      queue_(std::make_unique<SerialQueue>("vesk.remote.connection")),
      relayBackoff_(options_.timings.relayRestart),
      watchBackoff_(options_.timings.watchRestart),
      mirrorQueue_(std::make_unique<SerialQueue>("vesk.remote.mirror")),
      mirror_(std::make_unique<MirrorState>()) {
  // The parameter was moved from in the initializer list, so from here on only options_ may be
  // read. A missing timer source is replaced because later() uses it without a check.
  if (!options_.timers) options_.timers = TimerSource::real();
  // The map is filled before changeSaves runs, as the record's place follows from localRoot:
  // "/m/box" gives "/m/box.pending-saves.json".
  map_.destination = options_.destination;
  map_.localRoot = options_.localRoot ? *options_.localRoot : mirrorLocalRoot(options_.destination);
  // The pending saves lie beside the mirror folder, not in it; a damaged
  // record is set aside here, before any listing could touch the mirror.
  changeSaves({});
}

RemoteConnection::~RemoteConnection() {
  // Timers and the pipe reader go before the queue they live on.
  retryWork_.reset();
  heartbeatTimer_.reset();
  relayRestart_.reset();
  watchRestart_.reset();
  masterErrorPipe_.reset();
  master_.reset();
  mirror_->pollTimer.reset();
}

std::shared_ptr<ScheduledWork> RemoteConnection::later(SerialQueue& queue, WaitPurpose purpose, double seconds,
                                                     std::function<void()> work) {
  return options_.timers->schedule(queue, purpose, seconds, std::move(work));
}

RemoteState RemoteConnection::state() const {
  std::lock_guard guard(lock_);
  return state_;
}

std::optional<std::string> RemoteConnection::home() const {
  std::lock_guard guard(lock_);
  return home_;
}

std::string RemoteConnection::shell() const {
  std::lock_guard guard(lock_);
  return shell_;
}

// "/bin/tcsh" is cut to "tcsh", and a path without a slash is compared whole. The match is exact,
// so a folder named csh further up the path does not count.
bool RemoteConnection::isCShell() const {
  std::string path = shell();
  std::string last = path.substr(path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/') + 1);
  return last == "csh" || last == "tcsh";
}

std::optional<std::string> RemoteConnection::binDirectory() const {
  std::lock_guard guard(lock_);
  return binDirectory_;
}

std::optional<std::string> RemoteConnection::runDirectory() const {
  std::lock_guard guard(lock_);
  return runDirectory_;
}

std::optional<std::string> RemoteConnection::baseDirectory() const {
  std::lock_guard guard(lock_);
  return baseDirectory_;
}

std::optional<std::string> RemoteConnection::programPath() const {
  std::lock_guard guard(lock_);
  // The field is read directly because lock_ is already held here; binDirectory() would take it a
  // second time.
  if (!binDirectory_) return std::nullopt;
  return *binDirectory_ + "/vesk-remote";
}

bool RemoteConnection::hasHelper() const {
  std::lock_guard guard(lock_);
  return hasHelper_;
}

std::vector<std::string> RemoteConnection::excludes() const {
  std::lock_guard guard(lock_);
  return excludes_;
}

// Answers a copy of the table in memory and does not read the record on disk, so saves another app
// added there show only once record_ is renewed.
std::map<std::string, std::int64_t> RemoteConnection::pendingSaves() const {
  std::lock_guard guard(lock_);
  return record_.saves;
}

// A callback replaced here may still run afterwards, since setState copies it before posting it.
void RemoteConnection::setOnState(std::function<void(const RemoteState&)> callback) {
  std::lock_guard guard(callbacksLock_);
  onState_ = std::move(callback);
}

void RemoteConnection::setOnReady(std::function<void()> callback) {
  std::lock_guard guard(callbacksLock_);
  onReady_ = std::move(callback);
}

void RemoteConnection::setOnShellNoise(std::function<void()> callback) {
  std::lock_guard guard(callbacksLock_);
  onShellNoise_ = std::move(callback);
}

void RemoteConnection::setOnRelayRequest(RelayRequestHandler handler) {
  std::lock_guard guard(callbacksLock_);
  onRelayRequest_ = std::move(handler);
}

void RemoteConnection::toMain(std::function<void()> work) const {
  if (options_.mainQueue) {
    options_.mainQueue(std::move(work));
  } else {
    callbackQueue().post(std::move(work));
  }
}

// Setting the state it already has calls nobody. The two locks are taken one after the other and
// both are free before the callback is posted, so a callback may itself use the connection. It is
// handed the state of this change, not whatever the state has become by the time it runs.
void RemoteConnection::setState(RemoteState state) {
  {
    std::lock_guard guard(lock_);
    if (state_ == state) return;
    state_ = state;
  }
  std::function<void(const RemoteState&)> callback;
  {
    std::lock_guard guard(callbacksLock_);
    callback = onState_;
  }
  if (callback) toMain([callback, state] { callback(state); });
}

void RemoteConnection::noticedNoise() {
  {
    std::lock_guard guard(lock_);
    if (noiseReported_) return;
    // The flag is set even when no callback is registered, so one registered later does not hear
    // of noise already seen while the flag stays set.
    noiseReported_ = true;
  }
  std::function<void()> callback;
  {
    std::lock_guard guard(callbacksLock_);
    callback = onShellNoise_;
  }
  if (callback) toMain(callback);
}

std::optional<RemoteResult> RemoteConnection::run(const std::string& script,
                                                  const std::optional<std::string>& stdinBytes, double timeout) {
  return run(script, stdinBytes, timeout, std::nullopt);
}

std::optional<RemoteResult> RemoteConnection::run(const std::string& script,
                                                  const std::optional<std::string>& stdinBytes, double timeout,
                                                  const std::optional<std::string>& outputFile) {
  // Only a ready connection runs commands, or one that prepares itself.
  if (!state().isReady() && !runningDuringPreparation_.get()) return std::nullopt;
  return exec(script, stdinBytes, timeout, outputFile);
}

// Unlike run, this does not look at the state. A script that fails still gives a result with its
// status; no value means that execute had no outcome at all.
std::optional<RemoteResult> RemoteConnection::exec(const std::string& script,
                                                   const std::optional<std::string>& stdinBytes, double timeout,
                                                   const std::optional<std::string>& outputFile) {
  auto outcome = execute(script, stdinBytes, std::nullopt, timeout, outputFile);
  if (!outcome) return std::nullopt;
  return std::move(outcome->result);
}

// Blocks the calling thread: it waits for a slot, sends the script through the master and tries
// again while the server refuses the session. No value means no slot came free or runMuxCommand
// gave nothing; a command past its limit, or one still refused at the end, comes back as an
// outcome. A timeout of exactly 120 without an output target still uses the short commands' slots.
std::optional<RemoteProcessOutcome> RemoteConnection::execute(const std::string& script,
                                                              const std::optional<std::string>& stdinBytes,
                                                              const std::optional<RemoteInputFile>& inputFile,
                                                              double timeout,
                                                              const std::optional<std::string>& outputFile,
                                                              int outputFd, bool keptCopy) {
  // Long commands and transfers have slots of their own, so they never hold up short ones.
  auto& slots = (timeout > 120 || outputFile || outputFd >= 0) ? transferSlots_ : commandSlots_;
  // This wait comes on top of the command's own time. With a minimum of 30, a command limited to 5
  // seconds may wait 30 for its slot and then still has its 5.
  const double wait = std::max(timeout, options_.timings.slotWaitMinimum);
  if (!slots.try_acquire_for(std::chrono::duration<double>(wait))) return std::nullopt;
  // Gives the slot back on every way out. It stays taken through all attempts and the pauses
  // between them.
  struct Release {
    std::counting_semaphore<2>& slots;
    ~Release() { slots.release(); }
  } release{slots};

  // Over the master's control socket itself: no ssh process, no prompt, no new connection.
  MuxCommandRequest request;
  request.controlPath = options_.controlPath;
  // The report goes in front so that the process id is known even if the script hangs at once. The
  // second argument goes with request.marked below; endOnServer passes false and leaves marked
  // alone.
  request.command = RemoteShell::wrap(std::string(kReportProcess) + script, true);
  request.input = stdinBytes;
  request.inputFile = inputFile;
  request.timeout = timeout;
  request.outputFile = outputFile;
  request.outputFd = outputFd;
  request.digestOutput = keptCopy;
  request.flushOutput = keptCopy;
  request.marked = true;
  request.answerLimit = options_.answerLimit;

  std::optional<RemoteProcessOutcome> answer;
  // The pauses grow with the attempt: with a refusalPause of 0.2 they are 0.2, 0.4, 0.6, 0.8 and
  // 1.0 seconds, 3 in all. The sixth answer is returned as it is, without a pause.
  for (int attempt = 1; attempt <= 6; ++attempt) {
    auto outcome = runMuxCommand(request, options_.timings.process);
    if (!outcome) return std::nullopt;
    const bool ended = outcome->timedOut || outcome->answerTooLong;
    // A command that was cut off has its record in errorsSeen, a finished one in result.errors.
    // The record is erased in place, so callers do not find it among the errors.
    auto processId = takeProcessRecord(ended ? outcome->errorsSeen : outcome->result.errors);
    // The local client is gone; what it started on the server goes too.
    if (ended && processId) endOnServer(*processId);
    if (outcome->result.noise) noticedNoise();
    // A script may itself exit with 255, and trying again would run it twice, so the error text
    // has to show a refusal as well. This is worked out before outcome is moved away.
    const bool refused = outcome->result.status == 255 && isSessionRefusal(outcome->result.errorText());
    answer = std::move(outcome);
    if (!refused || attempt == 6) break;
    std::this_thread::sleep_for(std::chrono::duration<double>(attempt * options_.timings.refusalPause));
  }
  return answer;
}

// Looks up the group of the given process and ends it in steps: TERM at once, a check right away
// and one a second later, KILL after about two seconds. A process that is already gone yields no
// group and the script stops. The group must be above 1, because a kill aimed at -1 would reach
// every process the user may signal.
void RemoteConnection::endOnServer(const std::string& processId) {
  // The whole process group of the command's session: its shell and everything it started.
  const std::string script =
      "g=$(ps -o pgid= -p " + processId + " 2>/dev/null | tr -d ' ')\n"
      "case \"$g\" in ''|*[!0-9]*) exit 0 ;; esac\n"
      "[ \"$g\" -gt 1 ] || exit 0\n"
      "kill -s TERM -- \"-$g\" 2>/dev/null || exit 0\n"
      "for i in 1 2; do kill -s 0 -- \"-$g\" 2>/dev/null || exit 0; sleep 1; done\n"
      "kill -s KILL -- \"-$g\" 2>/dev/null\n"
      "exit 0\n";
  // Goes to runMuxCommand directly, not through execute, whose slot the caller still holds.
  // Nothing is reported back, so a failure here goes unnoticed.
  MuxCommandRequest request;
  request.controlPath = options_.controlPath;
  request.command = RemoteShell::wrap(script, false);
  // The script can sleep for two seconds before its KILL, so this limit has to leave room for
  // that.
  request.timeout = options_.timings.remoteEndTimeout;
  runMuxCommand(request, options_.timings.process);
}

// Runs a program on this machine, not on the server. Only the result is passed on; whether a limit
// ended the process is dropped with the rest of the outcome.
std::optional<RemoteResult> RemoteConnection::runProcess(const RemoteProcessRequest& request,
                                                         const RemoteProcessLimits& limits) {
  auto outcome = runRemoteProcess(request, limits);
  if (!outcome) return std::nullopt;
  return std::move(outcome->result);
}

// Asks the running master through a separate ssh process, so it needs neither a slot nor a ready
// connection.
std::optional<RemoteResult> RemoteConnection::controlCommand(const std::string& verb, double timeout) const {
  // The destination becomes a bare argument of ssh, so an unusable one is turned away before a
  // process starts.
  if (!isUsableDestination(options_.destination)) return std::nullopt;
  RemoteProcessRequest request;
  request.executable = sshExecutable;
  request.arguments = configArguments();
  request.arguments.push_back("-S");
  request.arguments.push_back(options_.controlPath);
  request.arguments.push_back("-O");
  request.arguments.push_back(verb);
  request.arguments.push_back(options_.destination);
  request.timeout = timeout;
  return runProcess(request, options_.timings.process);
}

bool RemoteConnection::isMasterRunning() {
  auto result = controlCommand("check", options_.timings.checkTimeout);
  // ssh's check exits with 0 when a master answers on the control socket. Having no result, as
  // with an unusable destination, counts as not running too.
  return result && result->status == 0;
}

}  // namespace vesk
