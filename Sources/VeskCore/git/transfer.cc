/*
 * Runs git commands that change a repository, and lists a project's files. transfer() and
 * addWorktree() include git's error output and pass a nonzero exit to failureMessage(), which
 * tries known phrases first and otherwise picks lines from the text. addWorktree() checks the
 * name, finds the main worktree, derives the path and asks whether the branch exists before it
 * runs the command that changes anything. projectFiles() only reads, and prefers no answer to a
 * partial one. Text is repaired to valid UTF-8 before the code point helpers see it.
 */
#include "VeskCore/git/transfer.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <unordered_set>

#include "VeskCore/core/utf8_text.h"
#include "VeskCore/git/git_output.h"
#include "VeskCore/git/git_queries.h"
#include "VeskCore/git/git_runner.h"

namespace vesk {

namespace {

constexpr std::string_view couldNotRun = "Couldn't run git.";

// Spaces and tabs, not line breaks: what is trimmed from each line.
bool isBlank(UChar32 c) { return c == '\t' || u_charType(c) == U_SPACE_SEPARATOR; }

bool isLineBreak(UChar32 c) {
  return c == '\n' || c == '\r' || c == 0x0B || c == 0x0C || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// The lines of valid UTF-8 text at every kind of line break, without empty ones.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  const auto length = static_cast<int32_t>(text.size());
  int32_t start = 0, i = 0;
  while (i < length) {
    const int32_t at = i;
    UChar32 c;
    U8_NEXT(text.data(), i, length, c);
    if (!isLineBreak(c)) continue;
    // Drops empty lines, also the one inside a CR LF pair: in a, CR, LF, b the first break at 1
    // ends "a" and moves start to 2, where the second break finds nothing before it.
    if (at > start) out.push_back(text.substr(start, at - start));
    start = i;
  }
  if (length > start) out.push_back(text.substr(start));
  return out;
}

// Steps by code points from both ends, so a multi-byte space such as U+3000 is removed whole. For
// a line of blanks begin reaches length, the second loop doesn't run and the result is empty.
std::string_view trimmedBlanks(std::string_view line) {
  const char* s = line.data();
  auto length = static_cast<int32_t>(line.size());
  int32_t begin = 0;
  while (begin < length) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(s, next, length, c);
    if (!isBlank(c)) break;
    begin = next;
  }
  int32_t end = length;
  while (end > begin) {
    int32_t previous = end;
    UChar32 c;
    U8_PREV(s, begin, previous, c);
    if (!isBlank(c)) break;
    end = previous;
  }
  return line.substr(begin, end - begin);
}

}  // namespace

const std::vector<std::string>& Git::pullArguments() {
  static const std::vector<std::string> arguments{"pull", "--ff-only"};
  return arguments;
}

tl::expected<void, Git::TransferFailure> Git::transfer(const std::vector<std::string>& arguments,
                                                       const std::string& folder, const TransferOptions& options) {
  // Pushing and pulling are the person's own work: their hooks and helpers run.
  RunOptions run = RunOptions::persons(options.timeout, options.servers);
  // git writes its complaints to the error stream; failureMessage() needs them in the output.
  run.includeErrors = true;
  // A remote that wants a password fails at once instead of waiting for a terminal.
  run.extraEnvironment["GIT_TERMINAL_PROMPT"] = "0";
  if (options.path) run.extraEnvironment["PATH"] = *options.path;
  auto result = Git::changed(arguments, folder, run);
  if (!result) return tl::unexpected(TransferFailure{std::string(couldNotRun)});
  if (result->status != 0) return tl::unexpected(TransferFailure{failureMessage(result->output)});
  return {};
}

std::string Git::failureMessage(std::string_view output) {
  auto holds = [&](std::string_view part) { return output.find(part) != std::string_view::npos; };
  // The first matching phrase wins. These are git's English wordings; output in other words goes
  // on to the line picking below.
  if (holds("Not possible to fast-forward") || holds("Diverging branches")) {
    return "Both this branch and the remote have moved on. Merge or rebase first.";
  }
  if (holds("would be overwritten by merge"))
    return "Uncommitted changes touch the same files. Commit or stash them first.";
  if (holds("[rejected]") || holds("non-fast-forward") || holds("fetch first")) {
    return "The remote has commits you don't have yet. Pull them first, then push.";
  }

  const std::string text = utf8::repaired(output);
  std::vector<std::string_view> kept, important;
  for (std::string_view line : lines(text)) {
    line = trimmedBlanks(line);
    if (line.empty() || line.starts_with("hint:")) continue;
    kept.push_back(line);
    if (line.starts_with("fatal:") || line.starts_with("error:") || line.starts_with("remote: error")) {
      important.push_back(line);
    }
  }
  std::vector<std::string_view> taken;
  if (!important.empty()) {
    // The earliest lines win: "fatal: a", "error: b", "error: c" gives "fatal: a error: b".
    taken.assign(important.begin(), important.begin() + std::min<std::size_t>(2, important.size()));
  } else {
    // Without such lines the end of the output is used: "one", "two", "three" gives "two three".
    // The min keeps the start in range for a single line or none.
    taken.assign(kept.end() - std::min<std::size_t>(2, kept.size()), kept.end());
  }
  std::string message;
  for (std::string_view line : taken) {
    if (!message.empty()) message.push_back(' ');
    message.append(line);
  }
  if (!message.empty()) return message;
  return "Git stopped without saying why.";
}

