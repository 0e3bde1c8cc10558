#include "VeskCore/git/git_runner.h"

#include <sys/stat.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <system_error>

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

// Variables every run of `Programs::none` gets: no transport is allowed (an
// empty list overrides every protocol setting), no prompt, and an editor and
// a pager that git never starts.
const Git::Environment& programFreeEnvironment() {
  static const Git::Environment environment{
      {"GIT_ALLOW_PROTOCOL", ""}, {"GIT_TERMINAL_PROMPT", "0"}, {"GIT_EDITOR", ":"}, {"GIT_PAGER", "cat"}};
  return environment;
}

// Where git's own command stands among the arguments: after the global
// options ("-c" and its value, "--git-dir=...").
std::size_t commandAt(const std::vector<std::string>& arguments) {
  std::size_t at = 0;
  while (at < arguments.size()) {
    const std::string& argument = arguments[at];
    if (argument == "-c" || argument == "-C" || argument == "--git-dir" || argument == "--work-tree" ||
        argument == "--namespace") {
      at += 2;
    } else if (argument.starts_with('-')) {
      ++at;
    } else {
      break;
    }
  }
  return std::min(at, arguments.size());
}

// What the runner guards against in a run of `Programs::none`, per command.
constexpr std::string_view kDiffSwitches[] = {"--no-ext-diff", "--no-textconv", "--submodule=short",
                                              "--ignore-submodules=none"};
constexpr std::string_view kStatusSwitches[] = {"--ignore-submodules=none"};

// The policy table: whether a command may read a work-tree file's contents
// (so a filter driver could run: every driver the configuration defines is
// turned off), whether it may run git inside populated submodules (their
// drivers are turned off too), and the switches put right after it. A diff,
// log or show starts no diff program, turns no file into text and names a
// submodule by its commit; a diff and a status show every submodule change,
// whatever a setting or `.gitmodules` says to hide. A command that writes
// the index (write-tree too) reads the files whose entries are as new as the
// index itself.
// A command not in the table is taken to do both.
constexpr Git::CommandPolicy kPolicies[] = {
    {"add", true, false, {}},
    {"cat-file", false, false, {}},
    {"config", false, false, {}},
    {"count-objects", false, false, {}},
    {"diff", true, true, kDiffSwitches},
    {"for-each-ref", false, false, {}},
    {"hash-object", true, false, {}},
    {"log", false, false, kDiffSwitches},
    {"ls-files", false, false, {}},
    {"ls-tree", false, false, {}},
    {"merge-base", false, false, {}},
    {"prune", false, false, {}},
    {"remote", false, false, {}},
    {"repack", false, false, {}},
    {"rev-list", false, false, {}},
    {"rev-parse", false, false, {}},
    {"show", false, false, kDiffSwitches},
    {"status", true, true, kStatusSwitches},
    {"symbolic-ref", false, false, {}},
    {"update-index", true, false, {}},
    {"worktree", true, true, {}},
    {"write-tree", true, false, {}},
};
constexpr Git::CommandPolicy kUnknownCommand{"", true, true, {}};

// Whether the caller's own switches keep git out of submodules' work trees:
// the last "--ignore-submodules" before the paths says "dirty" or "all".
bool keepsOutOfSubmodules(const std::vector<std::string>& arguments, std::size_t from) {
  bool kept = false;
  for (std::size_t at = from; at < arguments.size() && arguments[at] != "--"; ++at) {
    const std::string& argument = arguments[at];
    if (argument == "--ignore-submodules" || argument == "--ignore-submodules=all" ||
        argument == "--ignore-submodules=dirty") {
      kept = true;
    } else if (argument.starts_with("--ignore-submodules=")) {
      kept = false;
    }
  }
  return kept;
}

