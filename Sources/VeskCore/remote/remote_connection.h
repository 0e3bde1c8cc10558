// The app's whole relationship with one SSH server: one OpenSSH master
// connection per server, the state shown to the person, what was learned of
// the server, shell commands run over the master, and the local mirror of
// the server's folders with the saves on their way back. Public operations are
// safe from any thread; connect, tryNow and disconnect return at once and do
// their work on the connection's own queue. Callbacks are never made under a
// lock of the connection. Made only through create(), held by shared_ptr.
#pragma once

#include <sys/stat.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <asio/posix/stream_descriptor.hpp>
#include <tl/expected.hpp>

#include "VeskCore/core/child_process.h"
#include "VeskCore/core/remote_servers.h"
#include "VeskCore/remote/pending_saves_record.h"
#include "VeskCore/remote/relay_frames.h"
#include "VeskCore/remote/remote_record.h"
#include "VeskCore/remote/remote_shell.h"
#include "VeskCore/remote/remote_relay_message.h"
#include "VeskCore/remote/remote_process.h"
#include "VeskCore/remote/remote_state.h"
#include "VeskCore/remote/restart_backoff.h"
#include "VeskCore/remote/serial_queue.h"
#include "VeskCore/remote/timer_source.h"

namespace vesk {

class MirrorSpare;

// Every delay and limit of a connection, in seconds; tests pass short ones.
struct RemoteTimings {
  double readinessDeadline = 180;  // a master without a working control socket is ended
  double readinessPoll = 0.1;      // between control checks while the master starts
  double endedDelay = 0.25;        // from a master's end to handling it
  double retryFirst = 1;           // first reconnect delay; each later one doubles
  double retryCap = 15;            // ... up to this
  double refusalPause = 0.4;       // times the try number, after a refused session
  double slotWaitMinimum = 30;     // a command waits max(its limit, this) for a slot
  double prepareTimeout = 30;      // the preparation script
  double probeTimeout = 6;         // the "true" that checks a ready connection
  double checkTimeout = 5;         // control command "check"
  double exitTimeout = 3;          // control command "exit" before a start, and for leftovers
  double quitExitTimeout = 2;      // control command "exit" when quitting
  double terminalStartTimeout = 180;  // an extra master for terminals, long enough for a password
  double terminalCheckTimeout = 5;    // a command over an extra master, and its "exit"
  double forwardTimeout = 10;         // adding or cancelling a port forward
  double connectTimeout = 20;      // ssh's ConnectTimeout for the master
  double remoteEndTimeout = 5;     // ending a timed-out command's processes on the server
  double installCheckTimeout = 20; // the check of the installed remote program
  double uploadTimeout = 120;      // uploading the remote program
  double tidyTimeout = 20;         // removing versions nobody uses and sockets of ended forwards
  double heartbeatInterval = 15;   // between beats to the relay and the watcher
  double relayPoll = 0.05;         // waitForRelay's look interval
  RestartPolicy relayRestart;      // restarting a relay that ended while ready
  RemoteProcessLimits process;     // local processes: grace before SIGKILL, reader waits
  // The mirror.
  double listingTimeout = 120;     // one root's listing
  double learnTimeout = 10;        // the record of one path, asked for by learn
  double folderTimeout = 15;       // folders(in:) and resolveFolder
  double entryTimeout = 15;        // the fresh record of a file being fetched
  double downloadTimeout = 3600;   // one fetch
  double saveTimeout = 600;        // one save back
  double performTimeout = 60;      // a file operation on the server
  double refreshTimeout = 30;      // each listing of refresh, and its caller's wait
  double recordLockWait = 5;       // for the pending-saves record's lock, before a change is refused
  double recordQuitWait = 30;      // the same when quitting with changes not yet on disk
  double pollInterval = 15;        // listings while the watch is limited or missing
  RestartPolicy watchRestart;      // restarting a watch that ended while ready
};

// A fetch's or a save's outcome: success or the sentence shown to the person.
using RemoteCompletion = std::function<void(const tl::expected<void, RemoteFailure>&)>;

// The app's handler of a command typed on the server. Gets the request bytes
// as the relay sent them (the JSON request line with its line feed) on a
// thread of its own, may take as long as the request needs, and answers the
// bytes the server-side command prints (RemoteRelayMessage::Reply::encoded),
// or nothing when it could not handle the request: a live status request is
// then spooled again on the server, and a spooled one stays in the spool.
// The request comes from the server: the app runs it in the place that
// RemoteRelayMessage::relayedPlace gives, as a relayed command.
using RelayRequestHandler = std::function<std::optional<std::string>(const std::string& request)>;

struct RemoteConnectionOptions {
  std::string destination;                   // as typed: an alias, user@host or ssh://...
  std::string controlPath;                   // the master's control socket
  std::string helperDirectory;               // local builds of the remote program
  std::optional<std::string> askpass;        // program ssh runs to ask for passwords
  std::optional<std::string> controlSocket;  // the app's control socket, for the askpass program
  std::string machineTag;                    // this machine's tag on the server
  std::optional<std::string> localRoot;      // absent: RemoteMirror::localRoot(destination)
  // The server's shared temporary folder: the second place tried for the
  // remote program, and the run folder's when the home's path is too long.
  std::string serverTemp = "/tmp";
  // Files larger than this are not fetched into the mirror.
  std::int64_t fetchLimit = 8589934592;
  // What a command's answer kept in memory (output and errors) may hold, in
  // bytes; past it the command is ended and fails with a sentence.
  std::size_t answerLimit = kRemoteAnswerLimit;
  RemoteTimings timings;
  // Runs a callback on the app's main thread; absent: one serial queue of the
  // remote library, in order.
  std::function<void(std::function<void()>)> mainQueue;
  // The time the connection's waits take; absent: the real clock.
  std::shared_ptr<TimerSource> timers;
  // Called on the mirror queue (or a thread placing a large listing for
  // it) just before each step that replaces or removes a mirror file the
  // person may be saving: "replacing" (a copy by its download), "emptying"
  // (a copy back into a placeholder), "removing" (an entry the server no
  // longer has), with the mirror path; and "judging" just after an entry
  // was taken out by any of them, while it is judged. Where a test
  // saves a file inside the step's window; absent: nothing.
  std::function<void(std::string_view step, const std::string& local)> mirrorStep;
};

class RemoteConnection : public RemoteServer, public std::enable_shared_from_this<RemoteConnection> {
 public:
  static constexpr const char* sshExecutable = "/usr/bin/ssh";

