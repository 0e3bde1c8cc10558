#include "vesk-remote/git_guard.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vesk::gitguard {

// ---- Bytes and Words ----

Bytes::~Bytes() { std::free(data_); }

char* Bytes::reserve(std::size_t count) {
  if (failed_) return nullptr;
  if (capacity_ - size_ < count + 1) {
    if (count + 1 > static_cast<std::size_t>(-1) / 2 - size_) {
      failed_ = true;
      return nullptr;
    }
    std::size_t grown = capacity_ < 256 ? 256 : capacity_;
    while (grown - size_ < count + 1) grown *= 2;
    char* more = static_cast<char*>(std::realloc(data_, grown));
    if (more == nullptr) {
      failed_ = true;
      return nullptr;
    }
    data_ = more;
    capacity_ = grown;
  }
  return data_ + size_;
}

void Bytes::append(const void* bytes, std::size_t count) {
  if (count == 0) return;
  char* at = reserve(count);
  if (at == nullptr) return;
  std::memcpy(at, bytes, count);
  size_ += count;
}

void Bytes::append(const char* text) { append(text, std::strlen(text)); }

const char* Bytes::text() {
  char* at = reserve(0);
  if (at == nullptr) return "";
  *at = '\0';
  return data_;
}

Words::~Words() {
  std::free(starts_);
  std::free(array_);
}

void Words::add(const char* text, std::size_t length) {
  if (count_ == capacity_) {
    std::size_t grown = capacity_ == 0 ? 16 : capacity_ * 2;
    auto* more = static_cast<std::size_t*>(std::realloc(starts_, grown * sizeof(std::size_t)));
    if (more == nullptr) {
      failed_ = true;
      return;
    }
    starts_ = more;
    capacity_ = grown;
  }
  starts_[count_++] = bytes_.size();
  bytes_.append(text, length);
  bytes_.push('\0');
}

void Words::add(const char* text) { add(text, std::strlen(text)); }

void Words::add(const char* first, const char* between, const char* second) {
  Bytes joined;
  joined.append(first);
  joined.append(between);
  joined.append(second);
  if (joined.failed()) {
    failed_ = true;
    return;
  }
  add(joined.data(), joined.size());
}

const char* Words::at(std::size_t index) const { return bytes_.data() + starts_[index]; }

const char* const* Words::array() {
  auto* more = static_cast<const char**>(std::realloc(array_, (count_ + 1) * sizeof(const char*)));
  if (more == nullptr) {
    failed_ = true;
    static const char* const none[] = {nullptr};
    return none;
  }
  array_ = more;
  for (std::size_t i = 0; i < count_; ++i) array_[i] = at(i);
  array_[count_] = nullptr;
  return array_;
}

namespace {

bool equals(const char* a, const char* b) { return std::strcmp(a, b) == 0; }

bool startsWith(const char* text, const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// ---- Path rules ----

// The length of a character the Mac file system leaves out of a name
// (joiners, direction marks and the byte order mark) at `at`, or 0.
std::size_t ignorableAt(const unsigned char* at, std::size_t left) {
  if (left < 3) return 0;
  if (at[0] == 0xE2 && at[1] == 0x80 && ((at[2] >= 0x8C && at[2] <= 0x8F) || (at[2] >= 0xAA && at[2] <= 0xAE))) return 3;
  if (at[0] == 0xE2 && at[1] == 0x81 && at[2] >= 0xAA && at[2] <= 0xAF) return 3;
  if (at[0] == 0xEF && at[1] == 0xBB && at[2] == 0xBF) return 3;
  return 0;
}

// Whether a component names a git folder to some file system git guards:
// ".git" in any case, also with ignorable characters inside it (Mac), or
// followed only by dots and spaces or by a stream name (Windows), or "git~1".
bool namesGitFolder(const char* component, std::size_t length) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(component);
  // The Mac form: ".git" once the ignorable characters are left out.
  {
    const char* wanted = ".git";
    std::size_t matched = 0;
    bool whole = true;
    for (std::size_t at = 0; at < length;) {
      if (std::size_t skip = ignorableAt(bytes + at, length - at)) {
        at += skip;
        continue;
      }
      if (matched == 4 || lower(component[at]) != wanted[matched]) {
        whole = false;
        break;
      }
      ++matched;
      ++at;
    }
    if (whole && matched == 4) return true;
  }
  // The Windows forms: what follows ".git" or "git~1" is only dots and
  // spaces, or begins a stream name.
  std::size_t rest = 0;
  if (length >= 4 && component[0] == '.' && lower(component[1]) == 'g' && lower(component[2]) == 'i' &&
      lower(component[3]) == 't') {
    rest = 4;
  } else if (length >= 5 && lower(component[0]) == 'g' && lower(component[1]) == 'i' && lower(component[2]) == 't' &&
             component[3] == '~' && component[4] == '1') {
    rest = 5;
  } else {
    return false;
  }
  if (rest < length && component[rest] == ':') return true;
  for (std::size_t at = rest; at < length; ++at) {
    if (component[at] != '.' && component[at] != ' ') return false;
  }
  return true;
}

}  // namespace

