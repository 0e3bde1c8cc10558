/*
 * Resolves a comparison target into one or two git revisions and builds a file's diff or reads its
 * two contents from them. Apart from a Head diff, which goes straight to diff(path), both entry
 * points locate the file in its repository and then call revisions(). An absent second revision
 * makes the working tree the new side, and that steers the later steps. The rename source is
 * looked up before the old side is read, since that side may live under another path.
 */
#include "VeskCore/git/target_diff.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "VeskCore/core/platform/link_target.h"
#include "VeskCore/core/remote_servers.h"
#include "VeskCore/core/unique_fd.h"
#include "VeskCore/git/branch_base.h"
#include "VeskCore/git/diff_parser.h"
#include "VeskCore/git/file_diff.h"
#include "VeskCore/git/git_output.h"
#include "VeskCore/git/git_runner.h"

namespace vesk {

namespace {

// A server's file read for a diff may take this long.
constexpr double serverReadTimeout = 120;

std::optional<std::string> headCommit(const std::string& root, const Git::QueryOptions& options) {
  return Git::line({"rev-parse", "--verify", "--quiet", "HEAD^{commit}"}, root, options);
}

// The first `limit` bytes of a local file; nothing when it cannot be opened
// or read. Only a regular file is read: opening never waits on a pipe.
std::optional<std::string> readLocal(const std::string& path, std::int64_t limit) {
  // O_NONBLOCK lets the open of a pipe without a writer return at once, so that fstat can turn it
  // away; O_NOCTTY keeps a terminal from becoming the controlling one.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string bytes;
  // One byte more than the reported size leaves room for the read that returns 0: a 10-byte file
  // gets 11 bytes and ends without growing the buffer. It also keeps the buffer from being empty
  // for a reported size of 0, where doubling would never make room.
  bytes.resize(static_cast<std::size_t>(std::min<std::int64_t>(limit, std::max<std::int64_t>(st.st_size, 0) + 1)));
  std::size_t filled = 0;
  while (static_cast<std::int64_t>(filled) < limit) {
    // The reported size is only a hint, as a file can grow while it is read. Doubling stops at
    // limit, so a longer file is cut there.
    if (filled == bytes.size()) bytes.resize(std::min<std::size_t>(bytes.size() * 2, static_cast<std::size_t>(limit)));
    ssize_t n = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  bytes.resize(filled);
  return bytes;
}

}  // namespace

// Commit and Range return from their own blocks. A Branch without a base falls through to the HEAD
// lookup that also serves Head, so it fails only when HEAD has no commit either.
std::optional<Git::Revisions> Git::revisions(const DiffTarget& target, const std::string& root,
                                             const QueryOptions& options) {
  if (const auto* commit = std::get_if<DiffTarget::Commit>(&target.value)) {
    if (!GitOutput::isSafeRevision(commit->id)) return std::nullopt;
    // The answer serves as a yes or no: ^{commit} makes git refuse an id that names a blob or
    // tree, while the id is handed back as written.
    if (!line({"rev-parse", "--verify", "--quiet", GitOutput::endOfOptions, commit->id + "^{commit}"}, root, options)) {
      return std::nullopt;
    }
    auto parent = parentForDiff(commit->id, root, options);
    if (!parent) return std::nullopt;
    return Revisions{*parent, commit->id};
  }
  if (const auto* range = std::get_if<DiffTarget::Range>(&target.value)) {
    // Passed on as given, but never where git would read an option.
    if (!GitOutput::isSafeRevision(range->from) || !GitOutput::isSafeRevision(range->to)) return std::nullopt;
    return Revisions{range->from, range->to};
  }
  if (std::holds_alternative<DiffTarget::Branch>(target.value)) {
    if (auto base = branchBase(root, options).commit()) return Revisions{*base, std::nullopt};
  }
  if (auto head = headCommit(root, options)) return Revisions{*head, std::nullopt};
  return std::nullopt;
}

std::optional<std::string> Git::blob(const std::string& revision, const std::string& relative, const std::string& root,
                                     const QueryOptions& options) {
  if (!GitOutput::isSafeRevision(revision)) return std::nullopt;
  const std::string name = revision + ":" + relative;
  // The size is asked before the content, so a blob past largestVersion is never read into memory;
  // one of exactly 67,108,864 bytes still passes.
  auto size = line({"cat-file", "-s", GitOutput::endOfOptions, name}, root, options);
  if (!size) return std::nullopt;
  std::int64_t bytes = 0;
  auto [end, error] = std::from_chars(size->data(), size->data() + size->size(), bytes);
  if (error != std::errc() || end != size->data() + size->size() || bytes > largestVersion) return std::nullopt;
  // Read as a blob: a submodule's entry names a commit, which is no version of a file.
  return text({"cat-file", GitOutput::endOfOptions, "blob", name}, root, options);
}

std::optional<std::string> Git::workingCopy(const std::string& path, const QueryOptions& options) {
  if (options.servers) {
    if (auto connection = options.servers->connection(path)) {
      // As here: a link's version is where it points, and a pipe is never waited on.
      auto read = readOnServer(*connection, path, largestVersion, serverReadTimeout);
      if (!read) return std::nullopt;
      return std::move(read->bytes);
    }
  }
  // A link's version is where it points, as git stores it.
  if (platform::isSymbolicLink(path)) {
    auto target = platform::readLinkTarget(path);
    if (!target) return std::nullopt;
    return std::move(*target);
  }
  // Links had to be handled first: the open in readLocal() follows them and would give the content
  // of the file pointed to.
  return readLocal(path, largestVersion);
}

std::optional<FileDiff> Git::diff(const std::string& path, const DiffTarget& target, const QueryOptions& options) {
  if (std::holds_alternative<DiffTarget::Head>(target.value)) return diff(path, options);
  // What cannot be resolved: nothing for one commit, the working tree's changes for the rest.
  const bool isCommit = std::holds_alternative<DiffTarget::Commit>(target.value);
  auto fallBack = [&]() -> std::optional<FileDiff> {
    if (isCommit) return std::nullopt;
    return diff(path, options);
  };
  auto located = locate(path, options);
  // Three outcomes stay apart: git couldn't answer (shown as a note), the file is in no repository
  // (fall back), or it has a location.
  if (!located) return FileDiff::noted(located.error().displayDescription());
  if (!*located) return fallBack();
  const std::string& root = (*located)->root;
  const std::string& relative = (*located)->relative;
  auto revs = revisions(target, root, options);
  if (!revs) return fallBack();

  if (!revs->to) {
    auto status = text(
        {"status", "--porcelain=v1", "-z", "--untracked-files=all", "--", GitOutput::literalPath(relative)}, root,
        options);
    if (status && status->starts_with("??")) return diff(path, options);
  }
  std::vector<std::string> revisionList{revs->from};
  if (revs->to) revisionList.push_back(*revs->to);
  auto old = renameSource(relative, revisionList, root, options);
  // Both names must be in the path list: limited to the new name, git can't pair the rename and
  // would show the file as added.
  std::vector<std::string> paths{relative};
  if (old) paths.push_back(*old);
  if (tooLargeToDiff(root, paths, revisionList, revs->to ? std::nullopt : std::optional<std::string>(path), options)) {
    return FileDiff::tooLarge();
  }

  std::vector<std::string> arguments{"diff", "-M", "--no-color", "--no-ext-diff", "-U3", GitOutput::endOfOptions};
  arguments.insert(arguments.end(), revisionList.begin(), revisionList.end());
  arguments.push_back("--");
  for (const std::string& p : paths) arguments.push_back(GitOutput::literalPath(p));
  RunOptions run = RunOptions::query(options.timeout, options.servers);
  run.outputLimit = largestDiffOutput;
  auto result = asked(arguments, root, run);
  if (!result) return FileDiff{};
  // Size is checked before the other outcomes, so output past the limit counts as too large and
  // never reaches the parser.
  if (static_cast<std::int64_t>(result->output.size()) > largestDiffOutput) return FileDiff::tooLarge();
  if (auto unanswered = result->unanswered()) return FileDiff::noted(unanswered->displayDescription());
  if (result->status != 0) return FileDiff{};
  FileDiff parsed = DiffParser::parse(result->output);
  parsed.oldRelative = std::move(old);
  return parsed;
}

FileVersions Git::versions(const std::string& path, const DiffTarget& target, const QueryOptions& options) {
  auto located = locate(path, options);
  // Git couldn't answer: no version is known, not even which file this is.
  if (!located) return FileVersions{};
  const std::optional<Location>& location = *located;
  // A repository's file is read beneath its top, without following a link.
  auto working = [&]() -> std::optional<std::string> {
    if (!location) return workingCopy(path, options);
    auto read = readBeneath(location->root, location->relative, largestVersion, options.servers);
    if (!read) return std::nullopt;
    return std::move(read->bytes);
  };
  // Set only when there is a location, which makes the dereference below valid. Without revisions
  // the old side stays empty and the new side is the working copy, even for a Commit target.
  std::optional<Revisions> revs;
  if (location) revs = revisions(target, location->root, options);
  if (!revs) return FileVersions{std::nullopt, working()};
  const std::string& root = location->root;
  std::vector<std::string> revisionList{revs->from};
  if (revs->to) revisionList.push_back(*revs->to);
  const std::string oldName =
      renameSource(location->relative, revisionList, root, options).value_or(location->relative);
  FileVersions versions;
  versions.old = blob(revs->from, oldName, root, options);
  versions.new_ = revs->to ? blob(*revs->to, location->relative, root, options) : working();
  return versions;
}

}  // namespace vesk