  // Starts nothing and contacts nobody; loads the pending saves kept beside the mirror.
  static std::shared_ptr<RemoteConnection> create(RemoteConnectionOptions options);
  // Ends nothing on the server or here: call disconnect() or endForQuit() first.
  ~RemoteConnection() override;
  RemoteConnection(const RemoteConnection&) = delete;
  RemoteConnection& operator=(const RemoteConnection&) = delete;

  const std::string& destination() const { return options_.destination; }
  const RemotePathMap& map() const override { return map_; }
  const std::string& controlPath() const { return options_.controlPath; }
  const std::string& helperDirectory() const { return options_.helperDirectory; }
  const std::string& machineTag() const { return options_.machineTag; }
  // The destination without a leading "ssh://": the host named in messages.
  std::string host() const;

  RemoteState state() const;
  std::optional<std::string> home() const;
  std::string shell() const;  // "/bin/sh" until learned
  bool isCShell() const;      // the shell's last component is csh or tcsh
  std::optional<std::string> binDirectory() const;
  std::optional<std::string> runDirectory() const;
  std::optional<std::string> baseDirectory() const override;
  std::optional<std::string> programPath() const override;
  bool hasHelper() const;
  std::vector<std::string> excludes() const;
  std::map<std::string, std::int64_t> pendingSaves() const;

