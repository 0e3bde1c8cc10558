// The three streams of one command as the calling thread drives them: input
// written as the reader takes it, output and errors drained while the command
// runs, output optionally streamed through the marker cut into a file.
// Internal to the remote library; one object per command, one thread.
#pragma once

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "VeskCore/core/remote_servers.h"
#include "VeskCore/core/unique_fd.h"
#include "VeskCore/remote/mirror_files.h"
#include "VeskCore/remote/remote_process.h"
#include "VeskCore/remote/remote_shell.h"

namespace vesk {

using CommandClock = std::chrono::steady_clock;

// `seconds` after `from`, saturating.
CommandClock::time_point commandDeadline(CommandClock::time_point from, double seconds);

// Keeps SIGPIPE from this thread while input is written to a reader that may
// be gone; such a write fails with EPIPE and the pending signal is dropped.
class PipeSignalBlock {
 public:
  PipeSignalBlock();
  ~PipeSignalBlock();
  PipeSignalBlock(const PipeSignalBlock&) = delete;
  PipeSignalBlock& operator=(const PipeSignalBlock&) = delete;
  void raised() { raised_ = true; }

 private:
  sigset_t old_;
  bool raised_ = false;
};

// Hands a file that another thread is writing to the disk and flushes it,
// a step behind the writer, on a thread of its own: the writer never waits
// for the disk (nor for its queue), and the flush at the end has only the
// last step left to do.
class StepFlusher {
 public:
  // Works on a descriptor of its own for the file `fd` names.
  explicit StepFlusher(int fd);
  ~StepFlusher();
  StepFlusher(const StepFlusher&) = delete;
  StepFlusher& operator=(const StepFlusher&) = delete;
  // The file now holds `size` bytes.
  void wrote(std::int64_t size);
  // Stops; with `flushRest`, flushes what is left first. Whether every
  // flush took the file's bytes to the disk (false once stopped without).
  bool finish(bool flushRest);

 private:
  void run();

  UniqueFd fd_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::int64_t written_ = 0, handed_ = 0, flushed_ = 0;
  bool stopping_ = false, failed_ = false;
  std::thread thread_;
};

class CommandStreams {
 public:
  // Output to a file is streamed through the marker cut (marked) or written
  // by the command itself (then `output` is empty here).
  // An input file, when given, is streamed in place of the input bytes.
  // Output and errors kept in memory stay within `answerLimit` bytes: a
  // read asks for no more than the room left and one byte, and the first
  // byte past it ends the reading (see overflowed()).
  // With `digestOutput`, the bytes written to the file pass through this
  // process, and their digest is taken on the way (on a thread of its own).
  // With `flushOutput`, they are flushed to the disk as they come, and the
  // output ends only once all of them are there (else the file failed).
  // A regular output file ends where the output did: what it held past
  // that (a file written over from its start) is cut.
  CommandStreams(UniqueFd input, std::optional<std::string> inputBytes, UniqueFd output, UniqueFd errors,
                 UniqueFd markedFile, bool toFile, std::optional<RemoteInputFile> inputFile = std::nullopt,
                 std::size_t answerLimit = kRemoteAnswerLimit, bool digestOutput = false,
                 bool flushOutput = false);

  // One round of events until `deadline`; true when `extra` became readable.
  bool pump(int extra, CommandClock::time_point deadline);
  bool readersDone() const { return !output_ && !errors_; }
  bool outputDone() const { return !output_; }
  void closeInput() { input_.reset(); }

  // What was read, as the result of a command that ended with `status`:
  // marked output without its login noise.
  RemoteResult result(int status, bool marked);
  const std::string& errorsSoFar() const { return errorText_; }
  // Some output could not be written to the file.
  bool fileFailed() const { return fileFailed_; }
  // The input file ended early, could not be read, or changed before its last byte.
  bool inputCut() const { return inputCut_; }
  // The digest (MirrorFiles' text) of the input file's bytes, when asked for and
  // all were sent; of the bytes written to the output file, when asked for
  // and the file took them all. Each once, after the streams ended.
  std::optional<std::string> inputDigest();
  std::optional<std::string> outputDigest();
  // The answer went past its limit: nothing more is read or kept, the
  // output is dropped, and the command must be ended.
  bool overflowed() const { return overflowed_; }

 private:
  void readOutput();
  void readErrors();
  // What may still be kept in memory.
  std::size_t room() const;
  void overflow();
  void writeInput();
  void writeInputFile();
  void writeToFile(std::string_view bytes);
  bool writeFileBytes(std::string_view bytes);
  // The buffer being filled goes to the digest with what it holds.
  void wroteToFile(std::int64_t count);
  bool spliceToFile();
  // The output file has all its bytes: the last of them go to the disk.
  void endFile();

  PipeSignalBlock signals_;
  UniqueFd input_, output_, errors_;
  std::string inputBytes_;
  std::size_t inputDone_ = 0;
  std::string rawOutput_;
  std::string errorText_;
  UniqueFd file_;
  bool toFile_ = false;
  RemoteOutputStart start_;
  bool fileFailed_ = false;
  bool spliceUnsupported_ = false;
  std::int64_t fileWritten_ = 0;   // bytes in the output file
  std::int64_t handedToDisk_ = 0;  // of those, sent on to the disk
  std::optional<RemoteInputFile> inputFile_;
  std::string chunk_;            // read from the input file, not yet written
  std::size_t chunkDone_ = 0;    // of chunk_, written
  std::int64_t fileRead_ = 0;    // of the input file, read into chunks
  bool inputCut_ = false;
  std::size_t answerLimit_;
  bool overflowed_ = false;
  std::unique_ptr<MirrorFiles::DigestStream> inputHash_;
  std::unique_ptr<MirrorFiles::DigestStream> outputHash_;  // output on its way to the file, when it is digested
  std::unique_ptr<char[]> outputBuffer_;                   // what is read past the marker, when digested
  std::unique_ptr<StepFlusher> flusher_;
};

// The result of a command whose answer went past its limit: status 125,
// errors "The server's answer was too long, so the command was ended.".
RemoteResult answerTooLongResult();

// Opens the output file anew (unlinking what was there), mode 0600; empty
// when it cannot be made.
UniqueFd makeOutputFile(const std::string& path);

}  // namespace vesk
