#include "VeskCore/documents/markdown_bounded_parse.h"

#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>

#include "VeskCore/core/child_process.h"
#include "VeskCore/core/platform/link_target.h"
#include "VeskCore/core/unique_fd.h"

namespace vesk::BoundedParse {
namespace {

std::string helperPath(const MarkdownParseBound& bound) {
  if (!bound.helper.empty()) return bound.helper;
  auto self = platform::readLinkTarget("/proc/self/exe");
  if (!self) return {};
  return (std::filesystem::path(platform::folderOf(*self)).parent_path() / "libexec/vesk/vesk-markdown").string();
}

// The text as a file in memory: the helper reads it at its own pace, and no
// write of ours can block on it or meet a closed pipe.
UniqueFd textFile(std::string_view text) {
  UniqueFd file(memfd_create("vesk-markdown-text", MFD_CLOEXEC));
  if (!file) return file;
  if (!writeAll(file.get(), text) || lseek(file.get(), 0, SEEK_SET) != 0) return UniqueFd();
  return file;
}

bool readAt(int fd, void* into, std::size_t bytes, std::uint64_t offset) {
  std::size_t have = 0;
  while (have < bytes) {
    ssize_t got = ::pread(fd, static_cast<char*>(into) + have, bytes - have, static_cast<off_t>(offset + have));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    have += static_cast<std::size_t>(got);
  }
  return true;
}

// The tree the helper wrote to `file`, read into memory of ours at the sizes
// its header gives, which must add up to the file's size; nothing past
// `mostBytes` or when they don't. What is read is what is checked later,
// whatever becomes of the file.
std::optional<MarkdownParseCore::Tree> readTree(int file, std::uint64_t mostBytes) {
  using MarkdownParseCore::kTreeHeaderBytes;
  using MarkdownParseCore::Node;
  struct stat status{};
  if (fstat(file, &status) != 0 || status.st_size < 0) return std::nullopt;
  const auto size = static_cast<std::uint64_t>(status.st_size);
  if (size > mostBytes || size < kTreeHeaderBytes) return std::nullopt;
  char header[kTreeHeaderBytes];
  if (!readAt(file, header, sizeof header, 0)) return std::nullopt;
  if (std::string_view(header, MarkdownParseCore::kTreeMagic.size()) != MarkdownParseCore::kTreeMagic) {
    return std::nullopt;
  }
  std::uint64_t counts[2];
  std::memcpy(counts, header + MarkdownParseCore::kTreeMagic.size(), sizeof counts);
  const std::uint64_t body = size - kTreeHeaderBytes;
  if (counts[0] == 0 || counts[0] >= MarkdownParseCore::kNone || counts[0] > body / sizeof(Node) ||
      body - counts[0] * sizeof(Node) != counts[1]) {
    return std::nullopt;
  }
  MarkdownParseCore::Tree tree;
  tree.nodes.resize(counts[0]);
  tree.strings.resize(counts[1]);
  const std::uint64_t nodeBytes = counts[0] * sizeof(Node);
  if (!readAt(file, tree.nodes.data(), nodeBytes, kTreeHeaderBytes) ||
      !readAt(file, tree.strings.data(), counts[1], kTreeHeaderBytes + nodeBytes)) {
    return std::nullopt;
  }
  return tree;
}

std::optional<std::int64_t> processorNanoseconds(clockid_t clock) {
  timespec now{};
  if (clock_gettime(clock, &now) != 0) return std::nullopt;
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

}  // namespace

std::optional<Answer> run(const MarkdownParseBound& bound, std::string_view text, std::int64_t nanoseconds) {
  const std::string helper = helperPath(bound);
  if (helper.empty()) return std::nullopt;
  UniqueFd input = textFile(text);
  if (!input) return std::nullopt;
  const std::uint64_t memory = static_cast<std::uint64_t>(std::max<std::int64_t>(bound.memoryBytes, 0));
  // The helper's own limit is whole seconds, so it stops at most a second
  // past ours; ours is what decides.
  const std::int64_t seconds = nanoseconds / 1'000'000'000 + 1;
  ProcessCommand command;
  command.executable = helper;
  command.arguments = {std::to_string(text.size()), std::to_string(memory), std::to_string(seconds)};
  command.environment = std::map<std::string, std::string>{};
  // The tree goes to a file in memory too: read once at its whole size, where
  // a pipe's pieces would be gathered into a growing copy.
  UniqueFd output(memfd_create("vesk-markdown-tree", MFD_CLOEXEC));
  if (!output) return std::nullopt;
  ChildStreams streams;
  streams.input = ChildStream::descriptor(input.get());
  streams.output = ChildStream::descriptor(output.get());
  auto started = ChildProcess::spawnToWaitHere(command, streams);
  if (!started) return std::nullopt;
  ChildProcess& child = *started;
  input = UniqueFd();
  clockid_t clock{};
  const bool clocked = clock_getcpuclockid(child.pid(), &clock) == 0;

  Answer answer;
  bool over = false;
  while (true) {
    // The helper is one thread, so its processor time grows no faster than
    // the wall clock: waiting for what is left of its budget, then looking
    // again, lets it take no more than the budget.
    std::int64_t waitNanoseconds = nanoseconds;
    if (clocked) {
      if (std::optional<std::int64_t> used = processorNanoseconds(clock)) {
        answer.nanoseconds = *used;
        if (*used > nanoseconds) {
          over = true;
          break;
        }
        waitNanoseconds = nanoseconds - *used;
      }
    }
    pollfd end{child.endDescriptor(), POLLIN, 0};
    const int waitMilliseconds = static_cast<int>(std::min<std::int64_t>(waitNanoseconds / 1'000'000 + 1, 60'000));
    int ready = poll(&end, 1, waitMilliseconds);
    if (ready < 0 && errno != EINTR) {
      over = true;
      break;
    }
    if (end.revents & POLLIN) break;
  }
  if (over) child.signal(SIGKILL);
  pollfd end{child.endDescriptor(), POLLIN, 0};
  while (poll(&end, 1, -1) < 0 && errno == EINTR) {
  }
  std::optional<ProcessExit> exit = child.reapIfEnded();
  if (!over && exit && exit->succeeded()) answer.tree = readTree(output.get(), memory);
  answer.nanoseconds = std::min(answer.nanoseconds, nanoseconds);
  return answer;
}

}  // namespace vesk::BoundedParse
