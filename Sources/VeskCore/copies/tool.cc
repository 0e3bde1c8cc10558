#include "VeskCore/copies/tool.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <memory>
#include <mutex>

#include "VeskCore/core/child_process.h"
#include "VeskCore/core/unique_fd.h"
#include "VeskCore/core/utf8_text.h"

extern char** environ;

namespace vesk::Tool {
namespace {

std::map<std::string, std::string> ownEnvironment() {
  std::map<std::string, std::string> variables;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view line = *entry;
    auto equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    variables.emplace(std::string(line.substr(0, equals)), std::string(line.substr(equals + 1)));
  }
  return variables;
}

// The length of an unfinished UTF-8 sequence at the end of `bytes` (0 to 3),
// held back from the echo until the rest of the character arrives.
std::size_t unfinishedTail(std::string_view bytes) {
  for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
    auto byte = static_cast<unsigned char>(bytes[bytes.size() - back]);
    if ((byte & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
    return length > back ? back : 0;
  }
  return 0;
}

// What the event thread tells the reading thread: the program's end.
struct EndSignal {
  std::mutex mutex;
  std::optional<ProcessExit> exit;
  bool timedOut = false;
  UniqueFd wakeWrite;
};

// Output kept up to a limit, dropping from the front.
struct KeptOutput {
  std::string bytes;
  std::size_t limit = kKeptOutputBytes;
  std::uint64_t dropped = 0;

  void add(std::string_view piece) {
    bytes.append(piece);
    // Trimmed in large steps so that a long output is not moved for every read.
    if (bytes.size() > limit + limit / 2 + 65536) trim();
  }
  void trim() {
    if (bytes.size() <= limit) return;
    std::size_t cut = bytes.size() - limit;
    // Start at a character, not in the middle of one.
    while (cut < bytes.size() && cut - (bytes.size() - limit) < 3 &&
           (static_cast<unsigned char>(bytes[cut]) & 0xC0) == 0x80) {
      ++cut;
    }
    bytes.erase(0, cut);
    dropped += cut;
  }
};

void echoOut(std::string& pending, std::string_view piece, bool last) {
  pending.append(piece);
  std::size_t hold = last ? 0 : unfinishedTail(pending);
  std::string_view ready(pending.data(), pending.size() - hold);
  if (!ready.empty()) (void)writeAll(STDOUT_FILENO, utf8::repaired(ready));
  pending.erase(0, pending.size() - hold);
}

// The input as a file in memory, read from its start: the program can read
// it at its own pace while we read its output, with no pipe to fill up.
UniqueFd inputFile(const std::string& bytes) {
  UniqueFd file(::memfd_create("tool-input", MFD_CLOEXEC));
  if (!file) return {};
  if (!writeAll(file.get(), bytes) || ::lseek(file.get(), 0, SEEK_SET) != 0) return {};
  return file;
}

}  // namespace

Result run(const std::string& executable, const std::vector<std::string>& arguments, const Options& options) {
  ProcessCommand command{executable, arguments, std::nullopt, options.directory, false};
  if (!options.environment.empty()) {
    auto merged = ownEnvironment();
    for (const auto& [name, value] : options.environment) merged[name] = value;
    command.environment = std::move(merged);
  }
  ChildStreams streams;
  UniqueFd input;
  if (options.input) {
    input = inputFile(*options.input);
    if (!input) return Result{127, "Couldn't run " + executable + "."};
    streams.input = ChildStream::descriptor(input.get());
  } else if (options.inputDescriptor) {
    streams.input = ChildStream::descriptor(*options.inputDescriptor);
  }
  streams.output = ChildStream::pipe();
  streams.errors = ChildStream::sameAsOutput();  // one pipe, so the output reads as it appeared
  auto child = ChildProcess::spawn(command, streams);
  if (!child) return Result{127, "Couldn't run " + executable + "."};

  UniqueFd output = child->takeOutput();
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    child->signal(SIGKILL);
    return Result{127, "Couldn't run " + executable + "."};
  }
  UniqueFd wakeRead(wake[0]);
  auto end = std::make_shared<EndSignal>();
  end->wakeWrite = UniqueFd(wake[1]);
  child->whenEnded([end](ProcessExit exit) {
    std::lock_guard lock(end->mutex);
    end->exit = exit;
    char byte = 1;
    (void)!::write(end->wakeWrite.get(), &byte, 1);
  });
  if (options.timeLimit) {
    child->limit(*options.timeLimit, [end] {
      std::lock_guard lock(end->mutex);
      end->timedOut = true;
    });
  }

  KeptOutput kept;
  kept.limit = options.keptBytes;
  std::string echoPending;
  std::array<char, 65536> buffer;
  bool ended = false;
  auto drainUntil = std::chrono::steady_clock::time_point::max();
  while (output) {
    int waitMs = -1;
    if (ended) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(drainUntil - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;  // only children left behind hold the pipe now
      waitMs = static_cast<int>(left.count());
    }
    pollfd fds[2] = {{output.get(), POLLIN, 0}, {wakeRead.get(), POLLIN, 0}};
    int ready = ::poll(fds, ended ? 1 : 2, waitMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (!ended && (fds[1].revents & POLLIN)) {
      ended = true;
      drainUntil = std::chrono::steady_clock::now() +
                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                       std::chrono::duration<double>(options.drainAfterExit > 0 ? options.drainAfterExit : 0));
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t count = ::read(output.get(), buffer.data(), buffer.size());
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) break;
      std::string_view piece(buffer.data(), static_cast<std::size_t>(count));
      kept.add(piece);
      if (options.echo) echoOut(echoPending, piece, false);
    }
  }
  output.reset();
  if (options.echo && !echoPending.empty()) echoOut(echoPending, {}, true);

  // Wait for the end the event thread reports (it also reports a child that
  // outlived SIGKILL after a time limit).
  while (true) {
    {
      std::lock_guard lock(end->mutex);
      if (end->exit) break;
    }
    pollfd fd{wakeRead.get(), POLLIN, 0};
    if (::poll(&fd, 1, -1) < 0 && errno != EINTR) break;
    char drained[16];
    (void)!::read(wakeRead.get(), drained, sizeof drained);
  }
  kept.trim();
  Result result;
  {
    std::lock_guard lock(end->mutex);
    ProcessExit exit = end->exit.value_or(ProcessExit::notEnded());
    result.code = exit.ended ? exit.code : SIGKILL;
    result.timedOut = end->timedOut;
  }
  result.output = utf8::repaired(kept.bytes);
  result.droppedBytes = kept.dropped;
  return result;
}

Result shell(const std::string& commandLine, const Options& options) {
  return run("/bin/bash", {"-c", commandLine}, options);
}

}  // namespace vesk::Tool
