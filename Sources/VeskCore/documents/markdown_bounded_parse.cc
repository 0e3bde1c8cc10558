#include "VeskCore/documents/markdown_bounded_parse.h"

#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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
  ChildStreams streams;
  streams.input = ChildStream::descriptor(input.get());
  streams.output = ChildStream::pipe();
  auto started = ChildProcess::spawnToWaitHere(command, streams);
  if (!started) return std::nullopt;
  ChildProcess& child = *started;
  input = UniqueFd();
  UniqueFd output = child.takeOutput();
  clockid_t clock{};
  const bool clocked = clock_getcpuclockid(child.pid(), &clock) == 0;

  Answer answer;
  std::string tree;
  bool over = false;
  bool outputOpen = true;
  char buffer[1 << 16];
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
    pollfd watched[2] = {{child.endDescriptor(), POLLIN, 0}, {output.get(), POLLIN, 0}};
    const int waitMilliseconds = static_cast<int>(std::min<std::int64_t>(waitNanoseconds / 1'000'000 + 1, 60'000));
    int ready = poll(watched, outputOpen ? 2 : 1, waitMilliseconds);
    if (ready < 0 && errno != EINTR) {
      over = true;
      break;
    }
    if (outputOpen && (watched[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t got = read(output.get(), buffer, sizeof buffer);
      if (got > 0) {
        tree.append(buffer, static_cast<std::size_t>(got));
        if (tree.size() > memory) {
          over = true;
          break;
        }
      } else if (got == 0 || errno != EINTR) {
        outputOpen = false;
        output = UniqueFd();
      }
      continue;
    }
    if (!outputOpen && (watched[0].revents & POLLIN)) break;
  }
  if (over) child.signal(SIGKILL);
  pollfd end{child.endDescriptor(), POLLIN, 0};
  while (poll(&end, 1, -1) < 0 && errno == EINTR) {
  }
  std::optional<ProcessExit> exit = child.reapIfEnded();
  if (!over && exit && exit->succeeded()) answer.tree = std::move(tree);
  answer.nanoseconds = std::min(answer.nanoseconds, nanoseconds);
  return answer;
}

}  // namespace vesk::BoundedParse