bool isGitPath(const char* path, std::size_t length) {
  if (length == 0 || path[0] == '/') return false;
  std::size_t start = 0;
  while (true) {
    std::size_t end = start;
    while (end < length && path[end] != '/') {
      if (path[end] == '\0') return false;
      ++end;
    }
    const std::size_t size = end - start;
    const char* component = path + start;
    if (size == 0) return false;
    if (size == 1 && component[0] == '.') return false;
    if (size == 2 && component[0] == '.' && component[1] == '.') return false;
    if (namesGitFolder(component, size)) return false;
    if (end == length) return true;
    start = end + 1;
  }
}

// ---- The policy table ----

namespace {

// Inherited variables that point git at another repository, index or object
// store (as a git hook's environment does), or change what a pathspec or a
// diff's context means. A caller that needs one passes it as an extra entry.
const char* const kSteering[] = {
    "GIT_DIR",          "GIT_WORK_TREE",         "GIT_IMPLICIT_WORK_TREE", "GIT_INDEX_FILE",
    "GIT_OBJECT_DIRECTORY", "GIT_ALTERNATE_OBJECT_DIRECTORIES", "GIT_COMMON_DIR", "GIT_NAMESPACE",
    "GIT_GRAFT_FILE",   "GIT_SHALLOW_FILE",      "GIT_NO_REPLACE_OBJECTS", "GIT_REPLACE_REF_BASE",
    "GIT_PREFIX",       "GIT_INTERNAL_SUPER_PREFIX", "GIT_QUARANTINE_PATH", "GIT_LITERAL_PATHSPECS",
    "GIT_GLOB_PATHSPECS", "GIT_NOGLOB_PATHSPECS", "GIT_ICASE_PATHSPECS",   "GIT_DIFF_OPTS",
    nullptr,
};

// Variables every run of no programs gets: no transport is allowed (an empty
// list overrides every protocol setting), no prompt, and an editor and a
// pager that git never starts.
const char* const kProgramFreeEnvironment[] = {"GIT_ALLOW_PROTOCOL=", "GIT_TERMINAL_PROMPT=0", "GIT_EDITOR=:",
                                               "GIT_PAGER=cat", nullptr};

// What the readers of git's output rely on, whatever the person's own
// configuration says: no colour codes (push and pull messages, hints and
// the server's lines colour themselves), no signature lines before log
// records, blank context lines kept as a space, untracked files listed,
// commit messages in UTF-8.
const char* const kPinned[] = {"color.ui=never",
                               "color.advice=never",
                               "color.diff=never",
                               "color.push=never",
                               "color.remote=never",
                               "color.status=never",
                               "color.transport=never",
                               "diff.suppressBlankEmpty=false",
                               "i18n.logOutputEncoding=UTF-8",
                               "log.showSignature=false",
                               "status.showUntrackedFiles=normal",
                               nullptr};

const char* const kProgramFree[] = {
    // Programs the repository or the person may name.
    "core.fsmonitor=false", "core.hooksPath=/dev/null", "core.sshCommand=", "core.askPass=", "credential.helper=",
    "protocol.allow=never",
    // Nothing written into the repository: a diff refreshes no index, and an
    // index written elsewhere (a snapshot's) is whole, so no shared index is
    // written or expired beside the person's.
    "diff.autoRefreshIndex=false", "core.splitIndex=false", "splitIndex.sharedIndexExpire=never", "gc.auto=0",
    "maintenance.auto=false",
    // What is read: one rename rule for lists and diffs, hunks as git makes
    // them by default, text diffs for every file below the limits here, and
    // short ids of one length.
    "diff.renames=true", "status.renames=true", "diff.renameLimit=1000", "status.renameLimit=1000",
    "diff.interHunkContext=0", "core.bigFileThreshold=512m", "core.abbrev=7", nullptr};

const char* const kKept[] = {"GIT_CONFIG_GLOBAL", "GIT_CONFIG_SYSTEM", "GIT_CONFIG_NOSYSTEM", "GIT_CEILING_DIRECTORIES",
                             "GIT_DISCOVERY_ACROSS_FILESYSTEM", nullptr};

// A diff, log or show starts no diff program, turns no file into text and
// names a submodule by its commit; a diff and a status show every submodule
// change, whatever a setting or `.gitmodules` says to hide.
const char* const kDiffSwitches[] = {"--no-ext-diff", "--no-textconv", "--submodule=short", "--ignore-submodules=none",
                                     nullptr};
const char* const kStatusSwitches[] = {"--ignore-submodules=none", nullptr};
const char* const kNoSwitches[] = {nullptr};

// The policy table: whether a command may read a work-tree file's contents
// (so a filter driver could run: every driver the configuration defines is
// turned off, and the index's paths are checked first), whether it may run
// git inside populated submodules (their drivers are turned off too), and
// the switches put right after it. A command that writes the index
// (write-tree too) reads the files whose entries are as new as the index
// itself. A command not in the table is taken to do both.
const CommandPolicy kPolicies[] = {
    {"add", true, false, kNoSwitches},
    {"cat-file", false, false, kNoSwitches},
    {"config", false, false, kNoSwitches},
    {"count-objects", false, false, kNoSwitches},
    {"diff", true, true, kDiffSwitches},
    {"for-each-ref", false, false, kNoSwitches},
    {"hash-object", true, false, kNoSwitches},
    {"log", false, false, kDiffSwitches},
    {"ls-files", false, false, kNoSwitches},
    {"ls-tree", false, false, kNoSwitches},
    {"merge-base", false, false, kNoSwitches},
    {"prune", false, false, kNoSwitches},
    {"remote", false, false, kNoSwitches},
    {"repack", false, false, kNoSwitches},
    {"rev-list", false, false, kNoSwitches},
    {"rev-parse", false, false, kNoSwitches},
    {"show", false, false, kDiffSwitches},
    {"status", true, true, kStatusSwitches},
    {"symbolic-ref", false, false, kNoSwitches},
    {"update-index", true, false, kNoSwitches},
    {"worktree", true, true, kNoSwitches},
    {"write-tree", true, false, kNoSwitches},
};
const CommandPolicy kUnknownCommand{"", true, true, kNoSwitches};

bool listed(const char* const* list, const char* name, std::size_t length) {
  for (; *list != nullptr; ++list) {
    if (std::strlen(*list) == length && std::strncmp(*list, name, length) == 0) return true;
  }
  return false;
}

}  // namespace

