/*
 * Runs git as a child on this machine or as a vesk-remote job on the server whose mirror holds the
 * folder, and gives both back in the same form. runGit chooses the place; runLocal hands the guard
 * a request, a runner to start children with and a memory of earlier looks, while runOnServer
 * sends a shell command and reads the job's outcome from its errors. Asking runs are refused when
 * a word could change the repository. The table of looks is shared by the process under a lock.
 * Reads of single files and path helpers stand beside the runs.
 */
#include "VeskCore/git/git_runner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdlib.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>

#include "VeskCore/core/developer_tools.h"
#include "VeskCore/core/l10n.h"
#include "VeskCore/core/platform/sha256.h"
#include "VeskCore/core/process_run.h"
#include "VeskCore/core/remote_servers.h"
#include "VeskCore/core/shell_quote.h"
#include "VeskCore/core/unique_fd.h"
#include "VeskCore/core/utf8_text.h"
#include "VeskCore/core/visible_text.h"
#include "VeskCore/git/git_look_store.h"
#include "VeskCore/git/git_output.h"

// POSIX leaves this declaration to the program; runLocal gives it to the guard as the environment
// of its request.
extern char** environ;

namespace vesk {

namespace {

// A remote run may take this much longer than its git, for the connection
// itself; past it the run counts as timed out.
constexpr double kConnectionMargin = 10;

// git's output on this machine: the process layer's child, in a process
// group of its own, killed with it at a limit.
class LocalRunner final : public gitguard::Runner {
 public:
  explicit LocalRunner(std::string git) : git_(std::move(git)) {}

  // False means that the child gave no result at all. A git that ran and failed is true, with its
  // status in `ended`.
  bool run(const gitguard::Child& child, gitguard::Bytes& output, gitguard::Ended& ended) override {
    ProcessCommand command;
    command.executable = git_;
    command.argv0 = "git";
    // Starts at 1 because the program's own name is set apart in argv0; the list ends at its null
    // entry.
    for (const char* const* argument = child.argv + 1; *argument != nullptr; ++argument) {
      command.arguments.emplace_back(*argument);
    }
    std::map<std::string, std::string> environment;
    for (const char* const* entry = child.envp; *entry != nullptr; ++entry) {
      const std::string_view text = *entry;
      const std::size_t equal = text.find('=');
      // Split at the first "=", so "A=b=c" gives A the value "b=c". An entry without one is
      // dropped, and of a name given twice the first stays.
      if (equal != std::string_view::npos) environment.emplace(text.substr(0, equal), text.substr(equal + 1));
    }
    command.environment = std::move(environment);
    command.directory = child.directory;

    ProcessRunOptions run;
    run.timeout = static_cast<double>(child.timeoutMs) / 1000.0;
    run.killAtOnce = true;
    // Errors go one of three ways: into the output, nowhere, or into the child's own buffer, up to
    // the guard's message limit.
    run.combineErrors = child.includeErrors;
    run.discardErrors = !child.includeErrors && child.errors == nullptr;
    run.errorsLimit = static_cast<std::int64_t>(gitguard::mostMessageBytes);
    // A negative count stands for no limit, here and for the output.
    if (child.records >= 0) run.recordLimit = child.records;
    if (child.outputLimit >= 0) run.outputLimit = child.outputLimit;
    // Read straight into the guard's buffer, which grows in place: a large
    // listing is copied once.
    long long outputBytes = 0;
    // The bytes are counted as they arrive, because the count later tells a run that passed its
    // output limit from one killed by something else.
    run.outputTo = [&](std::string_view piece) {
      output.append(piece.data(), piece.size());
      outputBytes += static_cast<long long>(piece.size());
    };
    auto result = ProcessRun::wait(command, run);
    if (!result) return false;
    if (child.errors != nullptr) child.errors->append(result->errors.data(), result->errors.size());
    ended.timedOut = result->timedOut;
    ended.limited = result->limited;
    // Strictly more than the limit: with a limit of 100, exactly 100 bytes are not past it.
    const bool pastOutputLimit = child.outputLimit >= 0 && outputBytes > child.outputLimit;
    // Tested first, since a run stopped at a limit has no exit of its own. What it wrote up to
    // there is the wanted answer, so it counts as a success.
    if (ended.limited) {
      ended.status = 0;
    } else if (result->exit.ended && !result->exit.signaled) {
      ended.status = result->exit.code;
    } else {
      // 128 is the status git itself gives for a fatal error. `killed` is set only when neither
      // the time limit nor the output limit explains the end, so the reasons don't overlap.
      ended.status = 128;
      ended.killed = !ended.timedOut && !pastOutputLimit;
    }
    return true;
  }

