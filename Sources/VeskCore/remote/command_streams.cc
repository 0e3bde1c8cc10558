#include "VeskCore/remote/command_streams.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "VeskCore/core/platform/full_sync.h"

namespace vesk {

namespace {

constexpr int kTransferPipeSize = 1 << 20;
constexpr std::size_t kFileChunk = 1 << 20;
// Bytes written to an output file go to the disk in steps of this size.
constexpr std::int64_t kWritebackStep = 8 << 20;
// A flushed output file is flushed again once this much more was written.
constexpr std::int64_t kFlushStep = 32 << 20;

int millisecondsUntil(CommandClock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - CommandClock::now()).count();
  if (left <= 0) return 0;
  return left > 1000000 ? 1000000 : static_cast<int>(left) + 1;
}

// The file's bytes to the disk; false when the disk did not take them. A
// file system that cannot flush keeps them as it keeps everything.
bool flushData(int fd) {
  const int code = platform::fullSync(fd);
  return code == 0 || code == EINVAL || code == EOPNOTSUPP;
}

// Ends a regular file at its descriptor's offset; false when it can't.
bool cutAtOffset(int fd) {
  struct stat status;
  if (::fstat(fd, &status) != 0) return false;
  if (!S_ISREG(status.st_mode)) return true;
  const off_t end = ::lseek(fd, 0, SEEK_CUR);
  return end >= 0 && (status.st_size <= end || ::ftruncate(fd, end) == 0);
}

void setNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

}  // namespace

CommandClock::time_point commandDeadline(CommandClock::time_point from, double seconds) {
  if (!(seconds > 0)) return from;
  if (seconds > 1e9) seconds = 1e9;
  return from + std::chrono::duration_cast<CommandClock::duration>(std::chrono::duration<double>(seconds));
}

PipeSignalBlock::PipeSignalBlock() {
  sigset_t pipeOnly;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeOnly, &old_);
}

