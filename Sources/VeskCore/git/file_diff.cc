#include "VeskCore/git/file_diff.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "VeskCore/core/l10n.h"
#include "VeskCore/core/platform/link_target.h"
#include "VeskCore/core/remote_servers.h"
#include "VeskCore/core/unique_fd.h"
#include "VeskCore/git/diff_parser.h"
#include "VeskCore/git/git_output.h"
#include "VeskCore/git/git_queries.h"
#include "VeskCore/git/git_runner.h"
#include "VeskCore/languages/file_classifier.h"

namespace vesk {

namespace {

// The first `limit` bytes of a local regular file; nothing when it cannot be
// opened. Opening never waits (a named pipe, say): anything but a regular file
// counts as unreadable.
std::optional<std::string> readStart(const std::string& path, std::int64_t limit) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string bytes;
  bytes.resize(static_cast<std::size_t>(limit));
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    ssize_t n = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      filled = 0;  // a read error counts as no bytes
      break;
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  bytes.resize(filled);
  return bytes;
}

FileDiff shownWhole(std::string_view bytes) {
  if (FileClassifier::isLikelyText(bytes.substr(0, FileClassifier::textSample))) return FileDiff::allAdded(bytes);
  FileDiff binary;
  binary.isBinary = true;
  return binary;
}

}  // namespace

bool Git::tooLargeToDiff(const std::string& root, const std::vector<std::string>& relatives,
                         const std::vector<std::string>& revisions, const std::optional<std::string>& workingCopy,
                         const QueryOptions& options) {
  if (workingCopy && !(options.servers && options.servers->connection(*workingCopy))) {
    // A link is diffed as its target's name, so its own size is the one that counts.
    struct stat st {};
    if (::lstat(workingCopy->c_str(), &st) == 0 && st.st_size > largestDiffedFile) return true;
  }
  for (const std::string& revision : revisions) {
    for (const std::string& relative : relatives) {
      auto size = text({"cat-file", "-s", GitOutput::endOfOptions, revision + ":" + relative}, root, options);
      if (!size) continue;
      std::string_view digits = GitOutput::trimmed(*size);
      std::int64_t bytes = 0;
      auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), bytes);
      if (!digits.empty() && error == std::errc() && end == digits.data() + digits.size() &&
          bytes > largestDiffedFile) {
        return true;
      }
    }
  }
  return false;
}

FileDiff Git::diff(const std::string& path, const QueryOptions& options) {
  auto located = locate(path, options);
  // Git that couldn't answer tells nothing of the file: showing it all as new would be false.
  if (!located) return FileDiff::noted(located.error().displayDescription());
  if (!*located) return untrackedDiff(path, options);
  const std::string& root = (*located)->root;
  const std::string& relative = (*located)->relative;

  // A file git does not know is shown whole; a failing question does not stop the diff.
  auto status = asked({"status", "--porcelain=v1", "-z", "--untracked-files=all", "--", GitOutput::literalPath(relative)},
                    root, RunOptions::query(options.timeout, options.servers));
  if (status && status->timedOut) return FileDiff::noted(L10n::display(diffTimedOutNote));
  // A status that failed tells nothing of the file: showing it all as new would be false.
  if (status) {
    if (auto failure = status->failure()) return FileDiff::noted(failure->displayDescription());
  }
  if (status && status->status == 0 && status->output.starts_with("??")) return untrackedDiffBeneath(root, relative, options);

  std::vector<std::string> paths{relative};
  auto old = renameSource(relative, {"HEAD"}, root, options);
  if (old) paths.push_back(*old);
  if (tooLargeToDiff(root, paths, {"HEAD"}, path, options)) return FileDiff::tooLarge();

  std::vector<std::string> arguments{"diff", "-M", "--no-color", "--no-ext-diff", "-U3", GitOutput::endOfOptions,
                                     "HEAD", "--"};
  for (const std::string& p : paths) arguments.push_back(GitOutput::literalPath(p));
  RunOptions limited = RunOptions::query(options.timeout, options.servers);
  limited.outputLimit = largestDiffOutput;
  auto run = asked(arguments, root, limited);
  // The file is tracked: whatever went wrong, showing it all as new would be false.
  if (!run) return FileDiff::noted(L10n::display(diffFailedNote));
  if (static_cast<std::int64_t>(run->output.size()) > largestDiffOutput) return FileDiff::tooLarge();
  if (run->timedOut) return FileDiff::noted(L10n::display(diffTimedOutNote));
  if (auto unanswered = run->unanswered()) return FileDiff::noted(unanswered->displayDescription());
  if (run->status != 0) {
    // Before the first commit there is nothing to compare with: a staged file is all new.
    if (!line({"rev-parse", "--verify", "--quiet", "HEAD^{commit}"}, root, options)) {
      return untrackedDiffBeneath(root, relative, options);
    }
    return FileDiff::noted(L10n::display(diffFailedNote));
  }

  FileDiff diff = DiffParser::parse(run->output);
  diff.oldRelative = std::move(old);
  return diff;
}

FileDiff Git::untrackedDiffBeneath(const std::string& root, const std::string& relative, const QueryOptions& options) {
  auto read = readBeneath(root, relative, untrackedReadLimit, options.servers);
  if (!read) return FileDiff{};
  return shownWhole(read->bytes);
}

FileDiff Git::untrackedDiff(const std::string& path, const QueryOptions& options) {
  if (options.servers) {
    if (auto connection = options.servers->connection(path)) {
      // As here: a link is the text of where it points, and a pipe is never waited on.
      auto read = readOnServer(*connection, path, untrackedReadLimit, 30);
      if (!read) return FileDiff{};
      return shownWhole(read->bytes);
    }
  }
  // A link is shown as git would add it: the text of where it points.
  if (platform::isSymbolicLink(path)) {
    auto target = platform::readLinkTarget(path);
    return target ? shownWhole(*target) : FileDiff{};
  }
  auto bytes = readStart(path, untrackedReadLimit);
  if (!bytes) return FileDiff{};
  return shownWhole(*bytes);
}

}  // namespace vesk
