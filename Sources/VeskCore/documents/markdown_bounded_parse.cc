#include "VeskCore/documents/markdown_bounded_parse.h"

#include <fcntl.h>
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
#include <utility>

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
// write of ours can block on it or meet a closed pipe. Sealed, so that the
// helper may map it rather than copy it.
UniqueFd textFile(std::string_view text) {
  UniqueFd file(memfd_create("vesk-markdown-text", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!file) return file;
  if (!writeAll(file.get(), text) || lseek(file.get(), 0, SEEK_SET) != 0) return UniqueFd();
  fcntl(file.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
  return file;
}

std::optional<std::int64_t> processorNanoseconds(clockid_t clock) {
  timespec now{};
  if (clock_gettime(clock, &now) != 0) return std::nullopt;
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

}  // namespace

WrittenTree::WrittenTree(WrittenTree&& other) noexcept
    : mapped_(std::exchange(other.mapped_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      nodes_(std::exchange(other.nodes_, {})),
      strings_(std::exchange(other.strings_, {})) {}

WrittenTree& WrittenTree::operator=(WrittenTree&& other) noexcept {
  if (this != &other) {
    if (mapped_) munmap(mapped_, size_);
    mapped_ = std::exchange(other.mapped_, nullptr);
    size_ = std::exchange(other.size_, 0);
    nodes_ = std::exchange(other.nodes_, {});
    strings_ = std::exchange(other.strings_, {});
  }
  return *this;
}

WrittenTree::~WrittenTree() {
  if (mapped_) munmap(mapped_, size_);
}

std::optional<WrittenTree> WrittenTree::map(int file, std::uint64_t mostBytes) {
  using MarkdownParseCore::kTreeHeaderBytes;
  using MarkdownParseCore::kTreeMagic;
  using MarkdownParseCore::Node;
  // Sealed, the file can no longer change nor be mapped for writing by
  // anyone; a file that was (a helper that left a writer behind) is refused.
  if (fcntl(file, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) return std::nullopt;
  struct stat status{};
  if (fstat(file, &status) != 0 || status.st_size < 0) return std::nullopt;
  const auto size = static_cast<std::uint64_t>(status.st_size);
  if (size > mostBytes || size < kTreeHeaderBytes) return std::nullopt;
  void* mapped = mmap(nullptr, size, PROT_READ, MAP_SHARED | MAP_POPULATE, file, 0);
  if (mapped == MAP_FAILED) return std::nullopt;
  WrittenTree tree;
  tree.mapped_ = mapped;
  tree.size_ = size;
  const auto* bytes = static_cast<const char*>(mapped);
  if (std::string_view(bytes, kTreeMagic.size()) != kTreeMagic) return std::nullopt;
  std::uint64_t counts[2];
  std::memcpy(counts, bytes + kTreeMagic.size(), sizeof counts);
  const std::uint64_t body = size - kTreeHeaderBytes;
  if (counts[0] == 0 || counts[0] >= MarkdownParseCore::kNone || counts[0] > body / sizeof(Node) ||
      body - counts[0] * sizeof(Node) != counts[1]) {
    return std::nullopt;
  }
  // The header's length keeps the nodes on their alignment in a mapping that starts a page.
  static_assert(kTreeHeaderBytes % alignof(Node) == 0);
  tree.nodes_ = std::span<const Node>(reinterpret_cast<const Node*>(bytes + kTreeHeaderBytes), counts[0]);
  tree.strings_ = std::string_view(bytes + kTreeHeaderBytes + counts[0] * sizeof(Node), counts[1]);
  return tree;
}

std::optional<Answer> run(const MarkdownParseBound& bound, std::string_view text, std::int64_t nanoseconds,
                          const std::function<void()>& meanwhile) {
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
  // The tree goes to a file in memory too, mapped once the helper has ended,
  // where a pipe's pieces would be gathered into a growing copy.
  UniqueFd output(memfd_create("vesk-markdown-tree", MFD_CLOEXEC | MFD_ALLOW_SEALING));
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
  // The helper's bound is its own processor time, which this work does not touch.
  if (meanwhile) {
    try {
      meanwhile();
    } catch (...) {
      child.signal(SIGKILL);  // no parse outlives its caller's failure
      throw;
    }
  }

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
  if (!over && exit && exit->succeeded()) answer.tree = WrittenTree::map(output.get(), memory);
  answer.nanoseconds = std::min(answer.nanoseconds, nanoseconds);
  return answer;
}

}  // namespace vesk::BoundedParse