// The command line after "git": the pinned settings, and for a run of
// `Programs::none` the program-free settings after the caller's global
// options and the diff switches after its command.
std::vector<std::string> commandLine(const std::vector<std::string>& arguments, const Git::RunOptions& options,
                                     bool privateIndex) {
  std::vector<std::string> all = Git::pinnedSettings();
  if (options.programs == Git::Programs::persons) {
    all.insert(all.end(), arguments.begin(), arguments.end());
    return all;
  }
  const std::size_t at = commandAt(arguments);
  all.insert(all.end(), arguments.begin(), arguments.begin() + static_cast<std::ptrdiff_t>(at));
  const auto& free = Git::programFreeSettings();
  all.insert(all.end(), free.begin(), free.end());
  // A private index may be refreshed: stat-only changes are then no changes.
  if (privateIndex) all.insert(all.end(), {"-c", "diff.autoRefreshIndex=true"});
  if (at == arguments.size()) return all;
  all.push_back(arguments[at]);
  for (std::string_view pinned : Git::commandPolicy(arguments[at]).switches) all.emplace_back(pinned);
  all.insert(all.end(), arguments.begin() + static_cast<std::ptrdiff_t>(at) + 1, arguments.end());
  return all;
}

// Bounds of what is read to turn drivers off: a configuration listing, an
// index listing, and the repositories (the one opened and its submodules).
constexpr std::int64_t kMostSettingsBytes = 4 << 20;
constexpr std::int64_t kMostIndexBytes = 256 << 20;
constexpr std::size_t kMostRepositories = 256;

// The names of the filter drivers in `git config -z --list` output: records
// of a key, a line feed and the value (no line feed for a key without one).
// Git writes a key as "filter.<name>.<variable>" with the name as written,
// which may be empty or hold dots, and the other two parts in lower case.
void addFilterNames(std::string_view listing, std::set<std::string>& names) {
  GitOutput::Records records(listing);
  while (auto record = records.next()) {
    const std::string_view key = record->substr(0, record->find('\n'));
    if (!key.starts_with("filter.")) continue;
    const std::size_t last = key.rfind('.');
    if (last < 7) continue;  // "filter.<variable>": no driver
    names.emplace(key.substr(7, last - 7));
  }
}

// Whether a listing sets a key (keys come in git's own case).
bool listingHolds(std::string_view listing, std::string_view wanted) {
  GitOutput::Records records(listing);
  while (auto record = records.next()) {
    if (record->substr(0, record->find('\n')) == wanted) return true;
  }
  return false;
}

// The folders of the gitlinks an index listing ("ls-files -s -z") names,
// each under `top`.
std::vector<std::string> gitlinkFolders(std::string_view listing, const std::string& top) {
  std::vector<std::string> folders;
  GitOutput::Records records(listing);
  while (auto record = records.next()) {
    const std::size_t tab = record->find('\t');
    if (!record->starts_with("160000 ") || tab == std::string_view::npos) continue;
    folders.push_back(top + "/" + std::string(record->substr(tab + 1)));
  }
  return folders;
}

// The listings that guard one run share its time limit; whether one ran out of it.
struct Guard {
  std::chrono::steady_clock::time_point deadline;
  bool timedOut = false;
};

// Runs one listing a guard needs; nothing unless it ran to its end with
// status 0 and within its bound.
std::optional<std::string> guardListing(const std::vector<std::string>& arguments, const std::string& folder,
                                        const Git::RunOptions& options, std::int64_t bound, Guard& guard) {
  Git::RunOptions listing;
  listing.timeout = std::chrono::duration<double>(guard.deadline - std::chrono::steady_clock::now()).count();
  listing.extraEnvironment = options.extraEnvironment;
  listing.outputLimit = bound;
  auto listed = Git::ran(arguments, folder, listing);
  if (!listed || listed->timedOut || listed->limited || listed->status != 0 ||
      listed->output.size() > static_cast<std::size_t>(bound)) {
    guard.timedOut = guard.timedOut || (listed && listed->timedOut);
    return std::nullopt;
  }
  return std::move(listed->output);
}

