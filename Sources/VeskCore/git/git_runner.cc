#include "VeskCore/git/git_runner.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "VeskCore/core/developer_tools.h"
#include "VeskCore/core/process_run.h"
#include "VeskCore/core/remote_servers.h"
#include "VeskCore/core/shell_quote.h"
#include "VeskCore/git/git_output.h"

extern char** environ;

namespace vesk {

namespace {

// Inherited variables that point git at another repository, index or object
// store (as a git hook's environment does), or change what a pathspec or a
// diff's context means. A caller that needs one passes it as an extra entry.
constexpr std::string_view kSteering[] = {
    "GIT_DIR",
    "GIT_WORK_TREE",
    "GIT_IMPLICIT_WORK_TREE",
    "GIT_INDEX_FILE",
    "GIT_OBJECT_DIRECTORY",
    "GIT_ALTERNATE_OBJECT_DIRECTORIES",
    "GIT_COMMON_DIR",
    "GIT_NAMESPACE",
    "GIT_GRAFT_FILE",
    "GIT_SHALLOW_FILE",
    "GIT_NO_REPLACE_OBJECTS",
    "GIT_REPLACE_REF_BASE",
    "GIT_PREFIX",
    "GIT_INTERNAL_SUPER_PREFIX",
    "GIT_QUARANTINE_PATH",
    "GIT_LITERAL_PATHSPECS",
    "GIT_GLOB_PATHSPECS",
    "GIT_NOGLOB_PATHSPECS",
    "GIT_ICASE_PATHSPECS",
    "GIT_DIFF_OPTS",
};

std::map<std::string, std::string> environmentFor(const Git::Environment& extra) {
  std::map<std::string, std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry = *e;
    std::size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view name = entry.substr(0, eq);
    if (std::find(std::begin(kSteering), std::end(kSteering), name) != std::end(kSteering)) continue;
    env.insert_or_assign(std::string(name), std::string(entry.substr(eq + 1)));
  }
  env["GIT_OPTIONAL_LOCKS"] = "0";
  env["LC_ALL"] = "C";
  for (const auto& [name, value] : extra) env[name] = value;
  return env;
}

std::vector<std::string> withPinnedSettings(const std::vector<std::string>& arguments) {
  std::vector<std::string> all = Git::pinnedSettings();
  all.insert(all.end(), arguments.begin(), arguments.end());
  return all;
}

// A time limit as the runner takes it: finite, not negative, and in
// milliseconds within a signed 32-bit count.
double boundedTimeout(double seconds) {
  if (!(seconds > 0)) return 0;
  return std::min(seconds, static_cast<double>(INT32_MAX) / 1000.0);
}

std::optional<Git::Ran> runLocal(const std::vector<std::string>& arguments, const std::string& folder,
                                 const Git::RunOptions& options) {
  // The process layer reaps children on its event thread: waiting there would never end.
  if (onProcessEventThread()) return std::nullopt;
  std::optional<std::string> git = DeveloperTools::git();
  if (!git) return std::nullopt;
  ProcessCommand command;
  command.executable = *git;
  command.argv0 = "git";
  command.arguments = withPinnedSettings(arguments);
  command.environment = environmentFor(options.extraEnvironment);
  command.directory = folder;

  ProcessRunOptions run;
  run.timeout = boundedTimeout(options.timeout);
  run.killAtOnce = true;
  run.combineErrors = options.includeErrors;
  run.discardErrors = !options.includeErrors;
  run.recordLimit = options.records;
  run.outputLimit = options.outputLimit;
  auto result = ProcessRun::wait(command, run);
  if (!result) return std::nullopt;

  Git::Ran ran;
  ran.output = std::move(result->output);
  ran.timedOut = result->timedOut;
  ran.limited = result->limited;
  if (ran.limited) {
    ran.status = 0;
  } else if (result->exit.ended && !result->exit.signaled) {
    ran.status = result->exit.code;
  } else {
    ran.status = 128;
  }
  return ran;
}

// A mirror path to its server path; any other text unchanged.
std::string toServer(const std::string& text, const std::string& root) {
  if (text == root) return "/";
  if (text.size() > root.size() && text.starts_with(root) && text[root.size()] == '/' &&
      !RemotePathMap::climbs(text)) {
    return text.substr(root.size());
  }
  return text;
}

}  // namespace

const std::vector<std::string>& Git::pinnedSettings() {
  // What the readers of git's output rely on, whatever the person's own
  // configuration says: no colour codes (push and pull messages, hints and
  // the server's lines colour themselves), no signature lines before log
  // records, blank context lines kept as a space, untracked files listed,
  // commit messages in UTF-8.
  static const std::vector<std::string> settings = [] {
    std::vector<std::string> out;
    for (const char* setting : {"color.ui=never", "color.advice=never", "color.diff=never", "color.push=never",
                                "color.remote=never", "color.status=never", "color.transport=never",
                                "diff.suppressBlankEmpty=false", "i18n.logOutputEncoding=UTF-8",
                                "log.showSignature=false", "status.showUntrackedFiles=normal"}) {
      out.insert(out.end(), {"-c", setting});
    }
    return out;
  }();
  return settings;
}

