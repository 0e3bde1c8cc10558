#include "VeskCore/git/git_queries.h"

#include <sys/stat.h>

#include "VeskCore/core/platform/link_target.h"
#include "VeskCore/git/git_output.h"
#include "VeskCore/git/git_runner.h"
#include "VeskCore/git/history_parsers.h"

namespace vesk {

namespace {

bool exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

std::string parentOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "/";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool isUnder(const std::string& path, const std::string& folder) {
  return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

// The path with the links of its folders resolved but not its own name: a
// link is an entry of its own to git, not the file it points to.
std::string resolvedFolders(const std::string& path) {
  const std::string name = platform::lastComponentOf(path);
  if (name.empty() || name == "." || name == "..") return Git::real(path);
  const std::string folder = Git::real(parentOf(path));
  return folder == "/" ? "/" + name : folder + "/" + name;
}

}  // namespace

std::string Git::namedFolder(std::string_view folder) {
  while (folder.size() > 1 && folder.ends_with('/')) folder.remove_suffix(1);
  return std::string(folder);
}

std::optional<std::string> Git::text(const std::vector<std::string>& arguments, const std::string& folder,
                                     const QueryOptions& options) {
  auto run = ran(arguments, folder, RunOptions::query(options.timeout, options.servers));
  if (!run || run->timedOut || run->status != 0) return std::nullopt;
  return std::move(run->output);
}

std::optional<std::string> Git::topFolder(const std::string& folder, const QueryOptions& options) {
  auto output = text({"rev-parse", "--show-toplevel"}, folder, options);
  if (!output) return std::nullopt;
  std::string_view top = GitOutput::oneLine(*output);
  if (top.empty()) return std::nullopt;
  return std::string(top);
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
  while (!exists(current)) {
    if (current == "/" || current.empty()) return "/";
    current = parentOf(current);
  }
  return current;
}

std::optional<Git::Location> Git::locate(const std::string& path, const QueryOptions& options) {
  std::string folder = nearestExistingFolder(parentOf(path));
  auto root = topFolder(folder, options);
  if (!root) return std::nullopt;
  const std::string resolvedPath = resolvedFolders(path);
  const std::string resolvedRoot = real(*root);
  if (!isUnder(resolvedPath, resolvedRoot)) return std::nullopt;
  return Location{*root, resolvedPath.substr(resolvedRoot.size() + 1)};
}

std::optional<std::string> Git::repositoryRootOfFile(const std::string& path, const QueryOptions& options) {
  auto location = locate(path, options);
  if (!location) return std::nullopt;
  return location->root;
}

std::vector<ChangedFile> Git::seen(std::vector<ChangedFile> files, const std::string& given) {
  const std::string folder = namedFolder(given);
  const std::string resolved = real(folder);
  if (resolved == folder) return files;
  for (ChangedFile& file : files) {
    if (isUnder(file.path, resolved)) file.path = folder + file.path.substr(resolved.size());
  }
  return files;
}

std::vector<ChangedFile> Git::namesChanged(const std::vector<std::string>& revisions, const std::string& folder,
                                           const std::string& root, const QueryOptions& options) {
  std::vector<std::string> arguments{"diff", "--name-status", "-M", "-z", "--no-ext-diff", "--no-relative"};
  arguments.push_back(GitOutput::endOfOptions);
  arguments.insert(arguments.end(), revisions.begin(), revisions.end());
  arguments.insert(arguments.end(), {"--", "."});
  RunOptions run = RunOptions::query(options.timeout, options.servers);
  // Against the work tree, files only touched since the index was written
  // are no changes: git tells so by refreshing the index, here a copy of it.
  run.privateIndex = revisions.size() == 1;
  auto output = ran(arguments, folder, run);
  if (!output || output->timedOut || output->status != 0) return {};
  return seen(GitNameStatusParser::parse(output->output, root), folder);
}

std::optional<std::string> Git::renameSource(const std::string& relative, const std::vector<std::string>& revisions,
                                             const std::string& root, const QueryOptions& options) {
  std::vector<std::string> arguments{"diff", "--name-status", "-M", "-z", "--no-ext-diff", GitOutput::endOfOptions};
  arguments.insert(arguments.end(), revisions.begin(), revisions.end());
  auto output = text(arguments, root, options);
  if (!output) return std::nullopt;
  for (ChangedFile& file : GitNameStatusParser::parse(*output, root)) {
    if (file.relative == relative) return std::move(file.oldRelative);
  }
  return std::nullopt;
}

std::optional<std::string> Git::parentForDiff(const std::string& oid, const std::string& root,
                                              const QueryOptions& options) {
  if (auto parent =
          line({"rev-parse", "--verify", "--quiet", GitOutput::endOfOptions, oid + "^1^{commit}"}, root, options))
    return parent;
  return line({"hash-object", "-t", "tree", "/dev/null"}, root, options);
}

}  // namespace vesk