// The filter drivers git may start in the populated submodules under `top`
// (the folder holding the repository's ".git"), nested ones included, added
// to `names`; false when one cannot be listed, when there are more than the
// bound, or when one's settings give it a work tree other than its folder.
// A submodule is entered as git enters it: in its folder, with GIT_DIR ".git"
// and none of the outer run's variables but the inherited ones.
bool addSubmoduleFilterNames(const std::string& top, const Git::RunOptions& options, std::set<std::string>& names,
                             Guard& guard) {
  std::set<std::string> seen{Git::real(top)};
  std::vector<std::pair<std::string, Git::RunOptions>> pending{{top, options}};
  Git::RunOptions inside;
  inside.timeout = options.timeout;
  while (!pending.empty()) {
    auto [folder, asked] = std::move(pending.back());
    pending.pop_back();
    auto index = guardListing({"ls-files", "-s", "-z", "--full-name", "--", ":/"}, folder, asked, kMostIndexBytes, guard);
    if (!index) return false;
    for (std::string& submodule : gitlinkFolders(*index, folder)) {
      struct stat st {};
      if (::lstat((submodule + "/.git").c_str(), &st) != 0) continue;  // not populated: git does not enter it
      if (!seen.insert(Git::real(submodule)).second) continue;
      if (seen.size() > kMostRepositories) return false;
      auto settings = guardListing({"config", "-z", "--list"}, submodule, inside, kMostSettingsBytes, guard);
      if (!settings) return false;
      addFilterNames(*settings, names);
      if (listingHolds(*settings, "core.worktree")) {
        Git::RunOptions asGit = inside;
        asGit.extraEnvironment["GIT_DIR"] = ".git";
        auto tree = guardListing({"rev-parse", "--show-toplevel"}, submodule, asGit, kMostSettingsBytes, guard);
        if (!tree || Git::real(std::string(GitOutput::oneLine(*tree))) != Git::real(submodule)) return false;
      }
      pending.emplace_back(std::move(submodule), inside);
    }
  }
  return true;
}

// Settings that turn off every filter driver git may start in a local run of
// `Programs::none`: those of the repository's configuration when the command
// may read work-tree files, and those of its submodules when it may enter
// them. When a listing fails, nothing: the run is refused. They go in through
// the environment, so that no name, however written, is parsed as part of an
// argument; git hands them on to the runs it starts in submodules.
std::optional<Git::Environment> filtersOff(const std::vector<std::string>& arguments, const std::string& folder,
                                           const Git::RunOptions& options,
                                           const std::optional<std::string>& workTree, Guard& guard) {
  const std::size_t at = commandAt(arguments);
  if (options.programs == Git::Programs::persons || at == arguments.size()) return Git::Environment{};
  const Git::CommandPolicy& policy = Git::commandPolicy(arguments[at]);
  if (!policy.readsWorkTreeFiles) return Git::Environment{};
  auto settings = guardListing({"config", "-z", "--list"}, folder, options, kMostSettingsBytes, guard);
  if (!settings) return std::nullopt;
  std::set<std::string> names;
  addFilterNames(*settings, names);
  if (policy.entersSubmodules && !keepsOutOfSubmodules(arguments, at + 1)) {
    // Where the caller names the repository itself, git says where its work
    // tree is; without one, git enters no submodule.
    std::optional<std::string> top = workTree;
    if (!top) {
      auto asked = guardListing({"rev-parse", "--show-toplevel"}, folder, options, kMostSettingsBytes, guard);
      if (!asked && guard.timedOut) return std::nullopt;
      if (asked && !GitOutput::oneLine(*asked).empty()) top = std::string(GitOutput::oneLine(*asked));
    }
    if (top && !addSubmoduleFilterNames(*top, options, names, guard)) return std::nullopt;
  }
  Git::Environment environment;
  std::size_t count = 0;
  for (const std::string& name : names) {
    for (const auto& [variable, value] : {std::pair<const char*, const char*>{"clean", ""}, {"smudge", ""},
                                          {"process", ""}, {"required", "false"}}) {
      environment["GIT_CONFIG_KEY_" + std::to_string(count)] = "filter." + name + "." + variable;
      environment["GIT_CONFIG_VALUE_" + std::to_string(count)] = value;
      ++count;
    }
  }
  environment["GIT_CONFIG_COUNT"] = std::to_string(count);
  return environment;
}

