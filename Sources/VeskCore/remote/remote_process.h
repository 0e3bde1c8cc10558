// Running one local process of a server connection (ssh and its control
// commands) to its end or its time limit, with optional input, an optional
// output file and the output marker cut away. Blocks the calling thread; any
// thread but the process layer's event thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "VeskCore/core/remote_servers.h"

namespace vesk {

// Standard input read from an open file instead of memory, for transfers.
struct RemoteInputFile {
  int fd = -1;            // read from offset 0; stays the caller's
  std::int64_t size = 0;  // exactly this many bytes are sent
  // Asked before the last byte goes; false keeps it back, so that the command
  // sees its input end one byte short and changes nothing.
  std::function<bool()> unchanged;
  // The digest of the bytes sent (MirrorFiles' text) is taken as they are read.
  bool digest = false;
};

// What a command's answer (output and errors) may hold in memory; past it
// the command is ended. Transfers write their output to files instead.
constexpr std::size_t kRemoteAnswerLimit = 64 << 20;

struct RemoteProcessRequest {
  std::string executable;                  // a path, never searched for
  std::vector<std::string> arguments;
  std::optional<std::string> input;        // written whole, then closed; absent: /dev/null
  double timeout = 30;                     // seconds until the process is ended
  // Standard output goes to this file, made anew (mode 0600); when it cannot
  // be made the output is discarded and the process still runs.
  std::optional<std::string> outputFile;
  // The child's whole environment; absent: this process's own.
  std::optional<std::map<std::string, std::string>> environment;
  bool marked = false;                     // cut everything before the output marker
  std::size_t answerLimit = kRemoteAnswerLimit;  // output and errors kept, in bytes
};

struct RemoteProcessLimits {
  double killAfter = 2;        // from SIGTERM at the time limit to SIGKILL
  double readerWait = 2;       // after the end, for the outputs to be drained
  double fileReaderWait = 30;  // the same when marked output streams to a file
};

struct RemoteProcessOutcome {
  // At the time limit: status 124, errors "Timed out."; past the answer
  // limit: status 125, errors "The server's answer was too long, so the
  // command was ended."
  RemoteResult result;
  bool timedOut = false;    // the time limit ended the process
  std::string errorsSeen;   // standard error as read before the time limit
  bool outputFileFailed = false;  // some output could not be written to the output file
  bool inputCut = false;          // an input file ended early, failed, or changed
  bool answerTooLong = false;     // the answer went past its limit and the process was ended
  // The digest (MirrorFiles' text) of the input file's bytes sent, and of the bytes
  // written to the output file, when asked for and all went.
  std::optional<std::string> inputDigest = std::nullopt;
  std::optional<std::string> outputDigest = std::nullopt;
};

// Status 124 with errors "Timed out.": a command past its time limit.
RemoteResult timedOutResult();

// The outcome; nothing only when the process could not be started.
std::optional<RemoteProcessOutcome> runRemoteProcess(const RemoteProcessRequest& request,
                                                     const RemoteProcessLimits& limits = {});

}  // namespace vesk
