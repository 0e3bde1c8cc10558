// One command over a running OpenSSH master, asked for directly on its
// control socket in the master's multiplexing protocol, so that a command
// costs no ssh process of its own: the master gets the command's three
// streams and tells its exit status. Nothing prompts and nothing connects
// anew; without a master the command fails as ssh does. Blocks the calling
// thread; any thread.
#pragma once

#include <optional>
#include <string>

#include "VeskCore/remote/remote_process.h"

namespace vesk {

struct MuxCommandRequest {
  std::string controlPath;                 // the master's control socket
  std::string command;                     // the remote command line, run by the login shell
  std::optional<std::string> input;        // written whole, then closed; absent: /dev/null
  std::optional<RemoteInputFile> inputFile;  // in place of `input`: streamed from a file
  double timeout = 30;                     // seconds until the session is ended
  std::optional<std::string> outputFile;   // standard output goes here, as for local processes
  int outputFd = -1;                       // or to a copy of this descriptor, which stays the caller's
  bool digestOutput = false;               // the digest of what goes to the file is taken as it passes
  bool flushOutput = false;                // the file's bytes are on the disk before the output ends
  bool marked = false;                     // cut everything before the output marker
  std::size_t answerLimit = kRemoteAnswerLimit;  // output and errors kept, in bytes; past it the session is ended
};

// The outcome: the command's exit status; 255 when the master could not be
// reached, refused the session or closed it without a status, with errors
// in ssh's words ("session request failed: ..."); 124 at the time limit,
// and 125 past the answer limit, when the session is closed. Nothing only
// when no socket could be made.
std::optional<RemoteProcessOutcome> runMuxCommand(const MuxCommandRequest& request,
                                                  const RemoteProcessLimits& limits = {});

}  // namespace vesk