// Whether the caller names the git folder or the work tree itself.
bool namesItsRepository(const std::vector<std::string>& arguments, const Git::RunOptions& options) {
  for (const char* name : {"GIT_DIR", "GIT_WORK_TREE"}) {
    if (options.extraEnvironment.contains(name)) return true;
  }
  const std::size_t at = commandAt(arguments);
  for (std::size_t i = 0; i < at; ++i) {
    const std::string& argument = arguments[i];
    if (argument == "--git-dir" || argument == "--work-tree" || argument.starts_with("--git-dir=") ||
        argument.starts_with("--work-tree=")) {
      return true;
    }
  }
  return false;
}

// A private folder removed with everything in it at the end of a scope.
class PrivateFolder {
 public:
  PrivateFolder() {
    std::error_code error;
    std::string pattern = (std::filesystem::temp_directory_path(error) / "vesk-index-XXXXXX").string();
    if (error) pattern = "/tmp/vesk-index-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~PrivateFolder() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;
  // Empty when the folder could not be made.
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Whether an inherited variable is one a run of `Programs::none` drops:
// every GIT_* variable but the kept ones. Some run programs
// (GIT_EXTERNAL_DIFF, GIT_SSH_COMMAND, GIT_ASKPASS, GIT_TEST_FSMONITOR), some
// add settings (GIT_CONFIG_PARAMETERS) or point git at other programs
// (GIT_EXEC_PATH).
bool droppedFromProgramFreeRun(std::string_view name) {
  if (!name.starts_with("GIT_")) return false;
  const auto& kept = Git::keptVariables();
  return std::find(kept.begin(), kept.end(), name) == kept.end();
}

std::map<std::string, std::string> environmentFor(const Git::RunOptions& options,
                                                  const Git::Environment& added) {
  const bool programFree = options.programs == Git::Programs::none;
  std::map<std::string, std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry = *e;
    std::size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view name = entry.substr(0, eq);
    if (std::find(std::begin(kSteering), std::end(kSteering), name) != std::end(kSteering)) continue;
    if (programFree && droppedFromProgramFreeRun(name)) continue;
    env.insert_or_assign(std::string(name), std::string(entry.substr(eq + 1)));
  }
  env["GIT_OPTIONAL_LOCKS"] = "0";
  env["LC_ALL"] = "C";
  if (programFree) {
    for (const auto& [name, value] : programFreeEnvironment()) env[name] = value;
  }
  for (const auto& [name, value] : options.extraEnvironment) env[name] = value;
  for (const auto& [name, value] : added) env[name] = value;
  return env;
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
  const std::optional<std::string> workTree =
      namesItsRepository(arguments, options) ? std::nullopt : Git::workTreeOf(folder);
  Guard guard{std::chrono::steady_clock::now() +
              std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                  std::chrono::duration<double>(boundedTimeout(options.timeout)))};
  auto added = filtersOff(arguments, folder, options, workTree, guard);
  if (!added) return Git::Ran{128, "", guard.timedOut, false};
  if (workTree) (*added)["GIT_WORK_TREE"] = *workTree;

  // A copy of the index that keeps its time: git trusts an entry only when
  // the index is newer than it, so a fresh time would hide edits made in the
  // second the entry was recorded.
  std::optional<PrivateFolder> privateFolder;
  if (options.privateIndex) {
    Git::RunOptions where;
    where.timeout = options.timeout;
    auto index = runLocal({"rev-parse", "--path-format=absolute", "--git-path", "index"}, folder, where);
    if (!index || index->status != 0) return std::nullopt;
    privateFolder.emplace();
    if (privateFolder->path().empty()) return std::nullopt;
    const std::filesystem::path source(GitOutput::trimmed(index->output));
    const std::filesystem::path copy = std::filesystem::path(privateFolder->path()) / "index";
    std::error_code error;
    if (std::filesystem::exists(source, error)) {
      if (!std::filesystem::copy_file(source, copy, error)) return std::nullopt;
      const auto time = std::filesystem::last_write_time(source, error);
      if (error) return std::nullopt;
      std::filesystem::last_write_time(copy, time, error);
      if (error) return std::nullopt;
    }
    (*added)["GIT_INDEX_FILE"] = copy.string();
  }