  // Callbacks of the app; absent ones drop their event.
  void setOnState(std::function<void(const RemoteState&)> callback);  // main queue, after each change
  void setOnReady(std::function<void()> callback);                    // own thread, each time ready
  void setOnShellNoise(std::function<void()> callback);               // main queue, once per connection
  void setOnRelayRequest(RelayRequestHandler handler);                // see RelayRequestHandler

  // --- The mirror: listing and watching. The roots are the server folders
  // mirrored; each server file is an empty placeholder with the server's time
  // until it is fetched. Safe from any thread.

  // Stores roots and excludes (".git" and ".DS_Store" always among them);
  // when they changed and the connection is ready, lists all roots again and
  // restarts the watch.
  void setRoots(std::vector<std::string> roots, std::vector<std::string> excludes);
  std::vector<std::string> roots() const;
  // Lists every root in full, removing what the server no longer has, then
  // calls `then` (on the mirror queue).
  void rescan(std::function<void()> then = {});
  // Lists one server folder one level deep, removing nothing.
  void list(const std::string& serverFolder);
  // The last known record of the server path behind a mirror path.
  std::optional<RemoteRecord> record(const std::string& local) const;
  // Whether the mirror file is a placeholder still waiting for its contents.
  bool needsFetch(const std::string& local) const;
  // Asks the remote program about one server path and places its record in
  // the mirror; nothing without the program, for a gone path or no answer.
  // Blocks its caller up to the learn limit and a command slot's wait.
  std::optional<RemoteRecord> learnRecord(const std::string& serverPath);
  void learn(const std::string& serverPath) override;
  // The names of a server folder's sub-folders in natural order; nothing when
  // it is no folder or there is no answer. Blocks its caller.
  std::optional<std::vector<std::string>> folders(const std::string& serverFolder);
  // The folder's physical path on the server ("~" is the home folder); nothing
  // when it is no folder or there is no answer. Blocks its caller.
  std::optional<std::string> resolveFolder(const std::string& path);
  // Whether polling stands in for the watch.
  bool limited() const;
  // Whether a watch process runs.
  bool watching() const;

  // The mirror's callbacks. openFiles runs on the mirror queue and answers
  // the mirror paths open in the editor; the others are called on the main queue.
  void setOpenFiles(std::function<std::set<std::string>()> callback);
  void setOnCaseCollision(std::function<void(const std::string& refused, const std::string& owner)> callback);
  void setOnRepositoryMoved(std::function<void()> callback);
  // A root's listing came back cut short (past the remote program's budget
  // of entries or bytes, or an answer past the limit kept): the mirror kept
  // what it has of that root, and removed nothing. Gets the server root.
  void setOnListingCut(std::function<void(const std::string& root)> callback);

  // --- The mirror: fetch and save back. Paths are mirror paths. Completions
  // run on the main queue, but for a path outside the mirror, which fails at
  // once on the caller's thread.

  // Brings the file's contents from the server; calls for one path share one download.
  void fetch(const std::string& local, RemoteCompletion completion = {});
  // Fetches the files and waits until all are done or `timeout` seconds passed.
  void fetchAndWait(const std::vector<std::string>& locals, double timeout);
  // Sends a saved mirror file to the server, with the server time it was
  // based on as the change check. The save is pending (and written to the
  // pending-saves file) before this returns, until the server has it. A
  // folder fails at once, as a path outside the mirror does.
  void push(const std::string& local, RemoteCompletion completion = {});
  // The editor's save left this file empty on purpose: its next save goes through.
  void didSaveEmpty(const std::string& local);
  // Settles a conflict: the mirror's copy is written over the server's.
  void keepMine(const std::string& local);
  // Settles a conflict: the pending save is dropped and the server's copy fetched.
  void keepTheirs(const std::string& local);
  // Whether the file has a pending save.
  bool isSaving(const std::string& local) const;
  // Whether the shared pending-saves record holds a save, or may (it does not read whole).
  bool hasPendingSaves() const;
  // Runs a shell script on the server, then lists the affected server paths again.
  tl::expected<void, RemoteFailure> perform(const std::string& script, const std::vector<std::string>& affecting);
  // Lists each server path again into the mirror; blocks up to the refresh limit.
  void refresh(const std::vector<std::string>& serverPaths);
  void setOnSaveConflict(std::function<void(const std::string& local)> callback);
  void setOnPendingSaves(std::function<void(std::int64_t count)> callback);