const CommandPolicy& commandPolicy(const char* command) {
  for (const CommandPolicy& policy : kPolicies) {
    if (equals(policy.command, command)) return policy;
  }
  return kUnknownCommand;
}

const CommandPolicy* policyTable(std::size_t& count) {
  count = sizeof kPolicies / sizeof kPolicies[0];
  return kPolicies;
}

const char* const* pinnedSettings() { return kPinned; }
const char* const* programFreeSettings() { return kProgramFree; }
const char* const* keptVariables() { return kKept; }

// ---- The work tree ----

namespace {

// A small file's first bytes (at most `most`), read without waiting on a
// pipe; false when it is no regular file or cannot be read.
bool readSmall(const char* path, char* buffer, std::size_t most, std::size_t& length) {
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return false;
  }
  length = 0;
  while (length < most) {
    ssize_t n = read(fd, buffer + length, most - length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    length += static_cast<std::size_t>(n);
  }
  close(fd);
  return true;
}

bool isHex(const char* text, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) {
    char c = text[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// HEAD as git accepts it for a git folder: a link into "refs/", a symbolic
// reference into "refs/", or an object id.
bool validHead(const char* folder) {
  Bytes path;
  path.append(folder);
  path.append("/HEAD");
  struct stat st {};
  if (lstat(path.text(), &st) != 0) return false;
  char buffer[256];
  if (S_ISLNK(st.st_mode)) {
    ssize_t n = readlink(path.text(), buffer, sizeof buffer - 1);
    return n >= 5 && std::memcmp(buffer, "refs/", 5) == 0;
  }
  std::size_t length = 0;
  if (!readSmall(path.text(), buffer, sizeof buffer - 1, length)) return false;
  buffer[length] = '\0';
  if (length >= 4 && std::memcmp(buffer, "ref:", 4) == 0) {
    const char* name = buffer + 4;
    while (*name == ' ' || *name == '\t' || *name == '\n' || *name == '\r' || *name == '\v' || *name == '\f') ++name;
    return startsWith(name, "refs/");
  }
  // An object id of either hash, followed by nothing that is one more digit.
  static const std::size_t kDigits[] = {64, 40};
  for (std::size_t digits : kDigits) {
    if (length >= digits && isHex(buffer, digits) && (length == digits || !isHex(buffer + digits, 1))) return true;
  }
  return false;
}

// Whether git takes a folder for a git folder: a valid HEAD, and objects and
// refs it may enter in the folder, or in the common folder its "commondir"
// names (relative to the folder unless absolute).
bool isGitFolder(const char* folder) {
  if (!validHead(folder)) return false;
  Bytes common;
  Bytes path;
  path.append(folder);
  path.append("/commondir");
  struct stat st {};
  if (stat(path.text(), &st) == 0) {
    char buffer[PATH_MAX];
    std::size_t length = 0;
    if (!readSmall(path.text(), buffer, sizeof buffer - 1, length) || length == 0) return false;
    while (length > 0 && (buffer[length - 1] == '\n' || buffer[length - 1] == '\r')) --length;
    if (length == 0 || std::memchr(buffer, '\0', length) != nullptr) return false;
    if (buffer[0] != '/') {
      common.append(folder);
      common.push('/');
    }
    common.append(buffer, length);
  } else {
    common.append(folder);
  }
  const std::size_t base = common.size();
  common.append("/objects");
  if (access(common.text(), X_OK) != 0) return false;
  common.cut(base);
  common.append("/refs");
  return access(common.text(), X_OK) == 0 && !common.failed();
}

}  // namespace

bool workTreeOf(const char* folder, Bytes& workTree) {
  workTree.clear();
  if (folder == nullptr || folder[0] == '\0') return false;
  char* resolved = realpath(folder, nullptr);
  if (resolved == nullptr) return false;
  Bytes current;
  current.append(resolved);
  std::free(resolved);
  // The walk git makes: a ".git" file (which git follows or stops at) or a
  // git folder named ".git" names the work tree; a git folder itself has none.
  while (current.size() > 1 && current.data()[0] == '/' && !current.failed()) {
    const std::size_t size = current.size();
    current.append("/.git");
    struct stat st {};
    const bool found = stat(current.text(), &st) == 0 &&
                       (S_ISREG(st.st_mode) || (S_ISDIR(st.st_mode) && isGitFolder(current.text())));
    current.cut(size);
    if (found) {
      workTree.append(current.data(), current.size());
      return !workTree.failed();
    }
    if (isGitFolder(current.text())) return false;
    std::size_t slash = size;
    while (slash > 0 && current.data()[slash - 1] != '/') --slash;
    current.cut(slash > 1 ? slash - 1 : 1);
  }
  return false;
}

// ---- Guarded runs ----

namespace {

long long monotonicMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Bounds of what is read to turn drivers off and check paths: a settings
// listing, an index listing, and the repositories (the one opened and its
// submodules).
constexpr long long kMostSettingsBytes = 4 << 20;
constexpr long long kMostIndexBytes = 256 << 20;
constexpr std::size_t kMostRepositories = 256;
// The most filter drivers turned off, and submodules waiting to be looked
// at: far past what any repository names, and small enough that no step
// here grows with the square of a hostile count.
constexpr std::size_t kMostDrivers = 512;
constexpr std::size_t kMostPending = 4 * kMostRepositories;

// Where git's own command stands among the arguments: after the global
// options ("-c" and its value, "--git-dir=...").
std::size_t commandAt(const char* const* arguments, std::size_t count) {
  std::size_t at = 0;
  while (at < count) {
    const char* argument = arguments[at];
    if (equals(argument, "-c") || equals(argument, "-C") || equals(argument, "--git-dir") ||
        equals(argument, "--work-tree") || equals(argument, "--namespace")) {
      at += 2;
    } else if (argument[0] == '-') {
      ++at;
    } else {
      break;
    }
  }
  return at < count ? at : count;
}

// Whether the caller's own switches keep git out of submodules' work trees:
// the last "--ignore-submodules" before the paths says "dirty" or "all".
bool keepsOutOfSubmodules(const Request& request, std::size_t from) {
  bool kept = false;
  for (std::size_t at = from; at < request.argumentCount && !equals(request.arguments[at], "--"); ++at) {
    const char* argument = request.arguments[at];
    if (equals(argument, "--ignore-submodules") || equals(argument, "--ignore-submodules=all") ||
        equals(argument, "--ignore-submodules=dirty")) {
      kept = true;
    } else if (startsWith(argument, "--ignore-submodules=")) {
      kept = false;
    }
  }
  return kept;
}

// The length of a "NAME=VALUE" entry's name.
std::size_t nameLength(const char* entry) {
  const char* equal = std::strchr(entry, '=');
  return equal == nullptr ? std::strlen(entry) : static_cast<std::size_t>(equal - entry);
}

bool holdsWord(const Words& words, const char* text, std::size_t length) {
  for (std::size_t i = 0; i < words.count(); ++i) {
    if (std::strlen(words.at(i)) == length && std::memcmp(words.at(i), text, length) == 0) return true;
  }
  return false;
}

bool holdsName(const Words& words, const char* name, std::size_t length) {
  for (std::size_t i = 0; i < words.count(); ++i) {
    const char* entry = words.at(i);
    if (nameLength(entry) == length && std::strncmp(entry, name, length) == 0) return true;
  }
  return false;
}

// Whether the caller names the git folder or the work tree itself.
bool namesItsRepository(const Request& request, std::size_t at) {
  for (std::size_t i = 0; i < request.extraCount; ++i) {
    const char* entry = request.extra[i];
    const std::size_t length = nameLength(entry);
    if ((length == 7 && std::strncmp(entry, "GIT_DIR", 7) == 0) ||
        (length == 13 && std::strncmp(entry, "GIT_WORK_TREE", 13) == 0)) {
      return true;
    }
  }
  for (std::size_t i = 0; i < at; ++i) {
    const char* argument = request.arguments[i];
    if (equals(argument, "--git-dir") || equals(argument, "--work-tree") || startsWith(argument, "--git-dir=") ||
        startsWith(argument, "--work-tree=")) {
      return true;
    }
  }
  return false;
}

// The environment of one run, the first source of a name winning: what the
// guard adds, the caller's entries, the fixed entries, and what is inherited
// (without the variables that steer git elsewhere, and for a run of no
// programs without any GIT_* variable but the kept ones).
void environmentOf(const Request& request, const Words& added, Words& env) {
  for (std::size_t i = 0; i < added.count(); ++i) {
    if (!holdsName(env, added.at(i), nameLength(added.at(i)))) env.add(added.at(i));
  }
  for (std::size_t i = request.extraCount; i > 0; --i) {
    const char* entry = request.extra[i - 1];
    if (!holdsName(env, entry, nameLength(entry))) env.add(entry);
  }
  if (!holdsName(env, "GIT_OPTIONAL_LOCKS", 18)) env.add("GIT_OPTIONAL_LOCKS=0");
  if (!holdsName(env, "LC_ALL", 6)) env.add("LC_ALL=C");
  if (request.programFree) {
    for (const char* const* entry = kProgramFreeEnvironment; *entry != nullptr; ++entry) {
      if (!holdsName(env, *entry, nameLength(*entry))) env.add(*entry);
    }
  }
  for (const char* const* inherited = request.environment; inherited != nullptr && *inherited != nullptr; ++inherited) {
    const char* entry = *inherited;
    if (std::strchr(entry, '=') == nullptr) continue;
    const std::size_t length = nameLength(entry);
    if (listed(kSteering, entry, length)) continue;
    if (request.programFree && length >= 4 && std::strncmp(entry, "GIT_", 4) == 0 && !listed(kKept, entry, length)) {
      continue;
    }
    if (!holdsName(env, entry, length)) env.add(entry);
  }
}

// The command line: "git", the pinned settings, and for a run of no
// programs the program-free settings after the caller's global options and
// the policy's switches after its command.
void commandLineOf(const Request& request, Words& argv) {
  argv.add("git");
  for (const char* const* setting = kPinned; *setting != nullptr; ++setting) {
    argv.add("-c");
    argv.add(*setting);
  }
  if (!request.programFree) {
    for (std::size_t i = 0; i < request.argumentCount; ++i) argv.add(request.arguments[i]);
    return;
  }
  const std::size_t at = commandAt(request.arguments, request.argumentCount);
  for (std::size_t i = 0; i < at; ++i) argv.add(request.arguments[i]);
  for (const char* const* setting = kProgramFree; *setting != nullptr; ++setting) {
    argv.add("-c");
    argv.add(*setting);
  }
  // A private index may be refreshed: stat-only changes are then no changes.
  if (request.refreshesIndex) {
    argv.add("-c");
    argv.add("diff.autoRefreshIndex=true");
  }
  if (at == request.argumentCount) return;
  argv.add(request.arguments[at]);
  for (const char* const* pinned = commandPolicy(request.arguments[at]).switches; *pinned != nullptr; ++pinned) {
    argv.add(*pinned);
  }
  for (std::size_t i = at + 1; i < request.argumentCount; ++i) argv.add(request.arguments[i]);
}

// The listings that guard one run share its time limit.
struct Guard {
  Runner& runner;
  const Request& request;
  long long deadline;
  Answer& answer;  // its time-out, kill or refusal
  bool notStarted = false;  // git could not be started at all

  long long remaining() const {
    long long left = deadline - monotonicMs();
    return left > 0 ? left : 0;
  }
  bool refuse(Refusal why) {
    if (answer.refusal == Refusal::none && !answer.ended.timedOut && !answer.ended.killed) answer.refusal = why;
    return false;
  }
};

bool start(const Request& request, const Words& added, Runner& runner, long long timeoutMs, Bytes& output,
           Ended& ended) {
  Words argv;
  Words env;
  commandLineOf(request, argv);
  environmentOf(request, added, env);
  if (argv.failed() || env.failed()) return false;
  const char* const* argvArray = argv.array();
  const char* const* envArray = env.array();
  if (argv.failed() || env.failed()) return false;
  Child child{argvArray, envArray, request.folder, timeoutMs, request.records, request.outputLimit, request.includeErrors};
  return runner.run(child, output, ended);
}

// Whose entries a listing runs with: the caller's (in the opened folder), or
// none but a git folder as git gives a submodule's run.
struct ListedAs {
  bool callersEntries;
  const char* gitDir;
};

// Runs one listing the guard needs in `folder`, inheriting what the run
// inherits: its output, or false when it did not run to its end with status
// 0 within `bound`; a time-out or a kill is the guard's answer then.
bool listing(Guard& guard, const char* folder, const char* const* arguments, std::size_t count, ListedAs as,
             long long bound, Bytes& output) {
  Request asked;
  asked.folder = folder;
  asked.arguments = arguments;
  asked.argumentCount = count;
  asked.environment = guard.request.environment;
  const char* given[1] = {as.gitDir};
  if (as.callersEntries) {
    asked.extra = guard.request.extra;
    asked.extraCount = guard.request.extraCount;
  } else if (as.gitDir != nullptr) {
    asked.extra = given;
    asked.extraCount = 1;
  }
  asked.timeoutMs = guard.remaining();
  asked.outputLimit = bound;
  Answer listed;
  output.clear();
  if (!run(asked, guard.runner, output, listed)) {
    guard.notStarted = true;
    return false;
  }
  if (listed.ended.timedOut) guard.answer.ended.timedOut = true;
  if (listed.ended.killed) guard.answer.ended.killed = true;
  return listed.refusal == Refusal::none && !listed.ended.timedOut && !listed.ended.killed && !listed.ended.limited &&
         listed.ended.status == 0 && static_cast<long long>(output.size()) <= bound && !output.failed();
}

// The NUL-ended records of a listing, one after another (empty ones skipped).
struct Records {
  const char* at;
  const char* end;
  bool next(const char*& record, std::size_t& length) {
    while (at < end) {
      const char* nul = static_cast<const char*>(std::memchr(at, '\0', static_cast<std::size_t>(end - at)));
      const char* stop = nul != nullptr ? nul : end;
      record = at;
      length = static_cast<std::size_t>(stop - at);
      at = nul != nullptr ? nul + 1 : end;
      if (length > 0) return true;
    }
    return false;
  }
};

// The names of the filter drivers in `git config -z --list` output: records
// of a key, a line feed and the value (no line feed for a key without one).
// Git writes a key as "filter.<name>.<variable>" with the name as written,
// which may be empty or hold dots, and the other two parts in lower case.
void addFilterNames(const Bytes& settings, Words& names) {
  Records records{settings.data(), settings.data() + settings.size()};
  const char* record;
  std::size_t length;
  while (records.next(record, length)) {
    const char* feed = static_cast<const char*>(std::memchr(record, '\n', length));
    const std::size_t key = feed != nullptr ? static_cast<std::size_t>(feed - record) : length;
    if (key < 7 || std::strncmp(record, "filter.", 7) != 0) continue;
    std::size_t last = key;
    while (last > 0 && record[last - 1] != '.') --last;
    if (last < 8) continue;  // "filter.<variable>": no driver
    const std::size_t nameSize = last - 1 - 7;
    bool known = false;
    for (std::size_t i = 0; i < names.count() && !known; ++i) {
      known = std::strlen(names.at(i)) == nameSize && std::strncmp(names.at(i), record + 7, nameSize) == 0;
    }
    if (!known) names.add(record + 7, nameSize);
    if (names.count() > kMostDrivers) return;  // refused by the caller
  }
}

// Whether a listing sets a key (keys come in git's own case).
bool settingsHold(const Bytes& settings, const char* wanted) {
  Records records{settings.data(), settings.data() + settings.size()};
  const char* record;
  std::size_t length;
  const std::size_t size = std::strlen(wanted);
  while (records.next(record, length)) {
    const char* feed = static_cast<const char*>(std::memchr(record, '\n', length));
    const std::size_t key = feed != nullptr ? static_cast<std::size_t>(feed - record) : length;
    if (key == size && std::strncmp(record, wanted, size) == 0) return true;
  }
  return false;
}

// The real path of a folder, or the text itself when it cannot be resolved.
void realFolder(const char* folder, Bytes& out) {
  out.clear();
  char* resolved = realpath(folder, nullptr);
  out.append(resolved != nullptr ? resolved : folder);
  std::free(resolved);
}

// Reads one repository's index ("ls-files -s -z", as its folder's run would
// read it): every path must pass isGitPath, and the populated gitlinks are
// added to `submodules` as folders under `top` when asked for.
bool checkIndex(Guard& guard, const char* folder, bool opened, const char* top, Words* submodules) {
  static const char* const arguments[] = {"ls-files", "-s", "-z", "--full-name", "--", ":/"};
  Bytes index;
  if (!listing(guard, folder, arguments, 6, ListedAs{opened, nullptr}, kMostIndexBytes, index)) {
    return guard.refuse(opened ? Refusal::index : Refusal::submodules);
  }
  Records records{index.data(), index.data() + index.size()};
  const char* record;
  std::size_t length;
  Bytes place;
  while (records.next(record, length)) {
    const char* tab = static_cast<const char*>(std::memchr(record, '\t', length));
    if (tab == nullptr) return guard.refuse(Refusal::index);
    const char* path = tab + 1;
    const std::size_t size = length - static_cast<std::size_t>(path - record);
    if (!isGitPath(path, size)) {
      guard.answer.refusedPath.clear();
      guard.answer.refusedPath.append(path, size);
      return guard.refuse(Refusal::indexPath);
    }
    if (submodules == nullptr || length < 7 || std::strncmp(record, "160000 ", 7) != 0) continue;
    if (submodules->count() >= kMostPending) return guard.refuse(Refusal::submodules);
    place.clear();
    place.append(top);
    place.push('/');
    place.append(path, size);
    place.append("/.git");
    struct stat st {};
    if (lstat(place.text(), &st) != 0) continue;  // not populated: git does not enter it
    place.cut(place.size() - 5);
    submodules->add(place.data(), place.size());
  }
  return !index.failed();
}

// The filter drivers git may start in the populated submodules under `top`
// (the folder holding the repository's ".git"), nested ones included, added
// to `names`, every submodule's index checked as the repository's is; false
// when one cannot be listed, when there are more than the bound, or when
// one's settings give it a work tree other than its folder. A submodule is
// entered as git enters it: in its folder, with GIT_DIR ".git" and none of
// the outer run's variables but the inherited ones.
bool addSubmoduleFilterNames(Guard& guard, const char* top, Words& pending, Words& names) {
  Words seen;
  Bytes real;
  realFolder(top, real);
  seen.add(real.text());
  std::size_t next = 0;
  Bytes settings;
  Bytes tree;
  while (next < pending.count()) {
    const char* submodule = pending.at(next++);
    realFolder(submodule, real);
    if (holdsWord(seen, real.text(), real.size())) continue;
    seen.add(real.text());
    if (seen.count() > kMostRepositories) return guard.refuse(Refusal::submodules);
    static const char* const listSettings[] = {"config", "-z", "--list"};
    if (!listing(guard, submodule, listSettings, 3, ListedAs{false, nullptr}, kMostSettingsBytes, settings)) {
      return guard.refuse(Refusal::submodules);
    }
    addFilterNames(settings, names);
    if (names.count() > kMostDrivers) return guard.refuse(Refusal::settings);
    if (settingsHold(settings, "core.worktree")) {
      static const char* const showTop[] = {"rev-parse", "--show-toplevel"};
      if (!listing(guard, submodule, showTop, 2, ListedAs{false, "GIT_DIR=.git"}, kMostSettingsBytes, tree)) {
        return guard.refuse(Refusal::submoduleWorkTree);
      }
      if (tree.size() > 0 && tree.data()[tree.size() - 1] == '\n') tree.cut(tree.size() - 1);
      Bytes shown;
      realFolder(tree.text(), shown);
      Bytes own;
      realFolder(submodule, own);
      if (shown.size() != own.size() || std::memcmp(shown.data(), own.data(), own.size()) != 0) {
        return guard.refuse(Refusal::submoduleWorkTree);
      }
    }
    Bytes inner;
    inner.append(submodule);
    if (!checkIndex(guard, inner.text(), false, inner.text(), &pending)) return false;
  }
  return !pending.failed() && !seen.failed();
}

// What a run of no programs adds to its environment, for a command that may
// read work-tree files: every filter driver of the configuration (and of
// every submodule the command may enter) turned off, after the index's paths
// (and theirs) were checked. False when the run is refused or a listing ran
// out of time. The drivers go in through the environment, so that no name,
// however written, is parsed as part of an argument; git hands them on to the
// runs it starts in submodules.
bool guardEnvironment(Guard& guard, std::size_t at, const char* workTree, Words& added) {
  const Request& request = guard.request;
  const CommandPolicy& policy = commandPolicy(request.arguments[at]);
  if (!policy.readsWorkTreeFiles) return true;
  static const char* const listSettings[] = {"config", "-z", "--list"};
  Bytes settings;
  if (!listing(guard, request.folder, listSettings, 3, ListedAs{true, nullptr}, kMostSettingsBytes, settings)) {
    return guard.refuse(Refusal::settings);
  }
  Words names;
  addFilterNames(settings, names);
  if (names.count() > kMostDrivers) return guard.refuse(Refusal::settings);
  // Where the caller names the repository itself, git says where its work
  // tree is; without one, git reads no work tree.
  Bytes top;
  if (workTree != nullptr) {
    top.append(workTree);
  } else {
    static const char* const showTop[] = {"rev-parse", "--show-toplevel"};
    Bytes asked;
    if (listing(guard, request.folder, showTop, 2, ListedAs{true, nullptr}, kMostSettingsBytes, asked)) {
      if (asked.size() > 0 && asked.data()[asked.size() - 1] == '\n') asked.cut(asked.size() - 1);
      top.append(asked.data(), asked.size());
    } else if (guard.answer.ended.timedOut || guard.answer.ended.killed || guard.notStarted) {
      return false;
    }
  }
  if (top.size() > 0) {
    const bool enters = policy.entersSubmodules && !keepsOutOfSubmodules(request, at + 1);
    Words pending;
    if (!checkIndex(guard, request.folder, true, top.text(), enters ? &pending : nullptr)) return false;
    if (enters && !addSubmoduleFilterNames(guard, top.text(), pending, names)) return false;
  }
  Bytes key;
  Bytes value;
  char number[24];
  std::size_t count = 0;
  for (std::size_t i = 0; i < names.count(); ++i) {
    static const char* const variables[][2] = {{"clean", ""}, {"smudge", ""}, {"process", ""}, {"required", "false"}};
    for (const auto& variable : variables) {
      std::snprintf(number, sizeof number, "%zu", count++);
      key.clear();
      key.append("GIT_CONFIG_KEY_");
      key.append(number);
      key.append("=filter.");
      key.append(names.at(i));
      key.push('.');
      key.append(variable[0]);
      added.add(key.data(), key.size());
      value.clear();
      value.append("GIT_CONFIG_VALUE_");
      value.append(number);
      value.push('=');
      value.append(variable[1]);
      added.add(value.data(), value.size());
    }
  }
  std::snprintf(number, sizeof number, "%zu", count);
  added.add("GIT_CONFIG_COUNT", "=", number);
  return !names.failed() && !key.failed() && !value.failed();
}

}  // namespace

bool run(const Request& request, Runner& runner, Bytes& output, Answer& answer) {
  const long long started = monotonicMs();
  const long long timeout = request.timeoutMs > 0 ? request.timeoutMs : 0;
  Guard guard{runner, request, timeout > LLONG_MAX - started ? LLONG_MAX : started + timeout, answer};
  const std::size_t at = commandAt(request.arguments, request.argumentCount);
  Bytes workTree;
  const bool pinned = !namesItsRepository(request, at) && workTreeOf(request.folder, workTree);

  Words added;
  if (request.programFree && at < request.argumentCount &&
      !guardEnvironment(guard, at, pinned ? workTree.text() : nullptr, added)) {
    if (guard.notStarted) return false;
    guard.refuse(Refusal::settings);  // when nothing else was said
    answer.ended.status = 128;
    return true;
  }
  if (pinned) added.add("GIT_WORK_TREE", "=", workTree.text());
  answer.ended = Ended{};
  return start(request, added, runner, guard.remaining(), output, answer.ended);
}

const char* refusalWord(Refusal refusal) {
  switch (refusal) {
    case Refusal::none: return "none";
    case Refusal::settings: return "settings";
    case Refusal::index: return "index";
    case Refusal::submodules: return "submodules";
    case Refusal::submoduleWorkTree: return "submodule-work-tree";
    case Refusal::indexPath: return "index-path";
  }
  return "settings";
}

Refusal refusalOfWord(const char* word, std::size_t length) {
  static const Refusal kRefusals[] = {Refusal::settings, Refusal::index, Refusal::submodules,
                                      Refusal::submoduleWorkTree, Refusal::indexPath};
  for (Refusal refusal : kRefusals) {
    const char* name = refusalWord(refusal);
    if (std::strlen(name) == length && std::strncmp(name, word, length) == 0) return refusal;
  }
  return Refusal::settings;
}

// ---- Reading beneath a folder ----

int folderBeneath(const char* root, const char* relative, const char** name) {
  const std::size_t length = std::strlen(relative);
  if (!isGitPath(relative, length)) return -1;
  int folder = open(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return -1;
  const char* component = relative;
  char part[NAME_MAX + 1];
  while (true) {
    const char* slash = std::strchr(component, '/');
    if (slash == nullptr) break;
    const std::size_t size = static_cast<std::size_t>(slash - component);
    if (size > NAME_MAX) {
      close(folder);
      return -1;
    }
    std::memcpy(part, component, size);
    part[size] = '\0';
    int inner = openat(folder, part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    close(folder);
    if (inner < 0) return -1;
    folder = inner;
    component = slash + 1;
  }
  *name = component;
  return folder;
}

Beneath openBeneath(const char* root, const char* relative, Bytes& link, std::size_t most) {
  Beneath found;
  const char* name = nullptr;
  int folder = folderBeneath(root, relative, &name);
  if (folder < 0) return found;
  struct stat st {};
  if (fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) {
      char* at = link.reserve(most);
      ssize_t n = at != nullptr ? readlinkat(folder, name, at, most) : -1;
      if (n >= 0) {
        link.commit(static_cast<std::size_t>(n));
        found.isLink = true;
      }
    } else if (S_ISREG(st.st_mode)) {
      int fd = openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
      struct stat opened {};
      if (fd >= 0 && (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode))) {
        close(fd);
        fd = -1;
      }
      found.fd = fd;
    }
  }
  close(folder);
  return found;
}

}  // namespace vesk::gitguard