  ProcessCommand command;
  command.executable = *git;
  command.argv0 = "git";
  command.arguments = commandLine(arguments, options, options.privateIndex);
  command.environment = environmentFor(options, *added);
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

const std::vector<std::string>& Git::programFreeSettings() {
  static const std::vector<std::string> settings = [] {
    std::vector<std::string> out;
    for (const char* setting : {
             // Programs the repository or the person may name.
             "core.fsmonitor=false", "core.hooksPath=/dev/null", "core.sshCommand=", "core.askPass=",
             "credential.helper=", "protocol.allow=never",
             // Nothing written into the repository: a diff refreshes no
             // index, and an index written elsewhere (a snapshot's) is whole,
             // so no shared index is written or expired beside the person's.
             "diff.autoRefreshIndex=false", "core.splitIndex=false", "splitIndex.sharedIndexExpire=never",
             "gc.auto=0", "maintenance.auto=false",
             // What is read: one rename rule for lists and diffs, hunks as
             // git makes them by default, text diffs for every file below
             // the limits here, and short ids of one length.
             "diff.renames=true", "status.renames=true", "diff.renameLimit=1000", "status.renameLimit=1000",
             "diff.interHunkContext=0", "core.bigFileThreshold=512m", "core.abbrev=7"}) {
      out.insert(out.end(), {"-c", setting});
    }
    return out;
  }();
  return settings;
}

const Git::CommandPolicy& Git::commandPolicy(std::string_view command) {
  for (const CommandPolicy& policy : kPolicies) {
    if (policy.command == command) return policy;
  }
  return kUnknownCommand;
}

std::optional<std::string> Git::workTreeOf(const std::string& folder) {
  // Whether a folder is a git folder as git tells one: a HEAD, objects and refs.
  auto isGitFolder = [](const std::string& path) {
    struct stat st {};
    return ::lstat((path + "/HEAD").c_str(), &st) == 0 && ::stat((path + "/objects").c_str(), &st) == 0 &&
           S_ISDIR(st.st_mode) && ::stat((path + "/refs").c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  };
  if (folder.empty()) return std::nullopt;
  // The walk git makes: a ".git" file (which git follows or stops at) or git
  // folder names the work tree; a git folder itself has none.
  std::string current = real(folder);
  while (current.size() > 1 && current.starts_with('/')) {
    const std::string dotGit = current + "/.git";
    struct stat st {};
    if (::stat(dotGit.c_str(), &st) == 0 && (S_ISREG(st.st_mode) || (S_ISDIR(st.st_mode) && isGitFolder(dotGit)))) {
      return current;
    }
    if (isGitFolder(current)) return std::nullopt;
    const std::size_t slash = current.rfind('/');
    current.resize(slash == 0 ? 1 : slash);
  }
  return std::nullopt;
}

const std::vector<std::string>& Git::keptVariables() {
  static const std::vector<std::string> names{"GIT_CONFIG_GLOBAL", "GIT_CONFIG_SYSTEM", "GIT_CONFIG_NOSYSTEM",
                                              "GIT_CEILING_DIRECTORIES", "GIT_DISCOVERY_ACROSS_FILESYSTEM"};
  return names;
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

std::optional<std::string> Git::remoteCommand(const std::vector<std::string>& arguments, const RemoteServer& connection,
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
  if (options.programs == Programs::none) env.insert(programFreeEnvironment().begin(), programFreeEnvironment().end());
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
  std::vector<std::string> translated;
  for (const std::string& argument : arguments) translated.push_back(toServer(argument, root));
  const std::vector<std::string> translatedArguments = commandLine(translated, options, false);
  std::string command = "cd " + ShellQuote::quote(serverFolder) + " && env " + envText + " git " +
                        ShellQuote::join(translatedArguments) + (options.includeErrors ? " 2>&1" : " 2>/dev/null");
  return command;
}

std::optional<Git::RemoteRan> Git::runRemote(const std::vector<std::string>& arguments, RemoteServer& connection,
                                             const std::string& folder, const RunOptions& options) {
  auto command = remoteCommand(arguments, connection, folder, options);
  if (!command) return std::nullopt;
  auto result = connection.run(*command, std::nullopt, boundedTimeout(options.timeout));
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