  // The relay socket on the server: the run folder, "/", the socket tag and
  // "-control.sock"; absent while there is no run folder.
  std::optional<std::string> relaySocket() const;
  // The relay's process id on the server, once it reported one within
  // `timeout` seconds; absent otherwise. Blocks its caller.
  std::optional<std::int64_t> waitForRelay(double timeout) const;
  // Whether the relay ended quickly too often and runs idle until the next ready.
  bool relayLimited() const;

  // The person wants the connection up; quiet: ask nothing (batch mode).
  void connect(bool quiet);
  // Retry at once instead of waiting, or check a ready connection.
  // `handled` runs on the connection queue once the try was decided and, on a
  // ready connection, the probe's answer was handled.
  void tryNow(std::function<void()> handled = {});
  // Stops everything and returns to idle.
  void disconnect();
  // Stops everything now and ends the master through its socket, keeping the
  // state; blocks its caller. Never from the connection's queue.
  void endForQuit();
  // Whether the master answers the control check (blocks up to its limit).
  bool isMasterRunning();

  // Runs a shell script on the server over the master, blocking up to
  // `timeout` seconds (status 124, errors "Timed out." past it; the script's
  // processes on the server are ended too). Nothing when the connection is
  // neither ready nor preparing itself, no command slot came free in time, or
  // ssh could not be started. With an output file, standard output streams
  // into it.
  std::optional<RemoteResult> run(const std::string& script, const std::optional<std::string>& stdinBytes,
                                  double timeout) override;
  std::optional<RemoteResult> run(const std::string& script, const std::optional<std::string>& stdinBytes,
                                  double timeout, const std::optional<std::string>& outputFile);

  // ssh's argument lists: "-F" and VESK_SSH_CONFIG when set; the master's
  // (quiet: batch mode first); a client's riding on the master, without
  // destination; one unmarked script run by a client.
  std::vector<std::string> configArguments() const;
  std::vector<std::string> masterArguments(bool quiet) const;
  std::vector<std::string> clientArguments(bool tty) const;
  std::vector<std::string> commandArguments(const std::string& script) const;

  // Terminals and port forwards (terminal_connection.cc, port_forward.cc).
  // Slot 0 is the main master; slot n >= 1 has an extra master of its own
  // on controlPath + "-t" + n. Each call blocks its caller while ssh runs.
  static constexpr int terminalsOnMainConnection = 3;
  static constexpr int terminalsPerExtraConnection = 8;
  // The control socket of a slot: controlPath for slots below 1.
  std::string terminalControlPath(int slot) const;
  // ssh's arguments for a terminal running `script` over the master of `slot`.
  std::vector<std::string> terminalArguments(const std::string& script, int slot) const;
  // Makes sure the master of `slot` runs: true when it answers or was started.
  bool ensureTerminalConnection(int slot);
  // Whether the master of `slot` carries a command; true for slot 0 untested.
  bool terminalConnectionAnswers(int slot) const;
  // A server port reachable on this machine's 127.0.0.1: the local port, or
  // nothing when ssh failed or nine candidate ports were taken. A preferred
  // port of 0 asks for any; one outside 0 to 65535 gives nothing.
  std::optional<int> forwardToServer(int remotePort, std::optional<int> preferredLocalPort);
  // A port of this machine reachable on the server's 127.0.0.1: the server
  // port (the preferred one, else one the server chose), or nothing. Every
  // user of the server can connect to it: prefer forwardSocketToMac.
  std::optional<int> forwardToMac(int localPort, std::optional<int> preferredRemotePort);
  // A port of this machine reachable through a new unix socket in the
  // private run folder on the server, which only this user can open: the
  // socket's server path, or nothing without a run folder or when ssh failed.
  std::optional<std::string> forwardSocketToMac(int localPort);
  // Removes a forward made by forwardToServer; the result is not checked.
  void cancelForward(int localPort, int remotePort);
  // Removes a forward made by forwardSocketToMac, and its socket file on the
  // server once ssh cancelled it (a forward that lives keeps its socket).
  void cancelSocketForward(const std::string& socketPath, int localPort);
  // Whether something on 127.0.0.1 at the port (0 to 65535) accepts a
  // connection and keeps it open for `wait` seconds or answers within them.
  static bool portAnswers(int port, double wait = 0.7);