 private:
  std::string git_;
};

// A time limit as the runner takes it: finite, not negative, and in
// milliseconds within a signed 32-bit count.
double boundedTimeout(double seconds) {
  // Written as a negated test so that NaN, for which every comparison is false, gives 0 too. An
  // infinite limit is cut to 2147483.647 seconds.
  if (!(seconds > 0)) return 0;
  return std::min(seconds, static_cast<double>(INT32_MAX) / 1000.0);
}

// Rounded up, so that a very short limit doesn't become none at all: 0.0001 seconds gives 1
// millisecond, not 0.
long long milliseconds(double seconds) { return static_cast<long long>(std::ceil(boundedTimeout(seconds) * 1000)); }

// Both `none` and `settings` end at the last return, so a caller that may hold `none` has to test
// for it first, as answerOf does.
Git::Unanswered::Why whyOf(gitguard::Refusal refusal) {
  switch (refusal) {
    case gitguard::Refusal::index: return Git::Unanswered::Why::index;
    case gitguard::Refusal::submodules: return Git::Unanswered::Why::submodules;
    case gitguard::Refusal::submoduleWorkTree: return Git::Unanswered::Why::submoduleWorkTree;
    case gitguard::Refusal::indexPath: return Git::Unanswered::Why::indexPath;
    case gitguard::Refusal::location: return Git::Unanswered::Why::location;
    case gitguard::Refusal::gitFolder: return Git::Unanswered::Why::gitFolder;
    case gitguard::Refusal::changes: return Git::Unanswered::Why::changes;
    case gitguard::Refusal::none:
    case gitguard::Refusal::settings: break;
  }
  return Git::Unanswered::Why::settings;
}

// The run's answer from how the guard's run ended.
Git::Ran answerOf(std::string output, const gitguard::Answer& answer) {
  // Copies everything out of the guard's buffers, so the result outlives them. The work tree stays
  // unset when the guard named none, and `refused` is set only for a real refusal.
  Git::Ran ran;
  ran.status = answer.ended.status;
  ran.output = std::move(output);
  ran.timedOut = answer.ended.timedOut;
  ran.limited = answer.ended.limited;
  ran.killed = answer.ended.killed;
  ran.noRepository = answer.noRepository;
  if (answer.workTree.size() > 0) ran.workTree.emplace(answer.workTree.data(), answer.workTree.size());
  ran.fatalLine.assign(answer.fatal.data(), answer.fatal.size());
  if (answer.refusal != gitguard::Refusal::none) {
    ran.refused = Git::Unanswered{whyOf(answer.refusal), std::string(answer.refusedPath.data(), answer.refusedPath.size())};
  }
  return ran;
}

// What the guard's looks found, kept for the process: a bounded table
// under one lock, emptied when full. The guard checks every file a finding
// rests on before it uses one again.
class LookMemory final : public gitguard::Memory {
 public:
  bool recall(const char* key, std::size_t keyLength, gitguard::Bytes& value) override {
    std::lock_guard lock(mutex_);
    // The map compares without building a string for the key. The value is copied out while the
    // lock is held, since another thread may empty the table right after.
    auto found = kept_.find(std::string_view(key, keyLength));
    if (found == kept_.end()) return false;
    value.clear();
    value.append(found->second.data(), found->second.size());
    return !value.failed();
  }
  void keep(const char* key, std::size_t keyLength, const char* value, std::size_t valueLength) override {
    // A finding above a quarter of the bound (4 MiB of 16) is not kept, so a single large one
    // can't push out everything else.
    if (keyLength + valueLength > kMostBytes / 4) return;
    std::lock_guard lock(mutex_);
    // Either bound empties the whole table: the 513th finding, or one that would take the bytes
    // past 16 MiB. No order of use has to be kept for this, and a lost finding costs another look.
    if (kept_.size() >= kMostEntries || bytes_ + keyLength + valueLength > kMostBytes) {
      kept_.clear();
      bytes_ = 0;
    }
    auto [at, added] = kept_.insert_or_assign(std::string(key, keyLength), std::string(value, valueLength));
    (void)at;
    (void)added;
    // The old bytes of a replaced entry stay counted, so the count may run ahead of what the table
    // holds but not behind it; the table is then emptied a little sooner.
    bytes_ += keyLength + valueLength;
  }
  bool digest(const char* bytes, std::size_t size, gitguard::Bytes& out) override {
    return GitLookStore::digestOf(bytes, size, out);
  }

 private:
  static constexpr std::size_t kMostEntries = 512;
  static constexpr std::size_t kMostBytes = 16 << 20;
  // Guards both the table and its byte count, which have to change together.
  std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> kept_;
  std::size_t bytes_ = 0;
};

LookMemory& lookMemory() {
  static LookMemory* memory = new LookMemory();  // never destroyed: runs may outlive static destruction
  return *memory;
}

// The process's findings first, then those an earlier process kept (taken
// into the process's); a new finding goes to both.
class KeptLooks final : public gitguard::Memory {
 public:
  bool recall(const char* key, std::size_t keyLength, gitguard::Bytes& value) override {
    if (lookMemory().recall(key, keyLength, value)) return true;
    if (!store_.recall(key, keyLength, value)) return false;
    // Taken into the process's table, so that the next recall of this key needn't read the slot
    // file again.
    lookMemory().keep(key, keyLength, value.data(), value.size());
    return true;
  }
  void keep(const char* key, std::size_t keyLength, const char* value, std::size_t valueLength) override {
    lookMemory().keep(key, keyLength, value, valueLength);
    store_.keep(key, keyLength, value, valueLength);
  }
  // As the process's memory keeps them, so that a finding serves both.
  bool digest(const char* bytes, std::size_t size, gitguard::Bytes& out) override {
    return GitLookStore::digestOf(bytes, size, out);
  }