PipeSignalBlock::~PipeSignalBlock() {
  if (raised_ && !sigismember(&old_, SIGPIPE)) {
    sigset_t pipeOnly, pending;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE)) {
      timespec zero{0, 0};
      sigtimedwait(&pipeOnly, nullptr, &zero);
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

StepFlusher::StepFlusher(int fd) : fd_(::fcntl(fd, F_DUPFD_CLOEXEC, 0)) {
  if (!fd_) {
    failed_ = true;
    return;
  }
  thread_ = std::thread([this] { run(); });
}

StepFlusher::~StepFlusher() { finish(false); }

void StepFlusher::wrote(std::int64_t size) {
  std::lock_guard guard(lock_);
  written_ = size;
  if (written_ - handed_ >= kWritebackStep) changed_.notify_one();
}

void StepFlusher::run() {
  std::unique_lock guard(lock_);
  while (true) {
    changed_.wait(guard, [&] { return stopping_ || written_ - handed_ >= kWritebackStep; });
    if (stopping_) return;
    const std::int64_t from = handed_, upTo = written_;
    const bool flush = upTo - flushed_ >= kFlushStep;
    guard.unlock();
    // Handing a step to the disk waits when the disk's queue is full: here,
    // not in the writer. Every few steps a flush waits for them.
    (void)::sync_file_range(fd_.get(), from, upTo - from, SYNC_FILE_RANGE_WRITE);
    const bool flushed = !flush || flushData(fd_.get());
    guard.lock();
    handed_ = upTo;
    if (!flush) continue;
    flushed_ = upTo;
    if (!flushed) failed_ = true;
  }
}

bool StepFlusher::finish(bool flushRest) {
  {
    std::lock_guard guard(lock_);
    if (stopping_) return !failed_;
    stopping_ = true;
  }
  changed_.notify_one();
  if (thread_.joinable()) thread_.join();
  if (!flushRest) failed_ = true;
  if (!failed_ && !flushData(fd_.get())) failed_ = true;
  fd_.reset();
  return !failed_;
}

UniqueFd makeOutputFile(const std::string& path) {
  ::unlink(path.c_str());
  return UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
}

RemoteResult answerTooLongResult() {
  return RemoteResult{125, {}, "The server's answer was too long, so the command was ended.", false};
}

CommandStreams::CommandStreams(UniqueFd input, std::optional<std::string> inputBytes, UniqueFd output,
                               UniqueFd errors, UniqueFd markedFile, bool toFile,
                               std::optional<RemoteInputFile> inputFile, std::size_t answerLimit,
                               bool digestOutput, bool flushOutput)
    : input_(std::move(input)), output_(std::move(output)), errors_(std::move(errors)), file_(std::move(markedFile)),
      toFile_(toFile), inputFile_(std::move(inputFile)), answerLimit_(answerLimit) {
  if (inputFile_ && inputFile_->digest) inputHash_ = std::make_unique<MirrorFiles::DigestStream>();
  if (toFile_ && digestOutput) outputHash_ = std::make_unique<MirrorFiles::DigestStream>();
  for (const UniqueFd* fd : {&input_, &output_, &errors_}) {
    if (*fd) setNonBlocking(fd->get());
  }
  // Transfers move megabytes: larger pipes mean fewer rounds (best effort).
  if (inputFile_ && input_) ::fcntl(input_.get(), F_SETPIPE_SZ, kTransferPipeSize);
  if (toFile_ && output_) ::fcntl(output_.get(), F_SETPIPE_SZ, kTransferPipeSize);
  // Output for a file that could not be made goes nowhere: that is a failure.
  if (toFile_ && !file_) fileFailed_ = true;
  if (toFile_ && file_ && flushOutput) flusher_ = std::make_unique<StepFlusher>(file_.get());
  if (inputBytes) inputBytes_ = std::move(*inputBytes);
  // Nothing to give: end of input at once.
  if (inputFile_ ? inputFile_->size <= 0 : inputBytes_.empty()) input_.reset();
}

std::size_t CommandStreams::room() const {
  const std::size_t kept = rawOutput_.size() + errorText_.size() + start_.held.size();
  return kept >= answerLimit_ ? 0 : answerLimit_ - kept;
}

void CommandStreams::overflow() {
  overflowed_ = true;
  if (toFile_) fileFailed_ = true;
  output_.reset();
  errors_.reset();
  input_.reset();
  file_.reset();
  std::string().swap(rawOutput_);
}

void CommandStreams::readOutput() {
  if (toFile_ && start_.found && file_ && !fileFailed_ && !outputHash_ && !spliceUnsupported_ && spliceToFile()) {
    return;
  }
  if (toFile_ && start_.found && outputHash_) {
    // Past the marker the bytes are the file's as they are: written, then
    // digested while they are still in the processor's cache.
    if (!outputBuffer_) outputBuffer_ = std::make_unique<char[]>(kFileChunk);
    ssize_t n = ::read(output_.get(), outputBuffer_.get(), kFileChunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n <= 0) {
      output_.reset();
      writeToFile(start_.finish());
      endFile();
      return;
    }
    writeToFile(std::string_view(outputBuffer_.get(), static_cast<std::size_t>(n)));
    return;
  }
  std::array<char, 65536> buffer;
  // Charged before it is read: one byte past the room tells the answer is too long.
  const std::size_t left = room();
  const bool kept = !toFile_ || !start_.found;
  const std::size_t want = kept ? std::min(buffer.size(), left + 1) : buffer.size();
  ssize_t n = ::read(output_.get(), buffer.data(), want);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  if (n <= 0) {
    output_.reset();
    if (toFile_) {
      writeToFile(start_.finish());
      endFile();
    }
    return;
  }
  if (kept && static_cast<std::size_t>(n) > left) {
    overflow();
    return;
  }
  std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
  if (toFile_) {
    writeToFile(start_.feed(chunk));
  } else {
    rawOutput_.append(chunk);
  }
}

// Past the marker, a transfer's bytes go from the pipe into the file inside
// the kernel: no copy through this process. False when the pipe cannot be
// spliced here or the file failed: the caller reads instead.
bool CommandStreams::spliceToFile() {
  ssize_t n;
  do {
    n = ::splice(output_.get(), nullptr, file_.get(), nullptr, kFileChunk, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    wroteToFile(n);
    return true;
  }
  if (n < 0 && errno == EAGAIN) return true;
  if (n == 0) {
    output_.reset();
    endFile();
    return true;
  }
  if (errno == EINVAL || errno == ENOSYS || errno == EBADF) {
    spliceUnsupported_ = true;
  } else {
    fileFailed_ = true;  // the file took no more; the rest is read and dropped
  }
  return false;
}

void CommandStreams::writeToFile(std::string_view bytes) {
  if (bytes.empty()) return;
  if (writeFileBytes(bytes) && outputHash_) outputHash_->update(bytes);
}

bool CommandStreams::writeFileBytes(std::string_view bytes) {
  // A file that fails to take a chunk does not stop the reading; the failure is told.
  if (!file_ || !writeAll(file_.get(), bytes)) {
    fileFailed_ = true;
    return false;
  }
  wroteToFile(static_cast<std::int64_t>(bytes.size()));
  return true;
}

// The disk takes the written bytes while the rest is on its way: a large
// download is then mostly on the disk when it is renamed into place, and the
// rename (which has some file systems write out the whole file first) is quick.
void CommandStreams::wroteToFile(std::int64_t count) {
  fileWritten_ += count;
  // A flushed file is handed to the disk by its flusher.
  if (flusher_) {
    flusher_->wrote(fileWritten_);
    return;
  }
  if (fileWritten_ - handedToDisk_ < kWritebackStep) return;
  (void)::sync_file_range(file_.get(), handedToDisk_, fileWritten_ - handedToDisk_, SYNC_FILE_RANGE_WRITE);
  handedToDisk_ = fileWritten_;
}

void CommandStreams::endFile() {
  // A file written over from its start may reach past the output's end: the
  // rest goes before the last flush, so that the flush holds the size too.
  if (file_ && !fileFailed_ && !cutAtOffset(file_.get())) fileFailed_ = true;
  if (flusher_ && !flusher_->finish(!fileFailed_)) fileFailed_ = true;
  file_.reset();
}

void CommandStreams::readErrors() {
  std::array<char, 16384> buffer;
  const std::size_t left = room();
  ssize_t n = ::read(errors_.get(), buffer.data(), std::min(buffer.size(), left + 1));
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  if (n <= 0) {
    errors_.reset();
    return;
  }
  if (static_cast<std::size_t>(n) > left) {
    overflow();
    return;
  }
  errorText_.append(buffer.data(), static_cast<std::size_t>(n));
}

void CommandStreams::writeInput() {
  if (inputFile_) {
    writeInputFile();
    return;
  }
  while (inputDone_ < inputBytes_.size()) {
    ssize_t n = ::write(input_.get(), inputBytes_.data() + inputDone_, inputBytes_.size() - inputDone_);
    if (n > 0) {
      inputDone_ += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    if (n < 0 && errno == EPIPE) signals_.raised();
    break;  // the reader is gone: the rest is dropped
  }
  input_.reset();  // closing tells the command there is no more
}

void CommandStreams::writeInputFile() {
  const std::int64_t size = inputFile_->size;
  while (true) {
    if (chunkDone_ == chunk_.size()) {
      if (fileRead_ == size) break;
      // The last byte goes only when the file is still the one being sent.
      std::int64_t end = size - 1;
      if (fileRead_ == end) {
        if (inputFile_->unchanged && !inputFile_->unchanged()) {
          inputCut_ = true;
          break;
        }
        end = size;
      }
      const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(end - fileRead_, kFileChunk));
      chunk_.resize(want);
      ssize_t n;
      do {
        n = ::pread(inputFile_->fd, chunk_.data(), want, static_cast<off_t>(fileRead_));
      } while (n < 0 && errno == EINTR);
      if (n <= 0) {
        inputCut_ = true;
        break;
      }
      chunk_.resize(static_cast<std::size_t>(n));
      chunkDone_ = 0;
      fileRead_ += n;
      if (inputHash_) inputHash_->update(chunk_);
    }
    ssize_t n = ::write(input_.get(), chunk_.data() + chunkDone_, chunk_.size() - chunkDone_);
    if (n > 0) {
      chunkDone_ += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    if (n < 0 && errno == EPIPE) signals_.raised();
    break;  // the reader is gone: the rest is dropped
  }
  chunk_.clear();
  chunk_.shrink_to_fit();
  chunkDone_ = 0;
  input_.reset();
}

std::optional<std::string> CommandStreams::inputDigest() {
  if (!inputHash_ || inputCut_ || !inputFile_ || fileRead_ != inputFile_->size) return std::nullopt;
  auto digest = inputHash_->finish();
  inputHash_.reset();
  return digest;
}

std::optional<std::string> CommandStreams::outputDigest() {
  if (!outputHash_ || fileFailed_) return std::nullopt;
  auto digest = outputHash_->finish();
  outputHash_.reset();
  return digest;
}

RemoteResult CommandStreams::result(int status, bool marked) {
  RemoteResult out;
  out.status = status;
  out.errors = errorText_;
  if (toFile_) {
    out.noise = start_.noise;
  } else if (marked) {
    auto [output, noise] = RemoteOutputStart::strip(rawOutput_);
    out.output = std::move(output);
    out.noise = noise;
  } else {
    out.output = std::move(rawOutput_);
  }
  return out;
}

bool CommandStreams::pump(int extra, CommandClock::time_point deadline) {
  std::array<pollfd, 4> fds{};
  nfds_t count = 0;
  int outputAt = -1, errorsAt = -1, inputAt = -1, extraAt = -1;
  if (output_) outputAt = static_cast<int>(count), fds[count++] = {output_.get(), POLLIN, 0};
  if (errors_) errorsAt = static_cast<int>(count), fds[count++] = {errors_.get(), POLLIN, 0};
  if (input_) inputAt = static_cast<int>(count), fds[count++] = {input_.get(), POLLOUT, 0};
  if (extra >= 0) extraAt = static_cast<int>(count), fds[count++] = {extra, POLLIN, 0};
  int ready = ::poll(fds.data(), count, millisecondsUntil(deadline));
  if (ready <= 0) return false;
  if (outputAt >= 0 && fds[outputAt].revents) readOutput();
  if (errorsAt >= 0 && fds[errorsAt].revents) readErrors();
  if (inputAt >= 0 && fds[inputAt].revents) writeInput();
  return extraAt >= 0 && fds[extraAt].revents;
}

}  // namespace vesk