  // Runs a local process to its end or its limit; nothing when it cannot be started.
  static std::optional<RemoteResult> runProcess(const RemoteProcessRequest& request,
                                                const RemoteProcessLimits& limits = {});
  // Ends masters left by earlier runs: every "s-" socket in the folder not kept.
  static void endLeftovers(const std::string& folder, const std::set<std::string>& keeping, double timeout = 3);
  // Whether ssh may be given the destination (SSHConfigFile::isUsableDestination).
  // A connection to any other fails at once with refusedDestinationSentence
  // and runs no ssh.
  static bool isUsableDestination(std::string_view destination);
  static constexpr const char* refusedDestinationSentence =
      "That server name can't be used: a user or host name holds only letters, digits, \".\", \"-\" and \"_\" "
      "and doesn't start with \"-\", and a port is a number.";
  // The sentence shown for a master that ended with ssh's error text.
  static std::string explain(std::string_view errors, std::string_view destination);
  // Whether ssh's error text says the server refused one more session.
  static bool isSessionRefusal(std::string_view errors);
  // The wait before reconnect number `attempt`: first, doubled each time, capped.
  static double retryDelay(std::int64_t attempt, const RemoteTimings& timings);

  // The build's file name for a server kind ("linux x86_64", any case), or nothing.
  static std::optional<std::string> helperName(std::string_view kind);
  // The machine tag as it goes into the relay socket's name on the server:
  // the tag itself when it is made of safe file-name characters and the
  // socket path stays within 107 bytes; else a shortened form with 8 hex
  // digits of its SHA-256.
  static std::string socketTag(std::string_view tag, std::string_view runDirectory);
  // Writes one line feed to a pipe, only when that cannot block.
  static void beat(int fd);

 private:
  struct Token {};

 public:
  RemoteConnection(Token, RemoteConnectionOptions options);

 private:
  // A flag under its own lock: lets commands through while preparing.
  class Flag {
   public:
    bool get() const;
    void set(bool value);

   private:
    mutable std::mutex lock_;
    bool stored_ = false;
  };

  std::optional<RemoteResult> exec(const std::string& script, const std::optional<std::string>& stdinBytes,
                                   double timeout, const std::optional<std::string>& outputFile);
  // exec with an input file, telling what became of the transfer's files;
  // output goes to the file made anew at `outputFile`, or to `outputFd`
  // (which stays the caller's). With `keptCopy` it is a copy kept by its
  // digest: the digest is taken on the way, and its bytes are on the disk
  // before the command's end is told (else the file failed).
  std::optional<RemoteProcessOutcome> execute(const std::string& script, const std::optional<std::string>& stdinBytes,
                                              const std::optional<RemoteInputFile>& inputFile, double timeout,
                                              const std::optional<std::string>& outputFile, int outputFd = -1,
                                              bool keptCopy = false);
  // Whether run's gate lets a command through.
  bool mayRun() const;
  void endOnServer(const std::string& processId);
  std::optional<RemoteResult> controlCommand(const std::string& verb, double timeout) const;