 private:
  GitLookStore store_{GitLookStore::defaultFolder()};
};

// A private folder removed with everything in it at the end of a scope.
class PrivateFolder {
 public:
  PrivateFolder() {
    std::error_code error;
    // mkdtemp writes the chosen name over the six X's in place, so the pattern has to be a string
    // of our own; the folder it makes is open to its owner alone.
    std::string pattern = (std::filesystem::temp_directory_path(error) / "vesk-index-XXXXXX").string();
    // With no usable temporary folder the joined path would be relative, and the folder would land
    // wherever the process happens to stand.
    if (error) pattern = "/tmp/vesk-index-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~PrivateFolder() {
    // Nothing was made, so there is nothing to remove.
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  // A copy would remove the same folder a second time, perhaps while the other still uses it.
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;
  // Empty when the folder could not be made.
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Whether a run only asks or may change the repository.
enum class Way { asking, changing };

// The answer of an asking run refused for the word that could change something.
Git::Ran refusedAsking(const std::string& word) {
  Git::Ran ran;
  // The status git gives for a fatal error, so a caller that looks at the status alone doesn't
  // take the refusal for an empty answer.
  ran.status = 128;
  ran.refused = Git::Unanswered{Git::Unanswered::Why::changes, word};
  return ran;
}

// Nothing is returned when git could not be run at all or the private index could not be made; a
// git that ran, failed or was refused gives a Ran that says so.
std::optional<Git::Ran> runLocal(Way way, const std::vector<std::string>& arguments, const std::string& folder,
                                 const Git::RunOptions& options) {
  // The process layer reaps children on its event thread: waiting there would never end.
  if (onProcessEventThread()) return std::nullopt;
  std::optional<std::string> git = DeveloperTools::git();
  if (!git) return std::nullopt;
  // A copy, because the private index adds a variable to it below.
  Git::Environment extra = options.extraEnvironment;

  // A copy of the index that keeps its time: git trusts an entry only when
  // the index is newer than it, so a fresh time would hide edits made in the
  // second the entry was recorded.
  std::optional<PrivateFolder> privateFolder;
  if (options.privateIndex) {
    // privateIndex is not passed on, so this call of runLocal into itself goes one level deep. It
    // gets the caller's variables, which may name another repository or index, and a full time
    // limit of its own.
    Git::RunOptions where;
    where.timeout = options.timeout;
    where.extraEnvironment = options.extraEnvironment;
    auto index = runLocal(Way::asking, {"rev-parse", "--path-format=absolute", "--git-path", "index"}, folder, where);
    if (!index) return std::nullopt;
    // Handed on as it is, so the caller learns why git gave no answer instead of getting nothing.
    if (index->unanswered()) return index;
    if (index->status != 0) return std::nullopt;
    privateFolder.emplace();
    if (privateFolder->path().empty()) return std::nullopt;
    const std::filesystem::path source(GitOutput::trimmed(index->output));
    const std::filesystem::path copy = std::filesystem::path(privateFolder->path()) / "index";
    std::error_code error;
    // A new repository has no index yet. Nothing is copied then, but the variable below still
    // names the absent file, which git reads as an empty index.
    if (std::filesystem::exists(source, error)) {
      if (!std::filesystem::copy_file(source, copy, error)) return std::nullopt;
      // Read from the source and set after the copying, since writing the copy gives it the
      // present time.
      const auto time = std::filesystem::last_write_time(source, error);
      if (error) return std::nullopt;
      std::filesystem::last_write_time(copy, time, error);
      if (error) return std::nullopt;
    }
    // Replaces a value the caller may have given. The folder is removed when this function
    // returns, so the guard's run has to end before that, as it does below.
    extra["GIT_INDEX_FILE"] = copy.string();
  }

  // These pointers lead into the caller's strings, which stay unchanged until the guard's run is
  // over.
  std::vector<const char*> words;
  words.reserve(arguments.size());
  for (const std::string& argument : arguments) words.push_back(argument.c_str());
  std::vector<std::string> entries;
  entries.reserve(extra.size());
  for (const auto& [name, value] : extra) entries.push_back(name + "=" + value);
  // Taken only once `entries` is complete: a vector that grows moves its strings, and pointers to
  // short ones would then lead nowhere.
  std::vector<const char*> entryWords;
  for (const std::string& entry : entries) entryWords.push_back(entry.c_str());

  gitguard::Request request;
  request.folder = folder.c_str();
  request.arguments = words.data();
  request.argumentCount = words.size();
  request.environment = environ;
  request.extra = entryWords.data();
  request.extraCount = entryWords.size();
  request.programFree = options.programs == Git::Programs::none;
  request.asking = way == Way::asking;
  request.refreshesIndex = options.privateIndex;
  request.timeoutMs = milliseconds(options.timeout);
  // Held at 0 or above, because the runner reads a negative count as no limit; a caller's -1 must
  // not lift the bound.
  if (options.records) request.records = std::max<std::int64_t>(*options.records, 0);
  if (options.outputLimit) request.outputLimit = std::max<std::int64_t>(*options.outputLimit, 0);
  request.includeErrors = options.includeErrors;
  // A private index is a new file every run: its looks are kept for the process alone.
  KeptLooks kept;
  request.memory = options.privateIndex ? static_cast<gitguard::Memory*>(&lookMemory()) : &kept;

  LocalRunner runner(*git);
  gitguard::Bytes output;
  gitguard::Answer answer;
  // A buffer that failed may hold less than git wrote, so the run counts as not made rather than
  // passing on short output.
  if (!gitguard::run(request, runner, output, answer) || output.failed()) return std::nullopt;
  return answerOf(std::string(output.data(), output.size()), answer);
}

// A mirror path to its server path; any other text unchanged.
std::string toServer(const std::string& text, const std::string& root) {
  // With the mirror at "/m/srv", that folder becomes "/" and "/m/srv/home/a" becomes "/home/a".
  // "/m/srv2/a" stays as it is, because no slash follows the root's name, and so does a word that
  // has the root further in, after an option's "=".
  if (text == root) return "/";
  if (text.size() > root.size() && text.starts_with(root) && text[root.size()] == '/' &&
      !RemotePathMap::climbs(text)) {
    return text.substr(root.size());
  }
  return text;
}

// The server folder of a mirror folder; nothing outside the mirror or for a
// path that climbs.
std::optional<std::string> serverFolderOf(const std::string& folder, const std::string& root) {
  // Stricter than toServer: a folder that can't be placed on the server gives nothing instead of
  // its own text, so git is never started in a folder that merely looks alike.
  if (folder == root) return "/";
  if (folder.size() > root.size() && folder.starts_with(root) && folder[root.size()] == '/' &&
      !RemotePathMap::climbs(folder)) {
    return folder.substr(root.size());
  }
  return std::nullopt;
}

// What vesk-remote's git job said of a run that gave no answer: the last
// line of its errors that begins "vesk-git: ".
std::optional<std::string_view> jobOutcome(std::string_view errors) {
  constexpr std::string_view marker = "vesk-git: ";
  const std::size_t at = errors.rfind(marker);
  // The marker must stand at the start of a line, so that text which quotes it midway is not taken
  // for the job's word.
  if (at == std::string_view::npos || (at > 0 && errors[at - 1] != '\n')) return std::nullopt;
  // From "warning\nvesk-git: timed-out\n" this leaves "timed-out". The result points into the
  // errors it was given, so they have to outlive it.
  std::string_view line = errors.substr(at + marker.size());
  return line.substr(0, line.find('\n'));
}

// Runs one of vesk-remote's file reads on the server and takes its answer:
// 'f' and the file's bytes, or 'l' and a link's target; at most `most` bytes.
std::optional<Git::FileRead> serverRead(RemoteServer& connection, const std::vector<std::string>& command,
                                        std::int64_t most, double timeout) {
  auto result = connection.run(ShellQuote::join(command), std::nullopt, timeout);
  // Even an empty file answers with its letter "f", so empty output means that the read failed.
  if (!result || result->status != 0 || result->output.empty()) return std::nullopt;
  const bool link = result->output.front() == 'l';
  if (!link && result->output.front() != 'f') return std::nullopt;
  Git::FileRead read{result->output.substr(1), link};
  // Cut here as well, so the limit holds whatever the program on the server sent; the leading
  // letter is already off and doesn't count.
  if (static_cast<std::int64_t>(read.bytes.size()) > most) read.bytes.resize(static_cast<std::size_t>(most));
  return read;
}

}  // namespace

// The sentences without a name in them also serve displayDescription as the keys of their
// translations, so a change of wording here has to be made there too. Paths and git's own words
// pass through VisibleText::marked before they are shown.
std::string Git::Unanswered::description() const {
  switch (why) {
    case Why::timedOut: return "Git couldn't answer in time.";
    case Why::killed: return "Git couldn't answer: it was stopped before it finished.";
    case Why::settings: return "Git couldn't answer: this repository's settings couldn't be read in full.";
    case Why::index: return "Git couldn't answer: this repository's index couldn't be read in full.";
    case Why::submodules: return "Git couldn't answer: this repository's submodules couldn't be looked at in full.";
    case Why::submoduleWorkTree:
      return "Git couldn't answer: a submodule's settings name another folder as its work tree.";
    case Why::indexPath:
      return "Git couldn't answer: the repository's index names \"" + VisibleText::marked(path) +
             "\", a path git itself refuses.";
    case Why::listedPath:
      return "Git couldn't answer: the repository lists \"" + VisibleText::marked(path) +
             "\", a path git itself refuses.";
    case Why::location: return "Git couldn't answer: git takes another repository for this folder than its \".git\" names.";
    case Why::gitFolder: return "Git couldn't answer: this folder is inside a repository's git folder, not its work tree.";
    case Why::changes:
      return "Git wasn't run: \"" + VisibleText::marked(path) + "\" could change the repository, and this run only asks.";
    case Why::failed:
      if (said.empty()) return "Git couldn't answer: it failed without saying why.";
      return "Git couldn't answer: " + VisibleText::marked(said);
  }
  // Reached only by a value outside the enumeration; each named reason returns above.
  return {};
}

// A sentence that carries a path or git's words is looked up with "%@" in their place and filled
// afterwards: the finished sentence differs from run to run and would match no key.
std::string Git::Unanswered::displayDescription() const {
  switch (why) {
    case Why::indexPath:
      return L10n::display("Git couldn't answer: the repository's index names \"%@\", a path git itself refuses.",
                           {VisibleText::marked(path)});
    case Why::listedPath:
      return L10n::display("Git couldn't answer: the repository lists \"%@\", a path git itself refuses.",
                           {VisibleText::marked(path)});
    case Why::changes:
      return L10n::display("Git wasn't run: \"%@\" could change the repository, and this run only asks.",
                           {VisibleText::marked(path)});
    case Why::failed:
      if (said.empty()) return L10n::display(description());
      return L10n::display("Git couldn't answer: %@", {VisibleText::marked(said)});
    default:
      return L10n::display(description());
  }
}

// A refusal comes first, as it is the most exact reason. A status other than 0 is left out on
// purpose, because some git commands use it for an ordinary answer; failure() adds it.
std::optional<Git::Unanswered> Git::Ran::unanswered() const {
  if (refused) return refused;
  if (timedOut) return Unanswered{Unanswered::Why::timedOut};
  if (killed) return Unanswered{Unanswered::Why::killed};
  return std::nullopt;
}

// Fits only commands for which any status other than 0 is an error, such as the rev-parse run of
// Git::rootOf.
std::optional<Git::Unanswered> Git::Ran::failure() const {
  if (auto why = unanswered()) return why;
  if (status != 0) return Unanswered{Unanswered::Why::failed, {}, fatalLine};
  return std::nullopt;
}

const std::vector<std::string>& Git::pinnedSettings() {
  // Built once, at the first call, and kept to the end of the process, so the reference stays
  // good. Each setting becomes two words, "-c" and the setting, ready to stand before a git
  // command.
  static const std::vector<std::string> settings = [] {
    std::vector<std::string> out;
    for (const char* const* setting = gitguard::pinnedSettings(); *setting != nullptr; ++setting) {
      out.insert(out.end(), {"-c", *setting});
    }
    return out;
  }();
  return settings;
}

const std::vector<std::string>& Git::programFreeSettings() {
  static const std::vector<std::string> settings = [] {
    std::vector<std::string> out;
    for (const char* const* setting = gitguard::programFreeSettings(); *setting != nullptr; ++setting) {
      out.insert(out.end(), {"-c", *setting});
    }
    return out;
  }();
  return settings;
}

const Git::CommandPolicy& Git::commandPolicy(std::string_view command) {
  // Copied into a string first, because a string_view need not end in the NUL that the guard's
  // function reads up to.
  return gitguard::commandPolicy(std::string(command).c_str());
}

std::optional<std::string> Git::workTreeOf(const std::string& folder) {
  gitguard::Bytes workTree;
  if (!gitguard::workTreeOf(folder.c_str(), workTree)) return std::nullopt;
  return std::string(workTree.data(), workTree.size());
}

const std::vector<std::string>& Git::keptVariables() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const char* const* name = gitguard::keptVariables(); *name != nullptr; ++name) out.emplace_back(*name);
    return out;
  }();
  return names;
}