bool Git::isPlausibleBranch(std::string_view name) {
  // addWorktree() passes the name as a plain argument, so a leading dash would be read as an
  // option. The refused endings are ones git forbids in branch names.
  if (name.empty() || name.starts_with("-") || name.ends_with("/") || name.ends_with(".lock")) return false;
  if (name.find("..") != std::string_view::npos) return false;
  const std::string text = utf8::repaired(name);
  const auto length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(text.data(), i, length, c);
    if (u_isUWhiteSpace(c)) return false;
    switch (c) {
      case '~':
      case '^':
      case ':':
      case '?':
      case '*':
      case '[':
      case '\\':
        return false;
      default:
        break;
    }
  }
  return true;
}

// For a root of /src/app and the branch fix/login this gives /src/app.worktrees/fix-login.
// Flattening the slash keeps each worktree directly inside that one folder.
std::string Git::worktreePath(const std::string& root, const std::string& branch) {
  const std::string named = namedFolder(root);
  std::string_view main = named;
  const std::size_t slash = main.rfind('/');
  std::string_view parent = slash == std::string_view::npos ? std::string_view() : main.substr(0, slash);
  std::string_view name = slash == std::string_view::npos ? main : main.substr(slash + 1);
  std::string folder = branch;
  for (char& c : folder) {
    if (c == '/') c = '-';
  }
  std::string path(parent);
  path += '/';
  path += name;
  path += ".worktrees/";
  path += folder;
  return path;
}

tl::expected<std::string, Git::TransferFailure> Git::addWorktree(const std::string& branch, const std::string& folder,
                                                                 const WorktreeOptions& options) {
  if (!isPlausibleBranch(branch)) return tl::unexpected(TransferFailure{branch + " can't be a branch name."});
  // Path and commands start from the main worktree: a call from a linked worktree puts the new one
  // beside the main one, and a new branch begins at the commit checked out there.
  auto main = mainWorktree(folder, options.servers);
  if (!main) return tl::unexpected(TransferFailure{"This folder isn't in a git repository."});
  std::string path = worktreePath(*main, branch);

  auto exists = asked({"rev-parse", "--verify", "--quiet", "refs/heads/" + branch}, *main,
                    RunOptions::query(options.queryTimeout, options.servers));
  std::vector<std::string> arguments;
  // A question that got no answer is treated like a missing branch. That can't reset an existing
  // one, because -b refuses a name that is taken.
  if (!exists || exists->status != 0) {
    arguments = {"worktree", "add", "-b", branch, path};
  } else {
    arguments = {"worktree", "add", path, branch};
  }
  // A new worktree is checked out as the person's git would: their hooks and filters run.
  RunOptions run = RunOptions::persons(options.timeout, options.servers);
  run.includeErrors = true;
  auto result = Git::changed(arguments, *main, run);
  if (!result) return tl::unexpected(TransferFailure{std::string(couldNotRun)});
  if (result->status != 0) return tl::unexpected(TransferFailure{failureMessage(result->output)});
  return path;
}

std::optional<std::vector<std::string>> Git::projectFiles(const std::string& given, const QueryOptions& options) {
  const std::string folder = namedFolder(given);
  if (!repositoryRoot(folder, options.servers)) return std::nullopt;
  // Run in folder itself, ls-files gives paths relative to it and leaves out the rest of the
  // repository, so prefixing folder below makes full paths. With -z unusual names come unquoted.
  auto output = text({"ls-files", "--cached", "--others", "--exclude-standard", "-z"}, folder, options);
  if (!output) return std::nullopt;
  const std::string names = utf8::repaired(*output);
  std::vector<std::string> files;
  // A file in conflict is listed once for each side.
  std::unordered_set<std::string_view> seen;
  GitOutput::Records records(names);
  while (auto name = records.next()) {
    // A listing that names a path git itself refuses names nothing of this
    // folder: the caller walks the folder instead.
    if (!isGitPath(*name)) return std::nullopt;
    // insert() reports false for a repeated name, so the first one keeps its place in git's order.
    if (!seen.insert(*name).second) continue;
    files.push_back(folder + "/" + std::string(*name));
  }
  return files;
}

}  // namespace vesk