  // Connection queue only.
  void startMaster(bool reconnecting);
  void readMasterErrors();
  void waitForMaster(std::uint64_t generation, bool reconnecting, std::chrono::steady_clock::time_point deadline);
  void prepared(std::uint64_t generation, const std::optional<std::string>& error, bool gone);
  bool isMasterHealthy() const;
  void afterReady();
  void masterEnded(std::uint64_t generation);
  bool masterRuns() const;
  void terminateMaster();
  void startHeartbeat();
  void stopHeartbeat();
  void heartbeat();
  struct RelayRun;
  void startRelay();
  void stopRelay();
  void relayEnded(const std::shared_ptr<RelayRun>& run);
  void cancelRetry();
  void forgetMaster();
  void endTerminalConnections();
  struct WatchRun;
  void startWatcher();
  void stopWatcher();
  void watcherEnded(const std::shared_ptr<WatchRun>& run);

  // Mirror queue only (remote_mirror_listing.cc, remote_mirror_saves.cc).
  struct MirrorState;
  struct Listing;
  using Events = std::vector<RemoteRecordReader::Event>;
  Listing listRoot(const std::string& command, double timeout);
  // The bytes of records a listing may bring: within the answer's limit.
  std::int64_t listingBytes() const;
  // Tells the app a root's listing was cut short.
  void tellCut(const std::string& root);
  void scanRoot(const std::string& root, int depth, bool removal);
  void applyListing(const std::string& root, const std::vector<RemoteRecord>& records, bool removal);
  void applyEvent(const RemoteRecord& record, const std::set<std::string>& openFiles);
  bool claim(const std::string& serverPath);
  // Places one record; answers whether the file should now be fetched. Any
  // thread while the mirror queue waits for it.
  bool place(const RemoteRecord& record, const std::string& local, const std::set<std::string>& openFiles);
  // What a mirror file holds against its base (what the mirror last placed
  // in it): nothing (a placeholder), the base itself, something else, or
  // content with no base known. Any thread.
  enum class Copy { placeholder, clean, edited, unknown, foreign };
  Copy copyState(const std::string& serverPath, const std::string& local, const struct stat& status) const;
  static Copy copyOf(const PendingSavesRecord::Base* base, const std::string& local, const struct stat& status);
  // Tells the person of a copy held as a conflict, and how many saves are pending.
  void tellHeld(const std::string& local);
  // A mirror file that may hold the person's edit is never truncated,
  // replaced or removed: a copy that is not its base (or whose edits are
  // not known, since the record was found damaged or could not be read)
  // becomes a pending save, whatever the record said. One with a base is
  // sent with the base's time as the change check; one without waits for
  // the person as a conflict. Answers whether it held the file. The copy is
  // read at `readFrom` when given (one taken out of the mirror). Any thread.
  bool holdEdit(const std::string& serverPath, const std::string& local, const struct stat& status,
                const std::string& readFrom = {});
  // The same for every file below a mirror folder, read below `readFolder`
  // when given (the folder taken out of the mirror); answers whether any was held.
  bool holdEditsBelow(const std::string& localFolder, const std::string& readFolder = {});
  // Takes a mirror entry the server no longer has out of the mirror in one
  // step, judges what was taken out (a file with content against its base,
  // a folder file by file) and puts it back when it holds an edit, a pending
  // save or anything the mirror did not make: an edit saved up to the
  // moment it was taken out is judged. Answers whether the entry is gone.
  bool removeEntry(const std::string& serverPath, const std::string& local);
  // Turns a mirror file back into a placeholder with `time`: a placeholder
  // takes its place in one step, and the copy taken out goes back when it
  // holds an edit. Never cuts a file in place: another name of the copy
  // keeps its bytes. Answers whether the placeholder stayed.
  bool emptyCopy(const std::string& serverPath, const std::string& local, std::int64_t time);
  // The private folder beside the mirror for downloads and what the mirror took out.
  std::string downloadsFolder() const;
  // Puts back what a take-out cut short by a kill left aside (found by the
  // note of its place): at its name when nothing is there or only what the
  // mirror put in its stead, else kept beside that name and held for the
  // person; what is only the mirror's own (a placeholder, a download) is
  // removed. Places held by a running take-out are left to it.
  void recoverTakeOuts();
  // Runs the test hook of a mirror step, when one is set.
  void step(std::string_view name, const std::string& local) const;
  // The bases of a server path and of every path below it are of files gone.
  void forgetBasesAt(const std::string& serverPath);
  // The base of a file the mirror just placed, as it now is.
  PendingSavesRecord::Base placedBase(const std::string& local, const struct stat& placed, std::int64_t time,
                                      std::string digest) const;
  // The mirror file was compared with the server and holds nothing unsent.
  void checked(const std::string& serverPath);
  bool savesUnknown() const;
  bool isUnchecked(const std::string& serverPath) const;
  void placeAll(const std::vector<const RemoteRecord*>& records, const std::set<std::string>& openFiles);
  void handleWatchEvents(const Events& events);
  void setLimited(bool limited);
  void poll();
  std::set<std::string> openFilesNow();
  bool holdsPendingSave(const std::string& serverPath) const;
  void startFetch(const std::string& local, RemoteCompletion completion);
  struct Download;
  void finishFetch(const std::string& local, tl::expected<void, RemoteFailure> result, Download& state);
  void startUpload(const std::string& local, const std::string& serverPath, bool overwrite,
                   RemoteCompletion completion);
  struct UploadResult;
  void finishUpload(const std::string& local, const std::string& serverPath, const UploadResult& result,
                    RemoteCompletion completion);
  void retryPendingSaves();
  void refreshOne(const std::string& serverPath);