bool Git::isGitPath(std::string_view path) { return gitguard::isGitPath(path.data(), path.size()); }

namespace {

std::optional<std::string> commandOnServer(Way way, const std::vector<std::string>& arguments,
                                           const RemoteServer& connection, const std::string& folder,
                                           const Git::RunOptions& options);
std::optional<Git::Ran> runOnServer(Way way, const std::vector<std::string>& arguments, RemoteServer& connection,
                                    const std::string& folder, const Git::RunOptions& options);

std::optional<Git::Ran> runGit(Way way, const std::vector<std::string>& arguments, const std::string& folder,
                               const Git::RunOptions& options) {
  // Checked before a place is chosen, so a refused run starts no child and uses no connection, and
  // is refused alike here and on a server.
  if (way == Way::asking) {
    if (auto word = Git::changingWord(arguments)) return refusedAsking(*word);
  }
  if (options.servers && options.servers->inMirror(folder)) {
    // A climbing path under the mirror names no server folder for sure, and
    // running it here would run git inside the mirror.
    if (RemotePathMap::climbs(folder)) return std::nullopt;
    if (auto connection = options.servers->connection(folder)) return runOnServer(way, arguments, *connection, folder, options);
  }
  return runLocal(way, arguments, folder, options);
}

std::optional<std::string> commandOnServer(Way way, const std::vector<std::string>& arguments,
                                           const RemoteServer& connection, const std::string& folder,
                                           const Git::RunOptions& options) {
  // Repeated here because askingCommand comes straight to this function without passing runGit; a
  // command text has no room for a reason, so it gives nothing.
  if (way == Way::asking && Git::changingWord(arguments)) return std::nullopt;
  const std::string& root = connection.map().localRoot;
  auto serverFolder = serverFolderOf(folder, root);
  auto program = connection.programPath();
  if (!serverFolder || !program) return std::nullopt;

  // The job's own options stand before "--"; after it come the server folder and git's arguments.
  // A limit of 20 seconds is sent as "--timeout-ms=20000".
  std::vector<std::string> words{*program, "git", fmt::format("--timeout-ms={}", milliseconds(options.timeout))};
  if (options.includeErrors) words.emplace_back("--errors");
  if (options.programs == Git::Programs::persons) words.emplace_back("--persons");
  if (way == Way::changing) words.emplace_back("--changing");
  // Negative counts become 0, as for a run on this machine.
  if (options.records) words.push_back(fmt::format("--records={}", std::max<std::int64_t>(*options.records, 0)));
  if (options.outputLimit) {
    words.push_back(fmt::format("--output-limit={}", std::max<std::int64_t>(*options.outputLimit, 0)));
  }
  for (const auto& [name, value] : options.extraEnvironment) {
    // PATH names folders of this machine. An empty name, or one holding "=", could not be split
    // from its value again once it is joined as "--env=name=value".
    if (name == "PATH" || name.empty() || name.find('=') != std::string::npos) continue;
    // Each piece of a list of paths is translated on its own.
    std::string translated;
    std::string_view rest = value;
    bool firstPiece = true;
    // With the mirror at "/m", the value "/m/a:/x" becomes "/a:/x". Empty pieces keep their
    // colons, so "a::b" comes out unchanged, and a value without a colon is one piece.
    while (true) {
      std::size_t colon = rest.find(':');
      if (!firstPiece) translated.push_back(':');
      firstPiece = false;
      translated.append(toServer(std::string(rest.substr(0, colon)), root));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
    words.push_back("--env=" + name + "=" + translated);
  }
  words.emplace_back("--");
  words.push_back(*serverFolder);
  // Only a word that is a mirror path as a whole changes; options, revisions and relative paths go
  // as they are.
  for (const std::string& argument : arguments) words.push_back(toServer(argument, root));
  // Quoted word by word, so that spaces and shell characters in a path reach git as they were
  // given.
  return ShellQuote::join(words);
}

std::optional<Git::Ran> runOnServer(Way way, const std::vector<std::string>& arguments, RemoteServer& connection,
                                    const std::string& folder, const Git::RunOptions& options) {
  if (way == Way::asking) {
    // commandOnServer would refuse this too, but only with nothing; here the answer can name the
    // word.
    if (auto word = Git::changingWord(arguments)) return refusedAsking(*word);
  }
  auto command = commandOnServer(way, arguments, connection, folder, options);
  if (!command) return std::nullopt;
  // Longer than the job's own limit, so that the job normally ends first and can say what
  // happened: 20 seconds for git make 30 for the connection.
  auto result = connection.run(*command, std::nullopt, boundedTimeout(options.timeout) + kConnectionMargin);
  if (!result) return std::nullopt;
  Git::Ran answer;
  answer.status = result->status;
  answer.output = std::move(result->output);
  // The job's own line goes before the exit status, which can't tell a kill or a limit from a
  // plain failure.
  if (auto outcome = jobOutcome(result->errors)) {
    if (*outcome == "not-started") return std::nullopt;
    if (*outcome == "timed-out") answer.timedOut = true;
    if (*outcome == "killed") answer.killed = true;
    // As in LocalRunner, output cut at a limit is a success with what came until then.
    if (*outcome == "limited") {
      answer.limited = true;
      answer.status = 0;
    }
    // Git's own line, when it failed or found no repository.
    if (outcome->starts_with("failed ") || outcome->starts_with("no-repository ")) {
      const std::size_t space = outcome->find(' ');
      // Sent as hex so that any bytes fit on the one line: "failed 6f6f7073" gives "oops". Text
      // that can't be decoded leaves the line empty, and the failure is then described as one
      // without a reason.
      answer.fatalLine = platform::bytesOfHex(outcome->substr(space + 1)).value_or("");
      answer.noRepository = outcome->starts_with("no-repository ");
    }
    if (outcome->starts_with("refused ")) {
      // Skips the eight characters of "refused ". The word runs to the next space, or to the end
      // when no path follows, which is why the length below is the smaller of the two.
      std::string_view rest = outcome->substr(8);
      const std::size_t space = rest.find(' ');
      const gitguard::Refusal refusal = gitguard::refusalOfWord(rest.data(), std::min(space, rest.size()));
      const std::string path =
          space == std::string_view::npos ? std::string() : platform::bytesOfHex(rest.substr(space + 1)).value_or("");
      answer.refused = Git::Unanswered{whyOf(refusal), path};
      // Whatever came before the refusal is no answer and must not be read as one.
      answer.output.clear();
    }
    // Gives callers that look only at the status a failure, as LocalRunner does for a child that
    // was stopped.
    if (answer.unanswered()) answer.status = 128;
  } else if (result->status == 124 && result->errorText() == "Timed out.") {
    // The connection's own limit, past git's.
    answer.timedOut = true;
    answer.status = 128;
  } else if (result->status == 64 || result->status == 127) {
    // No git job here: an older program, or none at all.
    return std::nullopt;
  }
  // rev-parse answers with paths of the server, while callers such as rootOf and mainWorktree go
  // on with mirror paths, so each line that begins with "/" is mapped back. Other commands' output
  // is left byte for byte, since a line in it may be a file's content.
  if (!arguments.empty() && arguments[0] == "rev-parse" && !answer.unanswered()) {
    std::string text = utf8::repaired(answer.output);
    std::string out;
    std::string_view rest = text;
    bool firstLine = true;
    // Each line feed is put back between the pieces it parted. Output ending in one leaves an
    // empty last piece, so it still ends in one afterwards.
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

}  // namespace

std::optional<std::string> Git::changingWord(const std::vector<std::string>& arguments) {
  std::vector<const char*> words;
  words.reserve(arguments.size());
  for (const std::string& argument : arguments) words.push_back(argument.c_str());
  // The guard gets pointers into the arguments, and the word it finds is copied before returning,
  // so the caller may drop its arguments at once.
  const char* word = gitguard::changingWord(words.data(), words.size());
  if (word == nullptr) return std::nullopt;
  return std::string(word);
}

std::optional<Git::Ran> Git::asked(const std::vector<std::string>& arguments, const std::string& folder,
                                   const RunOptions& options) {
  return runGit(Way::asking, arguments, folder, options);
}

std::optional<Git::Ran> Git::changed(const std::vector<std::string>& arguments, const std::string& folder,
                                     const RunOptions& options) {
  return runGit(Way::changing, arguments, folder, options);
}

// For a caller that already holds the connection: the choice of place in runGit is skipped, but
// the test for changing words is still made.
std::optional<Git::Ran> Git::askedOnServer(const std::vector<std::string>& arguments, RemoteServer& connection,
                                           const std::string& folder, const RunOptions& options) {
  return runOnServer(Way::asking, arguments, connection, folder, options);
}

std::optional<Git::Ran> Git::changedOnServer(const std::vector<std::string>& arguments, RemoteServer& connection,
                                             const std::string& folder, const RunOptions& options) {
  return runOnServer(Way::changing, arguments, connection, folder, options);
}

// Only builds the text of the command and runs nothing. Besides a folder outside the mirror or an
// unknown program path, a word that could change the repository gives nothing here.
std::optional<std::string> Git::askingCommand(const std::vector<std::string>& arguments, const RemoteServer& connection,
                                              const std::string& folder, const RunOptions& options) {
  return commandOnServer(Way::asking, arguments, connection, folder, options);
}

std::optional<std::string> Git::changingCommand(const std::vector<std::string>& arguments,
                                                const RemoteServer& connection, const std::string& folder,
                                                const RunOptions& options) {
  return commandOnServer(Way::changing, arguments, connection, folder, options);
}

std::optional<Git::FileRead> Git::readBeneath(const std::string& root, const std::string& relative, std::int64_t most,
                                              const RemoteServers* servers) {
  // Tested before either way of reading, so a path that git would not take reaches neither the
  // server nor the file system.
  if (!isGitPath(relative) || most < 0) return std::nullopt;
  if (servers) {
    if (auto connection = servers->connection(root)) {
      auto serverRoot = serverFolderOf(root, connection->map().localRoot);
      auto program = connection->programPath();
      if (!serverRoot || !program) return std::nullopt;
      return serverRead(*connection, {*program, "read-beneath", *serverRoot, relative, std::to_string(most)}, most,
                        120);
    }
  }
  gitguard::Bytes target;
  gitguard::Beneath found = gitguard::openBeneath(root.c_str(), relative.c_str(), target, 4096);
  // A link is answered with its target and not opened, so the text is where it points and never
  // the content of the file behind it.
  if (found.isLink) return FileRead{std::string(target.data(), target.size()), true};
  // Owns the descriptor from here on, so every return below closes it.
  UniqueFd fd(found.fd);
  if (!fd) return std::nullopt;
  std::string bytes;
  // Starts at 64 KiB, or at `most` if that is less, so a small file doesn't cost the whole limit
  // in memory. A limit of 0 skips the loop and gives an empty read.
  bytes.resize(static_cast<std::size_t>(std::min<std::int64_t>(most, 1 << 16)));
  std::size_t filled = 0;
  while (static_cast<std::int64_t>(filled) < most) {
    if (filled == bytes.size()) {
      // Doubles up to the limit: for 4 MiB it grows six times, from 65536 to 4194304. The loop
      // only runs while less than `most` is filled, so a full buffer can always grow and read is
      // never asked for 0 bytes.
      bytes.resize(static_cast<std::size_t>(std::min<std::int64_t>(most, static_cast<std::int64_t>(bytes.size()) * 2)));
    }
    ssize_t n = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
    // A signal broke in before anything was read, so the same read is made again; another error
    // drops what was read so far.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  // Cuts off the part of the buffer that no read filled, which would otherwise show as NUL bytes
  // after the text.
  bytes.resize(filled);
  return FileRead{std::move(bytes), false};
}

std::optional<Git::FileRead> Git::readOnServer(RemoteServer& connection, const std::string& path, std::int64_t most,
                                               double timeout) {
  // Unlike readBeneath, this has no reading on this machine to fall back on: a path outside the
  // connection's mirror gives nothing.
  auto serverPath = serverFolderOf(path, connection.map().localRoot);
  auto program = connection.programPath();
  if (!serverPath || !program || most < 0) return std::nullopt;
  return serverRead(connection, {*program, "read-file", *serverPath, std::to_string(most)}, most, timeout);
}

std::optional<struct stat> Git::statBeneath(const std::string& root, const std::string& relative) {
  const char* name = nullptr;
  UniqueFd folder(gitguard::folderBeneath(root.c_str(), relative.c_str(), &name));
  if (!folder) return std::nullopt;
  struct stat st {};
  // Looks up the last name in the folder held open, so a change to the folders above it meanwhile
  // can't lead elsewhere. A link at that name is described itself, not what it points to.
  if (::fstatat(folder.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return st;
}

// Folds a folder outside a repository, a failure and a timeout into nothing; Git::rootOf keeps
// them apart.
std::optional<std::string> Git::repositoryRoot(const std::string& folder, const RemoteServers* servers) {
  auto run = asked({"rev-parse", "--show-toplevel"}, folder, RunOptions::query(20, servers));
  if (!run || run->status != 0) return std::nullopt;
  std::string_view text = GitOutput::oneLine(run->output);
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

std::optional<std::string> Git::mainWorktree(const std::string& folder, const RemoteServers* servers) {
  auto root = repositoryRoot(folder, servers);
  if (!root) return std::nullopt;
  // Linked worktrees share the main one's git folder, which is what this asks for. The absolute
  // form is needed because git may otherwise answer relative to the folder it runs in.
  auto run = asked({"rev-parse", "--path-format=absolute", "--git-common-dir"}, *root, RunOptions::query(20, servers));
  if (run && run->status == 0) {
    std::string_view text = GitOutput::oneLine(run->output);
    // Takes off the five characters of "/.git": "/r/.git" gives "/r". A git folder of another name
    // or place, such as a bare "/r.git", doesn't tell the main work tree, and the folder's own
    // root is returned.
    if (text.ends_with("/.git")) return std::string(text.substr(0, text.size() - 5));
  }
  return root;
}

// Runs no git and so costs only a few lstat calls: it looks for an entry named ".git" at the path
// and at each parent. A file of that name counts as well, as linked worktrees have one, but
// whether git would accept it isn't tested.
bool Git::looksLikeRepository(const std::string& path) {
  if (path.empty()) return false;
  std::string current = path;
  while (current != "/") {
    struct stat st {};
    if (lstat((current + "/.git").c_str(), &st) == 0) return true;
    std::size_t slash = current.rfind('/');
    // A relative path has run out of parents here; without this the loop would not end, as it
    // never reaches "/".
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

// realpath fails for a path that doesn't exist, so the deepest existing part is resolved and the
// missing names are put back behind it. If "/tmp" leads to "/private/tmp" and holds "p" but no
// "p/new", then "/tmp/p/new/a" gives "/private/tmp/p/new/a".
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
    // The entry is there but can't be resolved, such as a link to nothing; its path is kept as
    // given.
    return path;
  }
  std::vector<std::string> missing;
  std::string current = path;
  while (current != "/" && !current.empty()) {
    std::size_t slash = current.rfind('/');
    if (slash == std::string::npos) break;
    // Put in front, because the walk meets the names from last to first: "a", then "new", gives
    // "new", "a".
    missing.insert(missing.begin(), current.substr(slash + 1));
    current = slash == 0 ? "/" : current.substr(0, slash);
    if (lstat(current.c_str(), &st) == 0) break;
  }
  auto base = resolve(current);
  if (!base) return path;
  std::string out = *base;
  for (const std::string& part : missing) {
    // A base of "/" already ends in the slash.
    if (out.empty() || out.back() != '/') out.push_back('/');
    out += part;
  }
  return out;
}

}  // namespace vesk
