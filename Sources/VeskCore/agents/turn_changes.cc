// What changed between two snapshots and over an agent turn, read from the
// trees in the private stores, never from the repository's history.
#include <charconv>

#include "VeskCore/agents/turn_snapshots.h"
#include "VeskCore/core/natural_order.h"
#include "VeskCore/core/utf8_text.h"
#include "VeskCore/git/diff_parser.h"
#include "VeskCore/git/file_diff.h"
#include "VeskCore/git/git_output.h"

namespace vesk {

namespace {

// Tree ids come from the turns file: one shaped like an option names nothing.
bool isRevision(const std::string& id) { return !id.empty() && id.front() != '-'; }

struct Place {
  std::string root;
  std::string relative;
};

// The folder of a turn that holds a file, and the file's path inside it.
std::optional<Place> placeIn(const AgentTurn& turn, const std::string& path) {
  const std::string resolved = Git::real(path);
  for (const auto& [root, tree] : turn.startTrees) {
    if (resolved.size() > root.size() + 1 && resolved.starts_with(root) && resolved[root.size()] == '/') {
      return Place{root, resolved.substr(root.size() + 1)};
    }
  }
  return std::nullopt;
}

// A file under the first folder (as the person opened it) whose resolved path holds it.
ChangedFile seenThrough(ChangedFile file, const std::vector<std::pair<std::string, std::string>>& folders) {
  for (const auto& [named, resolved] : folders) {
    if (file.path.size() > resolved.size() && file.path.starts_with(resolved) && file.path[resolved.size()] == '/') {
      file.path = named + file.path.substr(resolved.size());
      return file;
    }
  }
  return file;
}

}  // namespace

std::vector<ChangedFile> TurnSnapshots::changes(const std::string& root, const std::string& from,
                                                const std::string& to) const {
  if (from == to || !isRevision(from) || !isRevision(to)) return {};
  auto env = environment(root, storeDirectory(root));
  if (!env) return {};
  auto listing = Git::asked({"diff", "--no-renames", "--name-status", "-z", "--end-of-options", from, to}, root,
                          run(options_.limits.query, *env));
  if (!listing || listing->status != 0) return {};
  std::vector<ChangedFile> files;
  GitOutput::Records records(listing->output);
  while (true) {
    auto status = records.next();
    if (!status) break;
    auto relative = records.next();
    if (!relative) break;
    // A tree that names a path git itself refuses names no file of this folder.
    if (!Git::isGitPath(*relative)) return {};
    ChangeStatus change = status->front() == 'A'   ? ChangeStatus::added
                          : status->front() == 'D' ? ChangeStatus::deleted
                                                   : ChangeStatus::modified;
    files.push_back({root + "/" + std::string(*relative), root, std::string(*relative), change, std::nullopt});
  }
  return files;
}

FileDiff TurnSnapshots::diff(const std::string& root, const std::string& relative, const std::string& from,
                             const std::string& to) const {
  if (!isRevision(from) || !isRevision(to)) return {};
  auto env = environment(root, storeDirectory(root));
  if (!env) return {};
  Git::RunOptions options = run(options_.limits.query, *env);
  options.outputLimit = Git::largestDiffOutput;
  auto ran = Git::asked({"diff", "--no-color", "--no-ext-diff", "--no-renames", "-U3", "--end-of-options", from, to,
                       "--", GitOutput::literalPath(relative)},
                      root, options);
  if (!ran) return {};
  if (static_cast<std::int64_t>(ran->output.size()) > Git::largestDiffOutput) return FileDiff::tooLarge();
  if (ran->status != 0) return {};
  std::string text = utf8::repaired(ran->output);
  // A left-out file's placeholder is never shown as its content.
  if (mentionsPlaceholder(text)) return FileDiff::tooLarge();
  return DiffParser::parse(text);
}

bool TurnSnapshots::mentionsPlaceholder(std::string_view text) {
  if (text.find(placeholderLine) == std::string_view::npos) return false;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.size() >= 2 && line.substr(1) == placeholderLine) return true;
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return false;
}

std::optional<std::string> TurnSnapshots::endTree(const AgentTurn& turn, const std::string& root) const {
  if (auto found = turn.endTrees.find(root); found != turn.endTrees.end()) return found->second;
  if (turn.isOpen()) return snapshot(root);
  return std::nullopt;
}

std::vector<ChangedFile> TurnSnapshots::changes(const AgentTurn& turn, const std::vector<std::string>& folders) const {
  std::vector<std::pair<std::string, std::string>> named;
  named.reserve(folders.size());
  for (const std::string& folder : folders) named.emplace_back(folder, Git::real(folder));

  // Roots in ascending order of their texts (the map's own order).
  std::vector<ChangedFile> all;
  for (const auto& [root, start] : turn.startTrees) {
    auto end = endTree(turn, root);
    if (!end) continue;
    for (ChangedFile& file : changes(root, start, *end)) all.push_back(seenThrough(std::move(file), named));
  }
  NaturalOrder::stableSort(all, &ChangedFile::relative);
  return all;
}

std::optional<FileDiff> TurnSnapshots::diff(const std::string& path, const AgentTurn& turn) const {
  auto place = placeIn(turn, path);
  if (!place) return std::nullopt;
  auto end = endTree(turn, place->root);
  if (!end) return std::nullopt;
  return diff(place->root, place->relative, turn.startTrees.at(place->root), *end);
}

std::optional<std::string> TurnSnapshots::blob(const std::string& root, const Git::Environment& environment,
                                               const std::string& tree, const std::string& relative) const {
  if (!isRevision(tree)) return std::nullopt;
  const std::string name = tree + ":" + relative;
  // The size first: a server's runner has no output limit.
  auto size = Git::asked({"cat-file", "-s", "--end-of-options", name}, root, run(options_.limits.query, environment));
  if (!size || size->status != 0) return std::nullopt;
  std::string_view digits = GitOutput::trimmed(size->output);
  std::int64_t bytes = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), bytes);
  if (digits.empty() || error != std::errc{} || end != digits.data() + digits.size() || bytes > largestVersion) {
    return std::nullopt;
  }
  Git::RunOptions options = run(options_.limits.query, environment);
  options.outputLimit = largestVersion;
  // Read as a blob: a submodule's entry names a commit, which is no version of a file.
  auto shown = Git::asked({"cat-file", "--end-of-options", "blob", name}, root, options);
  if (!shown || shown->status != 0 || static_cast<std::int64_t>(shown->output.size()) > largestVersion) {
    return std::nullopt;
  }
  return std::move(shown->output);
}

std::optional<FileVersions> TurnSnapshots::versions(const std::string& path, const AgentTurn& turn) const {
  auto place = placeIn(turn, path);
  if (!place) return std::nullopt;
  auto end = endTree(turn, place->root);
  if (!end) return std::nullopt;
  auto env = environment(place->root, storeDirectory(place->root));
  if (!env) return std::nullopt;
  return FileVersions{blob(place->root, *env, turn.startTrees.at(place->root), place->relative),
                      blob(place->root, *env, *end, place->relative)};
}

}  // namespace vesk