  // Any thread.
  // The server's record of one path, asked of the remote program; nothing without an answer.
  std::optional<RemoteRecord> askRecord(const std::string& binDirectory, const std::string& serverPath);
  tl::expected<void, RemoteFailure> download(const std::string& local, const std::string& serverPath,
                                             Download& state);
  // The copy a fetch replaced, kept for the next large download to write
  // over: keepSpare keeps the file at `path` (answers whether it did; a spare
  // kept before goes), takeSpare hands it out once, dropSpare removes it.
  bool keepSpare(const std::string& path);
  std::optional<MirrorSpare> takeSpare();
  void dropSpare();
  UploadResult upload(const std::string& local, const std::string& serverPath, std::optional<std::int64_t> base);
  bool isSavingPath(const std::string& serverPath) const;
  // Changes the shared pending-saves record (read, merge, write under its
  // lock) and takes what it now holds as this connection's view. When the
  // record cannot be changed the changes go into its journal, and the view
  // is the record read with its journal; when not even that can be written
  // they stay in memory, to go with the next change that gets through, or
  // at quitting. Answers whether the record took them.
  bool changeSaves(std::vector<PendingSavesRecord::Change> changes);
  // The same, with the mirror state's record lock already held.
  bool changeSavesHeld(std::vector<PendingSavesRecord::Change> changes);
  // Runs `act` under the record's lock with the table as it is on disk, and
  // makes the changes it answers; when the lock is not had, with this
  // connection's view, the changes then going where changeSaves puts them.
  void withRecord(const std::function<std::vector<PendingSavesRecord::Change>(const PendingSavesRecord::Table&)>& act);
  // Notes a change for the record, made with the next one that is written.
  void noteChange(PendingSavesRecord::Change change);
  // Quitting: changes still in memory wait for the lock, or else leave the
  // mark that the record may lack changes.
  void flushSavesForQuit();
  // Takes the record anew when another app or connection changed it.
  void refreshSaves();
  void removePendingSave(const std::string& serverPath);
  void report(std::function<void()> work) const;
  // Runs `work` on `queue` after `seconds`, on the connection's timer source.
  std::shared_ptr<ScheduledWork> later(SerialQueue& queue, WaitPurpose purpose, double seconds,
                                       std::function<void()> work);
  static std::vector<int> candidatePorts(int preferred);
  std::optional<RemoteResult> runSsh(std::vector<std::string> arguments, double timeout) const;

