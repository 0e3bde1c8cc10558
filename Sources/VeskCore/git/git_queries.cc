/*
 * Answers small questions about a repository by running git and turning its output into values.
 * The text and line queries fold a failed or timed-out run into nothing, while rootOf, locate and
 * namesChanged pass on why git gave no answer, so that a caller can tell it from an empty result.
 * Paths are compared with the links of their folders resolved, then handed back relative to the
 * root or under the folder as the caller named it. Nothing is kept between calls.
 */
#include "VeskCore/git/git_queries.h"

#include <sys/stat.h>

#include "VeskCore/core/platform/link_target.h"
#include "VeskCore/git/git_output.h"
#include "VeskCore/git/git_runner.h"
#include "VeskCore/git/history_parsers.h"

namespace vesk {

namespace {

// Uses lstat, so a link counts as an entry even when what it points to is gone.
bool exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

bool isLink(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// A path without a slash gives "/" as well, so a walk upwards always ends: "/a/b" gives "/a", then
// "/".
std::string parentOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "/";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The size test comes first so that the character after the folder can be read. That character
// keeps siblings apart: "/a/bc" is not under "/a/b", and a folder is not under itself.
bool isUnder(const std::string& path, const std::string& folder) {
  return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

// The path with the links of its folders resolved but not its own name: a
// link is an entry of its own to git, not the file it points to.
std::string resolvedFolders(const std::string& path) {
  const std::string name = platform::lastComponentOf(path);
  // These endings name a folder rather than an entry in one, so there is no own name to keep apart
  // and the whole path is resolved.
  if (name.empty() || name == "." || name == "..") return Git::real(path);
  const std::string folder = Git::real(parentOf(path));
  // The root already ends in the slash, so joining it as the others are would give "//name".
  return folder == "/" ? "/" + name : folder + "/" + name;
}

}  // namespace

std::string Git::namedFolder(std::string_view folder) {
  while (folder.size() > 1 && folder.ends_with('/')) folder.remove_suffix(1);
  return std::string(folder);
}

std::optional<std::string> Git::text(const std::vector<std::string>& arguments, const std::string& folder,
                                     const QueryOptions& options) {
  auto run = asked(arguments, folder, RunOptions::query(options.timeout, options.servers));
  if (!run || run->timedOut || run->status != 0) return std::nullopt;
  return std::move(run->output);
}

std::optional<std::string> Git::topFolder(const std::string& folder, const QueryOptions& options) {
  auto root = rootOf(folder, options);
  if (!root) return std::nullopt;
  return *root;
}

Git::Answer<std::string> Git::rootOf(const std::string& folder, const QueryOptions& options) {
  auto run = asked({"rev-parse", "--show-toplevel"}, folder, RunOptions::query(options.timeout, options.servers));
  // Tested before failure(), which takes any status other than 0 for a failure and would turn a
  // folder outside a repository into an error.
  if (!run || run->noRepository) return std::optional<std::string>();
  // Git found a repository it could not open, or failed: never "none".
  if (auto failure = run->failure()) return tl::unexpected(*failure);
  std::string_view top = GitOutput::oneLine(run->output);
  if (top.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::string(top));
}

std::optional<std::string> Git::line(const std::vector<std::string>& arguments, const std::string& folder,
                                     const QueryOptions& options) {
  auto output = text(arguments, folder, options);
  if (!output) return std::nullopt;
  std::string_view trimmed = GitOutput::trimmed(*output);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::string Git::nearestExistingFolder(const std::string& path) {
  std::string current = path;
  // Each round drops one name, so the walk ends at "/" at the latest: for "/a/b/c" where just "/a"
  // exists it tries "/a/b/c" and "/a/b", then returns "/a".
  while (!exists(current)) {
    if (current == "/" || current.empty()) return "/";
    current = parentOf(current);
  }
  return current;
}

Git::Answer<Git::Location> Git::locate(const std::string& path, const QueryOptions& options) {
  // Starts from the parent, so a link at the path itself is not entered, and a deleted file, even
  // one whose folder went with it, still finds its repository.
  const std::string folder = nearestExistingFolder(parentOf(path));
  auto root = rootOf(folder, options);
  if (!root) return tl::unexpected(root.error());
  std::optional<Location> found;
  if (*root) {
    const std::string resolvedPath = resolvedFolders(path);
    const std::string resolvedRoot = real(**root);
    // The extra 1 skips the slash: "/r/src/a.c" in "/r" becomes "src/a.c".
    if (isUnder(resolvedPath, resolvedRoot)) found = Location{**root, resolvedPath.substr(resolvedRoot.size() + 1)};
  }
  // The lowest folder of the path that is no link: links below it lead from
  // where the path names its file to somewhere else.
  std::string lowest = folder;
  while (lowest.size() > 1 && isLink(lowest)) lowest = parentOf(lowest);
  // The starting folder is no link, so the first answer stands and a second git run is saved.
  if (lowest == folder) return found;
  auto named = rootOf(lowest, options);
  if (!named) return tl::unexpected(named.error());
  // The repository holding the link wins only when it is a different one; if both ways lead to the
  // same root, the resolved answer is kept.
  if (!*named || (found && found->root == **named)) return found;
  const std::string resolvedLowest = real(lowest);
  const std::string resolvedRoot = real(**named);
  std::string relative = path.substr(lowest.size() + 1);
  // Below the root, the folder's own place comes in front: with root "/r" and lowest folder
  // "/r/lib", the path "/r/lib/link/f.c" first gives "link/f.c" and then "lib/link/f.c".
  if (resolvedLowest != resolvedRoot) {
    if (!isUnder(resolvedLowest, resolvedRoot)) return found;
    relative = resolvedLowest.substr(resolvedRoot.size() + 1) + "/" + relative;
  }
  return std::optional<Location>(Location{**named, std::move(relative)});
}

std::optional<std::string> Git::repositoryRootOfFile(const std::string& path, const QueryOptions& options) {
  auto location = locate(path, options);
  if (!location || !*location) return std::nullopt;
  return (*location)->root;
}

std::vector<ChangedFile> Git::seen(std::vector<ChangedFile> files, const std::string& given) {
  const std::string folder = namedFolder(given);
  const std::string resolved = real(folder);
  if (resolved == folder) return files;
  for (ChangedFile& file : files) {
    // The rest of the path keeps its leading slash: when "/tmp/p" resolves to "/private/tmp/p",
    // the file "/private/tmp/p/a" becomes "/tmp/p/a".
    if (isUnder(file.path, resolved)) file.path = folder + file.path.substr(resolved.size());
  }
  return files;
}

bool Git::isListedPath(std::string_view path) {
  // A folder git lists whole (a nested repository, an untracked folder) ends in "/".
  if (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  return isGitPath(path);
}

std::optional<std::string> Git::refusedPathIn(const std::vector<ChangedFile>& files) {
  for (const ChangedFile& file : files) {
    if (!isListedPath(file.relative)) return file.relative;
    if (file.oldRelative && !isListedPath(*file.oldRelative)) return *file.oldRelative;
  }
  return std::nullopt;
}

tl::expected<std::vector<ChangedFile>, Git::Unanswered> Git::namesChanged(const std::vector<std::string>& revisions,
                                                                          const std::string& folder,
                                                                          const std::string& root,
                                                                          const QueryOptions& options) {
  // With -z names come unquoted between NUL bytes, so odd characters survive. --no-relative keeps
  // them counted from the top of the repository even if its settings say otherwise, since the
  // parser is given the root.
  std::vector<std::string> arguments{"diff", "--name-status", "-M", "-z", "--no-ext-diff", "--no-relative"};
  arguments.push_back(GitOutput::endOfOptions);
  arguments.insert(arguments.end(), revisions.begin(), revisions.end());
  // git runs in the folder, so "." limits the list to what lies below it.
  arguments.insert(arguments.end(), {"--", "."});
  RunOptions run = RunOptions::query(options.timeout, options.servers);
  // Against the work tree, files only touched since the index was written
  // are no changes: git tells so by refreshing the index, here a copy of it.
  run.privateIndex = revisions.size() == 1;
  auto output = asked(arguments, folder, run);
  if (!output) return std::vector<ChangedFile>{};
  if (auto unanswered = output->unanswered()) return tl::unexpected(*unanswered);
  if (output->status != 0) return std::vector<ChangedFile>{};
  std::vector<ChangedFile> files = GitNameStatusParser::parse(output->output, root);
  // One refused path fails the whole list, rather than leaving a file out unseen; this comes
  // before the paths are rewritten for display.
  if (auto refused = refusedPathIn(files)) return tl::unexpected(Unanswered{Unanswered::Why::listedPath, *refused});
  return seen(std::move(files), folder);
}

std::optional<std::string> Git::renameSource(const std::string& relative, const std::vector<std::string>& revisions,
                                             const std::string& root, const QueryOptions& options) {
  // No pathspec is given: limited to the new path, git would not see the old one go and would
  // report an added file instead of a rename.
  std::vector<std::string> arguments{"diff", "--name-status", "-M", "-z", "--no-ext-diff", GitOutput::endOfOptions};
  arguments.insert(arguments.end(), revisions.begin(), revisions.end());
  auto output = text(arguments, root, options);
  if (!output) return std::nullopt;
  for (ChangedFile& file : GitNameStatusParser::parse(*output, root)) {
    // The old path must pass isGitPath too, as it comes from git's output and not from the caller.
    if (file.relative == relative && file.oldRelative && isGitPath(*file.oldRelative)) return std::move(file.oldRelative);
  }
  return std::nullopt;
}

std::optional<std::string> Git::parentForDiff(const std::string& oid, const std::string& root,
                                              const QueryOptions& options) {
  // "^1" takes the first parent of a merge. A root commit has none, so --verify fails, quietly,
  // and the next query answers instead.
  if (auto parent =
          line({"rev-parse", "--verify", "--quiet", GitOutput::endOfOptions, oid + "^1^{commit}"}, root, options))
    return parent;
  // The empty tree's id is computed from empty input, so it fits the repository's own hash form;
  // without -w nothing is written.
  return line({"hash-object", "-t", "tree", "/dev/null"}, root, options);
}

}  // namespace vesk
