// What a connection keeps for its mirror on the mirror queue, and the boxes
// shared with other threads. Internal to the remote library.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "VeskCore/core/child_process.h"
#include "VeskCore/core/unique_fd.h"
#include "VeskCore/remote/mirror_spare.h"
#include "VeskCore/remote/remote_connection.h"

namespace vesk {

struct RemoteConnection::MirrorState {
  // Mirror queue only.
  std::vector<std::string> roots;
  std::unordered_map<std::string, std::string> foldedNames;  // folded key to the server path owning it
  std::set<std::string> onDemand;                            // server paths learned one at a time
  std::atomic<bool> limited{false};  // read from any thread
  std::shared_ptr<ScheduledWork> pollTimer;
  std::map<std::string, std::vector<RemoteCompletion>> inFlight;  // mirror path to who waits for its fetch
  std::set<std::string> uploading, savedAgain;                    // server paths
  std::set<std::string> takeTheirs;  // server paths whose next fetch replaces the person's copy
  std::set<std::string> rebased;     // server paths whose upload was tried again on a newer base

  // The one copy a fetch replaced that the next large download writes over,
  // under its own lock (downloads take it on their threads).
  std::mutex spareLock;
  std::optional<MirrorSpare> spare;

  // Files the editor saved empty on purpose (server paths), under their own lock.
  std::mutex emptiedLock;
  std::set<std::string> emptiedByEditor;

  // One change of the pending-saves record at a time in this connection; the
  // changes neither the record nor its journal could take yet, in order; and
  // the record and its journal as last read (device, inode, size, change
  // time), to tell when another changed them.
  std::mutex savesFileLock;
  std::vector<PendingSavesRecord::Change> unwritten;
  std::string recordSeen;
};

// One run of the watch: its ssh process and the pipe to its standard input.
// Connection queue only, but for the reader of its output.
struct RemoteConnection::WatchRun {
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  std::optional<ChildProcess> process;
  UniqueFd input;
};

// A listing's answer: its records, whether it is whole, whether it ran, and
// whether it was cut short by a budget or the answer's limit.
struct RemoteConnection::Listing {
  bool ran = false;
  bool complete = true;
  bool cut = false;
  std::vector<RemoteRecord> records;
};

// What one download knew of its file.
struct RemoteConnection::Download {
  std::string temporary;           // in the downloads folder
  UniqueFd file;                   // the temporary, held locked to the end of the fetch
  std::string digest;              // of the bytes it took, as they came
  std::int64_t time = 0;           // given to the file
  bool gone = false;               // the server has no such file
  struct stat before {};           // the mirror file when the download began
  bool existed = false;            // ... and whether there was one
};

// What an upload answered.
struct RemoteConnection::UploadResult {
  tl::expected<void, RemoteFailure> outcome;
  std::optional<std::int64_t> time;  // the server's new time of the file
  std::optional<std::int64_t> size;
  bool skipped = false;              // an empty placeholder, not sent
  std::optional<struct stat> sent;   // the mirror file as it was sent
  std::string digest;                // of the bytes sent
  std::uint64_t generation = 0;      // of the save the upload began with
  std::optional<std::int64_t> check; // the change check it went with
};

}  // namespace vesk