  // Any thread.
  struct Preparation {
    std::optional<std::string> error;
    bool gone = false;
  };
  Preparation prepare();
  void installHelper(const std::string& kind, const std::string& home, const std::string& uid);
  void setState(RemoteState state);
  // The relay's reading thread and the tasks it starts.
  void relayFrame(const RelayFrames::Frame& frame, const std::shared_ptr<RelayRun>& run);
  void answerRequest(const RelayRequestHandler& handler, const std::string& body, std::int64_t id,
                     const std::shared_ptr<RelayRun>& run);
  void noteLive(const std::string& item, std::int64_t time);
  void noticedNoise();
  void toMain(std::function<void()> work) const;

  RemoteConnectionOptions options_;
  RemotePathMap map_;

  mutable std::mutex lock_;  // guards the fields below up to lastLiveStatus_
  RemoteState state_;
  std::optional<std::string> home_;
  std::string shell_ = "/bin/sh";
  std::optional<std::string> binDirectory_, runDirectory_, baseDirectory_;
  bool hasHelper_ = false;
  bool noiseReported_ = false;
  std::vector<std::string> excludes_{".git", ".DS_Store"};
  std::vector<std::string> roots_;  // a copy of the mirror queue's, for the watch start
  // The pending-saves record as this connection last read it, with its own
  // changes: the saves and their generations, pending paths of an earlier
  // file format whose names were repaired (never sent), mirror files not
  // compared with the server since the record was found damaged (whether
  // they hold unsent edits is not known), and the base of each mirror file.
  PendingSavesRecord::Table record_;
  // The record could not be read: which saves are pending is not known, and
  // only the bases tell which mirror files hold unsent edits; it is read
  // again at every chance.
  bool savesUnknown_ = false;
  std::unordered_map<std::string, RemoteRecord> records_;  // server path to its last known record
  std::optional<std::int64_t> relayPID_;
  std::uint64_t currentRelay_ = 0;  // the run whose "P" counts
  bool relayLimited_ = false;
  std::map<std::string, std::int64_t> lastLiveStatus_;

  mutable std::mutex callbacksLock_;
  std::function<void(const RemoteState&)> onState_;
  std::function<void()> onReady_, onShellNoise_;
  RelayRequestHandler onRelayRequest_;
  std::function<std::set<std::string>()> openFiles_;
  std::function<void(const std::string&, const std::string&)> onCaseCollision_;
  std::function<void()> onRepositoryMoved_;
  std::function<void(const std::string&)> onListingCut_;
  std::function<void(const std::string&)> onSaveConflict_;
  std::function<void(std::int64_t)> onPendingSaves_;

  // One spool replay at a time, so that a relay started again never hands
  // the same request over twice at once.
  std::shared_ptr<std::mutex> replayLock_ = std::make_shared<std::mutex>();

  Flag runningDuringPreparation_;
  std::counting_semaphore<2> commandSlots_{2};
  std::counting_semaphore<2> transferSlots_{2};
  // One lock per terminal slot; slots 9 and above share the last.
  std::array<std::mutex, 10> terminalConnectionLocks_;

  // The connection queue, declared before what lives on it so that it goes last.
  std::unique_ptr<SerialQueue> queue_;
  std::optional<ChildProcess> master_;
  std::unique_ptr<asio::posix::stream_descriptor> masterErrorPipe_;
  std::string masterErrors_;
  bool wanted_ = false;
  std::int64_t attempt_ = 0;
  std::uint64_t generation_ = 0;
  std::shared_ptr<ScheduledWork> retryWork_;
  bool isQuiet_ = false;
  std::shared_ptr<asio::steady_timer> heartbeatTimer_;
  std::shared_ptr<RelayRun> relay_;
  std::shared_ptr<ScheduledWork> relayRestart_;
  RestartBackoff relayBackoff_;
  std::uint64_t relayRuns_ = 0;
  std::shared_ptr<WatchRun> watcher_;
  std::shared_ptr<ScheduledWork> watchRestart_;
  RestartBackoff watchBackoff_;

  // The mirror queue, and the state that lives on it (whose timers go before the queue).
  std::unique_ptr<SerialQueue> mirrorQueue_;
  std::unique_ptr<MirrorState> mirror_;
};

}  // namespace vesk