std::optional<Git::Ran> Git::ran(const std::vector<std::string>& arguments, const std::string& folder,
                                 const RunOptions& options) {
  if (options.servers && options.servers->inMirror(folder)) {
    // A climbing path under the mirror names no server folder for sure, and
    // running it here would run git inside the mirror.
    if (RemotePathMap::climbs(folder)) return std::nullopt;
    if (auto connection = options.servers->connection(folder)) {
      auto remote = runRemote(arguments, *connection, folder, options);
      if (!remote) return std::nullopt;
      Ran result;
      result.status = remote->status;
      result.output = std::move(remote->output);
      return result;
    }
  }
  return runLocal(arguments, folder, options);
}

std::optional<Git::RemoteRan> Git::runRemote(const std::vector<std::string>& arguments, RemoteServer& connection,
                                             const std::string& folder, const RunOptions& options) {
  const std::string& root = connection.map().localRoot;
  std::string serverFolder;
  if (folder == root) {
    serverFolder = "/";
  } else if (folder.size() > root.size() && folder.starts_with(root) && folder[root.size()] == '/' &&
             !RemotePathMap::climbs(folder)) {
    serverFolder = folder.substr(root.size());
  } else {
    return std::nullopt;
  }

  std::map<std::string, std::string> env{{"GIT_OPTIONAL_LOCKS", "0"}, {"LC_ALL", "C"}};
  for (const auto& [name, value] : options.extraEnvironment) {
    if (name == "PATH") continue;
    std::string translated;
    std::string_view rest = value;
    bool firstPiece = true;
    while (true) {
      std::size_t colon = rest.find(':');
      if (!firstPiece) translated.push_back(':');
      firstPiece = false;
      translated.append(toServer(std::string(rest.substr(0, colon)), root));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
    env[name] = translated;
  }
  std::string envText;
  for (const auto& [name, value] : env) {
    if (!envText.empty()) envText.push_back(' ');
    envText += name + "=" + ShellQuote::quote(value);
  }
  std::vector<std::string> translatedArguments = Git::pinnedSettings();
  for (const std::string& argument : arguments) translatedArguments.push_back(toServer(argument, root));
  std::string command = "cd " + ShellQuote::quote(serverFolder) + " && env " + envText + " git " +
                        ShellQuote::join(translatedArguments) + (options.includeErrors ? " 2>&1" : " 2>/dev/null");

  auto result = connection.run(command, std::nullopt, boundedTimeout(options.timeout));
  if (!result) return std::nullopt;
  RemoteRan answer{result->status, result->output};
  if (!arguments.empty() && arguments[0] == "rev-parse") {
    std::string text = result->text();
    std::string out;
    std::string_view rest = text;
    bool firstLine = true;
    while (true) {
      std::size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      if (!firstLine) out.push_back('\n');
      firstLine = false;
      if (line.starts_with("/")) {
        out += connection.map().local(line);
      } else {
        out.append(line);
      }
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
    answer.output = std::move(out);
  }
  return answer;
}

std::optional<std::string> Git::repositoryRoot(const std::string& folder, const RemoteServers* servers) {
  auto run = ran({"rev-parse", "--show-toplevel"}, folder, RunOptions::query(20, servers));
  if (!run || run->status != 0) return std::nullopt;
  std::string_view text = GitOutput::oneLine(run->output);
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

std::optional<std::string> Git::mainWorktree(const std::string& folder, const RemoteServers* servers) {
  auto root = repositoryRoot(folder, servers);
  if (!root) return std::nullopt;
  auto run = ran({"rev-parse", "--path-format=absolute", "--git-common-dir"}, *root, RunOptions::query(20, servers));
  if (run && run->status == 0) {
    std::string_view text = GitOutput::oneLine(run->output);
    if (text.ends_with("/.git")) return std::string(text.substr(0, text.size() - 5));
  }
  return root;
}

bool Git::looksLikeRepository(const std::string& path) {
  if (path.empty()) return false;
  std::string current = path;
  while (current != "/") {
    struct stat st {};
    if (lstat((current + "/.git").c_str(), &st) == 0) return true;
    std::size_t slash = current.rfind('/');
    if (slash == std::string::npos) return false;
    std::string parent = current.substr(0, slash);
    if (parent.empty()) {
      // The parent of "/x" is "/", which is never tested.
      return false;
    }
    current = std::move(parent);
  }
  return false;
}

std::string Git::real(const std::string& path) {
  auto resolve = [](const std::string& p) -> std::optional<std::string> {
    char* r = realpath(p.c_str(), nullptr);
    if (r == nullptr) return std::nullopt;
    std::string out(r);
    std::free(r);
    return out;
  };
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0) {
    if (auto r = resolve(path)) return *r;
    return path;
  }
  std::vector<std::string> missing;
  std::string current = path;
  while (current != "/" && !current.empty()) {
    std::size_t slash = current.rfind('/');
    if (slash == std::string::npos) break;
    missing.insert(missing.begin(), current.substr(slash + 1));
    current = slash == 0 ? "/" : current.substr(0, slash);
    if (lstat(current.c_str(), &st) == 0) break;
  }
  auto base = resolve(current);
  if (!base) return path;
  std::string out = *base;
  for (const std::string& part : missing) {
    if (out.empty() || out.back() != '/') out.push_back('/');
    out += part;
  }
  return out;
}

}  // namespace vesk
