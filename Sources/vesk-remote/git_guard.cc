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
#include <initializer_list>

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

// What an asking run that may start the person's programs adds after the
// caller's own settings (a run of no programs has them all already).
const char* const kAsking[] = {"diff.autoRefreshIndex=false", "gc.auto=0", "maintenance.auto=false", nullptr};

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
// (every filter driver the settings define is turned off), whether it may
// put out what the files at the index's paths hold (the index's paths are
// checked first), whether it may run git inside populated submodules (their
// drivers are turned off too), and the switches put right after it. A
// command that writes the index (write-tree and update-index too) may read
// the files whose entries are as new as the index itself, to compare them
// only; hash-object reads the files it is given. These three start no git
// in a submodule and put out no file by the index's paths, which a test
// shows of plain git. A command not in the table is taken to do all three.
const CommandPolicy kPolicies[] = {
    {"add", true, true, true, kNoSwitches},
    {"cat-file", false, false, false, kNoSwitches},
    {"config", false, false, false, kNoSwitches},
    {"count-objects", false, false, false, kNoSwitches},
    {"diff", true, true, true, kDiffSwitches},
    {"for-each-ref", false, false, false, kNoSwitches},
    {"hash-object", true, false, false, kNoSwitches},
    {"log", false, false, false, kDiffSwitches},
    {"ls-files", false, false, false, kNoSwitches},
    {"ls-tree", false, false, false, kNoSwitches},
    {"merge-base", false, false, false, kNoSwitches},
    {"prune", false, false, false, kNoSwitches},
    {"remote", false, false, false, kNoSwitches},
    {"repack", false, false, false, kNoSwitches},
    {"rev-list", false, false, false, kNoSwitches},
    {"rev-parse", false, false, false, kNoSwitches},
    {"show", false, false, false, kDiffSwitches},
    {"status", true, true, true, kStatusSwitches},
    {"symbolic-ref", false, false, false, kNoSwitches},
    {"update-index", true, false, false, kNoSwitches},
    {"worktree", true, true, true, kNoSwitches},
    {"write-tree", true, false, false, kNoSwitches},
};
const CommandPolicy kUnknownCommand{"", true, true, true, kNoSwitches};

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

// ---- What an asking run may run ----

namespace {

// The options put before git's command that an asking run may give: each
// says where git looks or how it reads, and "-c" a setting for this run.
// Each of kGlobalsWithValue takes the word after it.
const char* const kGlobals[] = {"--no-pager", "--no-optional-locks", "--literal-pathspecs", "--glob-pathspecs",
                                "--noglob-pathspecs", "--icase-pathspecs", "--no-replace-objects", "--bare", nullptr};
const char* const kGlobalsWithValue[] = {"-c", "-C", "--git-dir", "--work-tree", nullptr};
const char* const kGlobalsJoined[] = {"--git-dir=", "--work-tree=", nullptr};

// Commands that read and write nothing whatever their options, but for the
// file "--output" names (no command of these takes another).
const char* const kReaders[] = {
    "blame",   "cat-file",     "check-attr",  "check-ignore", "check-mailmap", "cherry",     "count-objects",
    "diff",    "diff-files",   "diff-index",  "diff-tree",    "for-each-ref",  "log",        "ls-files",
    "ls-tree", "merge-base",   "name-rev",    "patch-id",     "range-diff",    "rev-list",   "rev-parse",
    "shortlog", "show",        "show-branch", "show-ref",     "status",        "var",        "version",
    "whatchanged", nullptr};

// A listing form's options (those of kValued take the word after them, or
// join it with "="); any other option makes the run a change.
struct ListingForm {
  const char* const* options;  // whole words, or a prefix ending in "="
  const char* const* valued;
  bool positionals;            // words that are not options may follow (patterns, names, files)
  // When it has none of these, the first word that is no option is a
  // change; none: any may follow.
  const char* const* listers;
};

const char* const kBranchOptions[] = {"-l", "--list", "-a", "--all", "-r", "--remotes", "-v", "-vv", "--verbose",
                                      "-q", "--quiet", "--show-current", "-i", "--ignore-case", "--no-color",
                                      "--no-column", "--omit-empty", "--no-abbrev", "--format=", "--sort=",
                                      "--color=", "--column=", "--abbrev=", "--contains=", "--no-contains=",
                                      "--merged=", "--no-merged=", "--points-at=", nullptr};
const char* const kBranchValued[] = {"--contains", "--no-contains", "--merged", "--no-merged", "--points-at",
                                     "--format", "--sort", nullptr};
const char* const kBranchListers[] = {"-l", "--list", nullptr};
const char* const kTagOptions[] = {"-l", "--list", "-i", "--ignore-case", "--no-column", "--omit-empty", "-n",
                                   "--format=", "--sort=", "--color=", "--column=", "--contains=", "--no-contains=",
                                   "--merged=", "--no-merged=", "--points-at=", nullptr};
const char* const kTagValued[] = {"--contains", "--no-contains", "--merged", "--no-merged", "--points-at", "--format",
                                  "--sort", nullptr};

// Whether a word is one of `options`: a whole word, a prefix that ends in
// "=" and what follows, or "-n" and a number (tag's lines of a message).
bool isOption(const char* word, const char* const* options) {
  for (; *options != nullptr; ++options) {
    const std::size_t length = std::strlen(*options);
    if ((*options)[length - 1] == '=' ? std::strncmp(word, *options, length) == 0 : equals(word, *options)) return true;
    if (equals(*options, "-n") && startsWith(word, "-n") && word[2] >= '0' && word[2] <= '9') return true;
  }
  return false;
}

bool holds(const char* const* words, std::size_t count, const char* const* wanted) {
  if (wanted == nullptr) return true;
  for (std::size_t i = 0; i < count; ++i) {
    for (const char* const* one = wanted; *one != nullptr; ++one) {
      if (equals(words[i], *one)) return true;
    }
  }
  return false;
}

// The first word of a listing form's run that makes it a change; nothing
// when every word lists.
const char* listingChange(const char* const* words, std::size_t count, const ListingForm& form) {
  const bool lists = holds(words, count, form.listers);
  bool ended = false;
  for (std::size_t i = 0; i < count; ++i) {
    const char* word = words[i];
    if (!ended && (equals(word, "--") || equals(word, "--end-of-options"))) {
      ended = true;
    } else if (!ended && word[0] == '-') {
      if (isOption(word, form.valued)) {
        if (++i == count) return word;
      } else if (!isOption(word, form.options)) {
        return word;
      }
    } else if (!form.positionals || !lists) {
      return word;
    }
  }
  return nullptr;
}

// The first word of a setting's run that makes it a change: an option that
// writes, or words that name no reading form ("get", "list", an option that
// asks, or one key alone).
const char* configChange(const char* const* words, std::size_t count) {
  static const char* const kGetting[] = {"--get", "--get-all", "--get-regexp", "--get-urlmatch", "-l", "--list",
                                        "--get-color", "--get-colorbool", nullptr};
  static const char* const kReading[] = {"--global", "--system", "--local", "--worktree", "-z", "--null",
                                         "--name-only", "--show-origin", "--show-scope", "--includes",
                                         "--no-includes", "--bool", "--int", "--bool-or-int", "--path",
                                         "--expiry-date", "--type=", "--default=", "--file=", "--blob=",
                                         "--all", "--regexp", "--value=", "--fixed-value", "--url=", nullptr};
  static const char* const kValued[] = {"-f", "--file", "--blob", "--type", "--default", "--value", "--url", nullptr};
  bool asks = holds(words, count, kGetting);
  std::size_t positionals = 0;
  const char* first = nullptr;
  for (std::size_t i = 0; i < count; ++i) {
    const char* word = words[i];
    if (word[0] == '-') {
      if (isOption(word, kValued)) {
        if (++i == count) return word;
      } else if (!isOption(word, kGetting) && !isOption(word, kReading)) {
        return word;
      }
    } else {
      if (positionals++ == 0) first = word;
    }
  }
  if (asks || positionals == 0) return nullptr;
  if (equals(first, "get") || equals(first, "list")) return nullptr;
  if (positionals == 1 && !equals(first, "set") && !equals(first, "unset") && !equals(first, "edit") &&
      !equals(first, "rename-section") && !equals(first, "remove-section")) {
    return nullptr;
  }
  return first;
}

// The first word of a reader's run that names a file to write.
const char* readerChange(const char* const* words, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    // Past these, every word is a revision or a path.
    if (equals(words[i], "--") || equals(words[i], "--end-of-options")) break;
    if (equals(words[i], "--output") || startsWith(words[i], "--output=")) return words[i];
  }
  return nullptr;
}

}  // namespace

const char* changingWord(const char* const* arguments, std::size_t count) {
  static const char kNoCommand[] = "(no command)";
  std::size_t at = 0;
  for (; at < count && arguments[at][0] == '-'; ++at) {
    const char* word = arguments[at];
    if (listed(kGlobalsWithValue, word, std::strlen(word))) {
      if (++at == count) return word;
    } else if (!listed(kGlobals, word, std::strlen(word)) && !startsWith(word, kGlobalsJoined[0]) &&
               !startsWith(word, kGlobalsJoined[1])) {
      return word;
    }
  }
  if (at == count) return kNoCommand;
  const char* command = arguments[at];
  const char* const* words = arguments + at + 1;
  const std::size_t left = count - at - 1;
  if (listed(kReaders, command, std::strlen(command))) return readerChange(words, left);
  if (equals(command, "config")) return configChange(words, left);
  if (equals(command, "branch")) {
    static const ListingForm form{kBranchOptions, kBranchValued, true, kBranchListers};
    return listingChange(words, left, form);
  }
  if (equals(command, "tag")) {
    static const ListingForm form{kTagOptions, kTagValued, true, kBranchListers};
    return listingChange(words, left, form);
  }
  if (equals(command, "hash-object")) {
    // An object's name computed; "-w" would write it.
    static const char* const kOptions[] = {"--stdin", "--stdin-paths", "--no-filters", "--literally", "--path=", nullptr};
    static const char* const kValued[] = {"-t", "--path", nullptr};
    static const ListingForm form{kOptions, kValued, true, nullptr};
    return listingChange(words, left, form);
  }
  if (equals(command, "symbolic-ref")) {
    // One name read; a second is the value it would be set to.
    static const char* const kOptions[] = {"-q", "--quiet", "--short", "--no-recurse", "--recurse", nullptr};
    std::size_t names = 0;
    for (std::size_t i = 0; i < left; ++i) {
      if (words[i][0] != '-' && ++names > 1) return words[i];
      if (words[i][0] == '-' && !isOption(words[i], kOptions)) return words[i];
    }
    return nullptr;
  }
  if (equals(command, "worktree") || equals(command, "stash") || equals(command, "remote") ||
      equals(command, "notes") || equals(command, "reflog")) {
    // Each only in its listing forms: the word after it says which.
    struct Form {
      const char* command;
      const char* word;
    };
    static const Form kForms[] = {{"worktree", "list"}, {"stash", "list"},  {"stash", "show"},
                                  {"remote", "get-url"}, {"notes", "list"}, {"notes", "show"},
                                  {"reflog", "show"},    {"reflog", "exists"}};
    if (left == 0) return equals(command, "remote") ? nullptr : command;
    if (equals(command, "remote") && (equals(words[0], "-v") || equals(words[0], "--verbose")) && left == 1) {
      return nullptr;
    }
    for (const Form& form : kForms) {
      if (equals(form.command, command) && equals(form.word, words[0])) return readerChange(words + 1, left - 1);
    }
    return words[0];
  }
  return command;
}

// ---- Witnesses: the files an answer rests on ----

namespace {

// The largest file a witness keeps the bytes of; a larger one is a doubt.
constexpr std::size_t kMostWitnessedBytes = 64 << 10;

// What a file is now, as one kind of witness sees it:
//  'c' what the entry itself holds: a link's target, a regular file's bytes
//      (read without waiting on a pipe), else its type alone;
//  'b' the same with a link followed: the bytes git reads through it;
//  'o' what access and ownership rest on, a link followed: type, device,
//      inode, mode and owner (a folder, whose times change with every file
//      made in it);
//  'x' an index file: its device, inode and size and the checksum git ends
//      it with, which git checks as it reads it.
// A regular file's bytes are kept as `digester` keeps them (none: as they are).
// False when the file could not be looked at, or not whole.
bool stateOf(char kind, const char* path, Bytes& state, Memory* digester) {
  state.clear();
  struct stat st {};
  if ((kind == 'c' ? lstat(path, &st) : stat(path, &st)) != 0) {
    state.push('-');
    return errno == ENOENT || errno == ENOTDIR;
  }
  if (kind == 'o' || kind == 'x') {
    const long long words[] = {static_cast<long long>(st.st_mode), static_cast<long long>(st.st_dev),
                               static_cast<long long>(st.st_ino), static_cast<long long>(st.st_uid),
                               kind == 'x' ? static_cast<long long>(st.st_size) : 0};
    state.push('+');
    state.append(words, sizeof words);
    if (kind == 'o') return !state.failed();
    // The checksum: as many bytes as the longest hash, at the end.
    constexpr std::size_t kTrailer = 32;
    if (!S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) < kTrailer) return false;
    struct stat opened {};
    int fd = openRegular(AT_FDCWD, path, true, opened);
    if (fd < 0) return false;
    char trailer[kTrailer];
    const bool same = opened.st_ino == st.st_ino && opened.st_dev == st.st_dev;
    const ssize_t n = same ? pread(fd, trailer, kTrailer, st.st_size - static_cast<off_t>(kTrailer)) : -1;
    close(fd);
    if (n != static_cast<ssize_t>(kTrailer)) return false;
    // An index written without its checksum tells nothing by its end.
    bool zeros = true;
    for (char c : trailer) zeros = zeros && c == '\0';
    state.append(trailer, kTrailer);
    return !zeros && !state.failed();
  }
  if (S_ISLNK(st.st_mode)) {
    char target[PATH_MAX];
    const ssize_t n = readlink(path, target, sizeof target);
    if (n < 0) return false;
    state.push('l');
    state.append(target, static_cast<std::size_t>(n));
    return !state.failed();
  }
  if (!S_ISREG(st.st_mode)) {
    state.push(S_ISDIR(st.st_mode) ? 'd' : '?');
    return true;
  }
  if (static_cast<std::size_t>(st.st_size) > kMostWitnessedBytes) return false;
  struct stat opened {};
  int fd = openRegular(AT_FDCWD, path, kind != 'c', opened);
  if (fd < 0) return false;
  char* room = state.reserve(kMostWitnessedBytes + 2);
  if (room == nullptr) {
    close(fd);
    return false;
  }
  room[0] = 'f';
  std::size_t length = 0;
  while (length <= kMostWitnessedBytes) {
    const ssize_t n = read(fd, room + 1 + length, kMostWitnessedBytes + 1 - length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) length = kMostWitnessedBytes + 1;
    if (n <= 0) break;
    length += static_cast<std::size_t>(n);
  }
  close(fd);
  if (length > kMostWitnessedBytes) return false;
  state.commit(1 + length);
  if (digester == nullptr) return true;
  Bytes digested;
  digested.push('f');
  if (!digester->digest(state.data() + 1, length, digested)) return false;
  state.clear();
  state.append(digested.data(), digested.size());
  return !state.failed();
}

// The files a look's answer rests on, each as it was: the answer is used
// again only while every one is unchanged. A file that could not be looked
// at is a doubt, and then the answer is not kept.
struct Witnesses {
  Bytes list;  // records: the kind, the path and a NUL, the state's length and the state
  bool doubt = false;
  Memory* digester = nullptr;  // how files' bytes are kept

  void add(char kind, const char* path) {
    Bytes state;
    if (!stateOf(kind, path, state, digester)) {
      doubt = true;
      return;
    }
    list.push(kind);
    list.append(path);
    list.push('\0');
    const std::size_t size = state.size();
    list.append(&size, sizeof size);
    list.append(state.data(), size);
  }
};

// Whether a list of witnesses holds one of a file.
bool holdsWitness(const Witnesses& seen, const char* path) {
  const char* at = seen.list.data();
  const char* end = at + seen.list.size();
  const std::size_t wanted = std::strlen(path);
  while (at < end) {
    const char* name = at + 1;
    const char* nul = static_cast<const char*>(std::memchr(name, '\0', static_cast<std::size_t>(end - name)));
    std::size_t length = 0;
    if (nul == nullptr || static_cast<std::size_t>(end - nul - 1) < sizeof length) return false;
    if (static_cast<std::size_t>(nul - name) == wanted && std::memcmp(name, path, wanted) == 0) return true;
    std::memcpy(&length, nul + 1, sizeof length);
    at = nul + 1 + sizeof length + length;
  }
  return false;
}

// Whether every file of a list of witnesses is as it was.
bool stillHold(const char* at, std::size_t size, Memory* digester) {
  const char* end = at + size;
  Bytes now;
  while (at < end) {
    const char kind = *at++;
    const char* nul = static_cast<const char*>(std::memchr(at, '\0', static_cast<std::size_t>(end - at)));
    std::size_t length = 0;
    if (nul == nullptr || static_cast<std::size_t>(end - nul - 1) < sizeof length) return false;
    std::memcpy(&length, nul + 1, sizeof length);
    const char* state = nul + 1 + sizeof length;
    if (length > static_cast<std::size_t>(end - state)) return false;
    if (!stateOf(kind, at, now, digester) || now.size() != length || std::memcmp(now.data(), state, length) != 0) return false;
    at = state + length;
  }
  return true;
}

// A kept value: fields one after another, each its length and its bytes.
void putField(Bytes& out, const char* data, std::size_t size) {
  out.append(&size, sizeof size);
  out.append(data, size);
}
void putField(Bytes& out, const Bytes& field) { putField(out, field.data(), field.size()); }

struct Fields {
  const char* at;
  const char* end;
  bool next(const char*& data, std::size_t& size) {
    if (static_cast<std::size_t>(end - at) < sizeof size) return false;
    std::memcpy(&size, at, sizeof size);
    at += sizeof size;
    if (size > static_cast<std::size_t>(end - at)) return false;
    data = at;
    at += size;
    return true;
  }
  bool next(Bytes& field) {
    const char* data;
    std::size_t size;
    if (!next(data, size)) return false;
    field.clear();
    field.append(data, size);
    return !field.failed();
  }
};

// NUL-ended words as one field, and back.
void putWords(Bytes& out, const Words& words) {
  Bytes joined;
  for (std::size_t i = 0; i < words.count(); ++i) {
    joined.append(words.at(i));
    joined.push('\0');
  }
  putField(out, joined);
}
bool takeWords(Fields& fields, Words& words) {
  const char* data;
  std::size_t size;
  if (!fields.next(data, size)) return false;
  for (const char* end = data + size; data < end;) {
    const char* nul = static_cast<const char*>(std::memchr(data, '\0', static_cast<std::size_t>(end - data)));
    if (nul == nullptr) return false;
    words.add(data, static_cast<std::size_t>(nul - data));
    data = nul + 1;
  }
  return !words.failed();
}

// The real path of a folder, or the text itself when it cannot be resolved.
void realFolder(const char* folder, Bytes& out) {
  out.clear();
  char* resolved = realpath(folder, nullptr);
  out.append(resolved != nullptr ? resolved : folder);
  std::free(resolved);
}

}  // namespace

// ---- Where the repository is ----

namespace {

// A small file's first bytes (at most `most`), read without waiting on a
// pipe; false when it is no regular file or cannot be read.
bool readSmall(const char* path, char* buffer, std::size_t most, std::size_t& length) {
  struct stat st {};
  int fd = openRegular(AT_FDCWD, path, true, st);
  if (fd < 0) return false;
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

// HEAD as git takes it for a git folder: a link into "refs/", a symbolic
// reference into "refs/" after git's own white space (space, tab, line
// feed, carriage return: no other), or text that begins with an object id's
// 40 digits (git reads no further).
bool validHead(const char* folder, Witnesses* seen) {
  Bytes path;
  path.append(folder);
  path.append("/HEAD");
  if (seen != nullptr) seen->add('c', path.text());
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
  if (std::strncmp(buffer, "ref:", 4) == 0) {
    const char* name = buffer + 4;
    while (*name == ' ' || *name == '\t' || *name == '\n' || *name == '\r') ++name;
    if (startsWith(name, "refs/")) return true;
  }
  return length >= 40 && isHex(buffer, 40);
}

// The common folder of a git folder as git finds it: the one its
// "commondir" names (relative to the folder unless absolute), else the
// folder itself; false where git stops on it.
bool commonFolderOf(const char* folder, Bytes& common, Witnesses* seen) {
  common.clear();
  Bytes path;
  path.append(folder);
  path.append("/commondir");
  if (seen != nullptr) seen->add('b', path.text());
  struct stat st {};
  if (stat(path.text(), &st) != 0) {
    common.append(folder);
    return !common.failed();
  }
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
  return !common.failed();
}

// Whether git takes a folder for a git folder: a valid HEAD, and an object
// folder (the one `objects` names when given, as GIT_OBJECT_DIRECTORY does)
// and refs it may enter, in the folder or in its common folder.
bool isGitFolder(const char* folder, const char* objects, Witnesses* seen) {
  if (!validHead(folder, seen)) return false;
  Bytes common;
  if (!commonFolderOf(folder, common, seen)) return false;
  const std::size_t base = common.size();
  if (objects == nullptr) {
    common.append("/objects");
    objects = common.text();
  }
  if (seen != nullptr) seen->add('o', objects);
  if (access(objects, X_OK) != 0) return false;
  common.cut(base);
  common.append("/refs");
  if (seen != nullptr) seen->add('o', common.text());
  return access(common.text(), X_OK) == 0 && !common.failed();
}

// The git folder a ".git" file names, as git reads it: "gitdir: " and a
// path (up to a NUL, without the line ends after it), relative to the
// file's folder unless absolute; false where git would refuse the file.
bool gitFileTarget(const char* file, Bytes& target) {
  target.clear();
  struct stat st {};
  int fd = openRegular(AT_FDCWD, file, true, st);
  if (fd < 0) return false;
  if (st.st_size > (1 << 20)) {
    close(fd);
    return false;
  }
  Bytes text;
  char* room = text.reserve(static_cast<std::size_t>(st.st_size));
  std::size_t length = 0;
  while (room != nullptr && length < static_cast<std::size_t>(st.st_size)) {
    ssize_t n = read(fd, room + length, static_cast<std::size_t>(st.st_size) - length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    length += static_cast<std::size_t>(n);
  }
  close(fd);
  if (room == nullptr || length != static_cast<std::size_t>(st.st_size)) return false;
  text.commit(length);
  if (length < 8 || std::memcmp(text.data(), "gitdir: ", 8) != 0) return false;
  while (length > 0 && (text.data()[length - 1] == '\n' || text.data()[length - 1] == '\r')) --length;
  if (length < 9) return false;
  text.cut(length);
  const char* dir = text.text() + 8;
  if (dir[0] != '/') {
    const char* slash = std::strrchr(file, '/');
    if (slash != nullptr) target.append(file, static_cast<std::size_t>(slash + 1 - file));
  }
  target.append(dir);
  return !target.failed();
}

// The guard's own reading of where git finds the repository of a folder:
// the walk up from the folder's real path. A ".git" file ends it (git stops
// at one, even one it cannot read), as does a ".git" folder git takes for a
// git folder: with the work tree and the real path of the git folder it
// names (nothing for a file git cannot follow). A git folder itself ends it
// with none (`inGitFolder`), as does the top. Every file read is a witness.
struct Reading {
  Bytes real;
  Bytes workTree;
  Bytes gitDir;
  bool inGitFolder = false;
};

bool readFolders(const char* folder, const char* objects, Reading& reading, Witnesses* seen) {
  reading.real.clear();
  reading.workTree.clear();
  reading.gitDir.clear();
  reading.inGitFolder = false;
  if (folder == nullptr || folder[0] == '\0') return false;
  char* resolved = realpath(folder, nullptr);
  if (resolved == nullptr) {
    if (seen != nullptr) seen->doubt = true;
    return false;
  }
  reading.real.append(resolved);
  std::free(resolved);
  Bytes current;
  current.append(reading.real.data(), reading.real.size());
  while (current.size() > 1 && current.data()[0] == '/' && !current.failed()) {
    const std::size_t size = current.size();
    current.append("/.git");
    if (seen != nullptr) {
      seen->add('o', current.text());
      seen->add('b', current.text());
    }
    struct stat st {};
    const bool there = stat(current.text(), &st) == 0;
    bool found = false;
    if (there && S_ISREG(st.st_mode)) {
      found = true;
      Bytes target;
      if (gitFileTarget(current.text(), target) && isGitFolder(target.text(), objects, seen)) {
        realFolder(target.text(), reading.gitDir);
      }
    } else if (there && S_ISDIR(st.st_mode) && isGitFolder(current.text(), objects, seen)) {
      found = true;
      realFolder(current.text(), reading.gitDir);
    }
    current.cut(size);
    if (found) {
      reading.workTree.append(current.data(), current.size());
      // Git asks who owns both before it opens them.
      if (seen != nullptr) {
        seen->add('o', reading.workTree.text());
        if (reading.gitDir.size() > 0) seen->add('o', reading.gitDir.text());
      }
      return !reading.workTree.failed() && !reading.gitDir.failed();
    }
    if (isGitFolder(current.text(), objects, seen)) {
      reading.inGitFolder = true;
      realFolder(current.text(), reading.gitDir);
      return false;
    }
    std::size_t slash = size;
    while (slash > 0 && current.data()[slash - 1] != '/') --slash;
    current.cut(slash > 1 ? slash - 1 : 1);
  }
  return false;
}

}  // namespace

bool workTreeOf(const char* folder, Bytes& workTree) {
  workTree.clear();
  Reading reading;
  if (!readFolders(folder, nullptr, reading, nullptr)) return false;
  workTree.append(reading.workTree.data(), reading.workTree.size());
  return !workTree.failed();
}

void firstFatalLine(const char* errors, std::size_t length, Bytes& line) {
  line.clear();
  const char* end = errors + length;
  const char* first = nullptr;
  std::size_t firstLength = 0;
  for (const char* at = errors; at < end;) {
    const char* feed = static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)));
    const char* stop = feed != nullptr ? feed : end;
    std::size_t size = static_cast<std::size_t>(stop - at);
    if (size > 0 && at[size - 1] == '\r') --size;
    if (size >= 7 && std::memcmp(at, "fatal: ", 7) == 0) {
      first = at;
      firstLength = size;
      break;
    }
    if (first == nullptr && size > 0) {
      first = at;
      firstLength = size;
    }
    at = feed != nullptr ? feed + 1 : end;
  }
  // A line is a sentence's end, not a page.
  constexpr std::size_t kMostLine = 512;
  if (first != nullptr) line.append(first, firstLength < kMostLine ? firstLength : kMostLine);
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

// The value of a variable of an environment; nothing when it is not set.
const char* valueIn(const Words& env, const char* name) {
  const std::size_t length = std::strlen(name);
  for (std::size_t i = 0; i < env.count(); ++i) {
    const char* entry = env.at(i);
    if (nameLength(entry) == length && std::strncmp(entry, name, length) == 0 && entry[length] == '=') {
      return entry + length + 1;
    }
  }
  return nullptr;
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
  // An asking run takes none of the locks git takes only to write what it
  // found on the way (a refreshed index), whatever the caller says.
  if (request.asking && !holdsName(env, "GIT_OPTIONAL_LOCKS", 18)) env.add("GIT_OPTIONAL_LOCKS=0");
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
  const std::size_t at = commandAt(request.arguments, request.argumentCount);
  if (!request.programFree) {
    for (std::size_t i = 0; i < at; ++i) argv.add(request.arguments[i]);
    // What an asking run of the person's programs writes on its own: an index
    // refreshed by a diff, a collection of garbage.
    if (request.asking) {
      for (const char* const* setting = kAsking; *setting != nullptr; ++setting) {
        if (request.refreshesIndex && startsWith(*setting, "diff.autoRefreshIndex=")) continue;
        argv.add("-c");
        argv.add(*setting);
      }
    }
    for (std::size_t i = at; i < request.argumentCount; ++i) argv.add(request.arguments[i]);
    return;
  }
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

// A key for kept findings: a letter, texts each ended by a NUL, and the
// environment the listings ran with, but for whether git may take its
// optional locks, which changes neither where git looks nor what it reads.
// Where the repository is ('L') does not rest on the index file or on
// other object folders either.
void keyOf(char letter, const char* first, const char* second, const Words& env, Bytes& key) {
  key.clear();
  key.push(letter);
  key.append(first);
  key.push('\0');
  key.append(second);
  key.push('\0');
  for (std::size_t i = 0; i < env.count(); ++i) {
    if (startsWith(env.at(i), "GIT_OPTIONAL_LOCKS=")) continue;
    if (letter == 'L' && (startsWith(env.at(i), "GIT_INDEX_FILE=") ||
                          startsWith(env.at(i), "GIT_ALTERNATE_OBJECT_DIRECTORIES="))) {
      continue;
    }
    key.append(env.at(i));
    key.push('\0');
  }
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
  // Whether git gave no answer (so nothing may be refused for what it did not list).
  bool stopped() const { return notStarted || answer.ended.timedOut || answer.ended.killed; }
};

bool start(const Request& request, const Words& added, Runner& runner, long long timeoutMs, Bytes& output,
           Ended& ended, Bytes* errors) {
  Words argv;
  Words env;
  commandLineOf(request, argv);
  environmentOf(request, added, env);
  if (argv.failed() || env.failed()) return false;
  const char* const* argvArray = argv.array();
  const char* const* envArray = env.array();
  if (argv.failed() || env.failed()) return false;
  Child child{argvArray, envArray,           request.folder,        timeoutMs,
              request.records, request.outputLimit, request.includeErrors, errors};
  return runner.run(child, output, ended);
}

// A listing the guard makes in `folder`: what the run inherits, the caller's
// entries when asked, and `added` (the guard's pins, or the GIT_DIR git
// gives a submodule's run).
struct Listing {
  const char* folder;
  bool callersEntries;
  const Words& added;

  Request asked(const Guard& guard, const char* const* arguments, std::size_t count, long long bound) const {
    Request request;
    request.folder = folder;
    request.arguments = arguments;
    request.argumentCount = count;
    request.environment = guard.request.environment;
    if (callersEntries) {
      request.extra = guard.request.extra;
      request.extraCount = guard.request.extraCount;
    }
    request.asking = guard.request.asking;
    request.timeoutMs = guard.remaining();
    request.outputLimit = bound;
    return request;
  }
  // The environment its runs get.
  void environment(const Guard& guard, Words& env) const { environmentOf(asked(guard, nullptr, 0, 0), added, env); }
};

// Runs one listing to its end: its output, how it ended and git's first
// bytes of errors; false when it could not be started, ran out of time or
// was killed (then the guard's answer says so).
bool ranListing(Guard& guard, const Listing& where, const char* const* arguments, std::size_t count,
                long long bound, Bytes& output, Ended& ended, Bytes& errors) {
  const Request asked = where.asked(guard, arguments, count, bound);
  output.clear();
  errors.clear();
  if (!start(asked, where.added, guard.runner, asked.timeoutMs, output, ended, &errors)) {
    guard.notStarted = true;
    return false;
  }
  if (ended.timedOut) guard.answer.ended.timedOut = true;
  if (ended.killed) guard.answer.ended.killed = true;
  return !ended.timedOut && !ended.killed;
}

// A listing that must end with status 0 within `bound`: its output, or false.
bool listing(Guard& guard, const Listing& where, const char* const* arguments, std::size_t count, long long bound,
             Bytes& output) {
  Ended ended;
  Bytes errors;
  return ranListing(guard, where, arguments, count, bound, output, ended, errors) && !ended.limited &&
         ended.status == 0 && static_cast<long long>(output.size()) <= bound && !output.failed();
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

// Where the run's repository is, as git answers and the guard agrees: its
// work tree and git folder, or none.
struct Where {
  enum class Kind { repository, none, failed, stopped } kind = Kind::stopped;
  Bytes workTree;
  Bytes gitDir;
};

// Findings of one look kept in the request's memory, under a key of the
// look's letter, its folder, the file it rests on and its environment; no
// memory when that file is unknown (null).
struct Kept {
  Words env;  // the look's environment
  Memory* memory = nullptr;
  Bytes key;
  Bytes value;

  Kept(const Guard& guard, const Listing& where, char letter, const char* file) {
    where.environment(guard, env);
    keyOf(letter, where.folder, file != nullptr ? file : "", env, key);
    if (file != nullptr) memory = guard.request.memory;
  }

  // The kept findings after their witnesses, when every file they rest on
  // is as it was.
  bool recall(Fields& findings) {
    if (memory == nullptr || !memory->recall(key.data(), key.size(), value)) return false;
    findings = Fields{value.data(), value.data() + value.size()};
    const char* witnesses;
    std::size_t size;
    return findings.next(witnesses, size) && stillHold(witnesses, size, memory);
  }

  // Starts new findings in `value` with their witnesses; false when they
  // cannot be kept (no memory, or a file they rest on is in doubt or moved).
  bool begin(const Witnesses& seen) {
    if (memory == nullptr || seen.doubt || !stillHold(seen.list.data(), seen.list.size(), memory)) return false;
    value.clear();
    putField(value, seen.list);
    return true;
  }

  void keep() {
    if (!value.failed() && !key.failed()) memory->keep(key.data(), key.size(), value.data(), value.size());
  }
};

// Whether git opens the repository without asking its settings: its work
// tree, the ".git" entry there and its git folder are the user's own (each
// itself and, past a link, what it reaches), so no safe.directory counts.
bool ownAnswer(Where& where) {
  const uid_t user = geteuid();
  auto own = [user](const char* path) {
    struct stat itself {};
    struct stat reached {};
    return lstat(path, &itself) == 0 && stat(path, &reached) == 0 && itself.st_uid == user &&
           reached.st_uid == user;
  };
  Bytes entry;
  entry.append(where.workTree.data(), where.workTree.size());
  entry.append("/.git");
  return !entry.failed() && own(where.workTree.text()) && own(entry.text()) && own(where.gitDir.text());
}

// Git's answer to where the folder's repository is ("rev-parse
// --absolute-git-dir --show-toplevel", the work tree pinned to the guard's
// reading, nothing of the work tree read), held against the guard's own
// reading of the folders: the same git folder and work tree (to the byte,
// so that no name is split), or none on both sides, or the run is refused.
// A git that cannot open a repository the guard found (one owned by another
// user, a ".git" file it cannot follow) ends the run with its status and
// fatal line. Kept while every file the reading rested on is unchanged.
Where::Kind locate(Guard& guard, Where& where) {
  const Request& request = guard.request;
  const Words none;
  Listing asked{request.folder, true, none};
  Kept kept(guard, asked, 'L', "");
  const Words& env = kept.env;

  // A kept answer: the folder still resolves to the same place, and every
  // file the reading rested on is as it was.
  Fields fields{nullptr, nullptr};
  if (kept.recall(fields)) {
    Bytes real;
    Bytes kind;
    Bytes now;
    if (fields.next(real) && fields.next(kind) && fields.next(where.workTree) && fields.next(where.gitDir) &&
        fields.next(guard.answer.fatal) && kind.size() == 1) {
      realFolder(request.folder, now);
      if (now.size() == real.size() && std::memcmp(now.data(), real.data(), real.size()) == 0) {
        return kind.data()[0] == 'r' ? Where::Kind::repository : Where::Kind::none;
      }
    }
    where.workTree.clear();
    where.gitDir.clear();
    guard.answer.fatal.clear();
  }

  Witnesses seen;
  seen.digester = kept.memory;
  Reading reading;
  const bool found = readFolders(request.folder, valueIn(env, "GIT_OBJECT_DIRECTORY"), reading, &seen);
  Words pin;
  if (found) pin.add("GIT_WORK_TREE", "=", reading.workTree.text());
  static const char* const question[] = {"rev-parse", "--absolute-git-dir", "--show-toplevel"};
  Listing ask{request.folder, true, pin};
  Bytes said;
  Ended ended;
  Bytes errors;
  if (!ranListing(guard, ask, question, 3, kMostSettingsBytes, said, ended, errors) || said.failed()) {
    return Where::Kind::stopped;
  }
  if (found) {
    Bytes expected;
    expected.append(reading.gitDir.data(), reading.gitDir.size());
    expected.push('\n');
    expected.append(reading.workTree.data(), reading.workTree.size());
    expected.push('\n');
    if (ended.status != 0) {
      // Git found the repository the guard reads, and cannot open it.
      guard.answer.ended.status = ended.status;
      firstFatalLine(errors.data(), errors.size(), guard.answer.fatal);
      return Where::Kind::failed;
    }
    if (reading.gitDir.size() == 0 || said.size() != expected.size() ||
        std::memcmp(said.data(), expected.data(), said.size()) != 0) {
      guard.refuse(Refusal::location);
      return Where::Kind::stopped;
    }
    where.workTree.append(reading.workTree.data(), reading.workTree.size());
    where.gitDir.append(reading.gitDir.data(), reading.gitDir.size());
  } else {
    // Git names a git folder where the guard reads none: a work tree that
    // git's settings place elsewhere, or none at all.
    if (said.size() > 0) {
      guard.refuse(reading.inGitFolder ? Refusal::gitFolder : Refusal::location);
      return Where::Kind::stopped;
    }
    firstFatalLine(errors.data(), errors.size(), guard.answer.fatal);
    if (ended.status == 0 || !startsWith(guard.answer.fatal.text(), "fatal: not a git repository")) {
      guard.answer.ended.status = ended.status != 0 ? ended.status : 128;
      return Where::Kind::failed;
    }
  }
  const Where::Kind kind = found ? Where::Kind::repository : Where::Kind::none;
  // Git opens a repository another user owns only where a safe.directory
  // setting names it, and the settings that hold one are no witness here:
  // such an answer is never kept, but asked of git each time.
  if ((!found || ownAnswer(where)) && kept.begin(seen)) {
    putField(kept.value, reading.real);
    putField(kept.value, found ? "r" : "n", 1);
    putField(kept.value, where.workTree);
    putField(kept.value, where.gitDir);
    putField(kept.value, guard.answer.fatal);
    kept.keep();
  }
  return kind;
}

// The names of the filter drivers in a settings listing, and whether it
// sets core.worktree. Git writes a key as "filter.<name>.<variable>" with
// the name as written, which may be empty or hold dots, and the other two
// parts in lower case.
void addFilterName(const char* record, std::size_t key, Words& names) {
  if (key < 7 || std::strncmp(record, "filter.", 7) != 0) return;
  std::size_t last = key;
  while (last > 0 && record[last - 1] != '.') --last;
  if (last < 8) return;  // "filter.<variable>": no driver
  const std::size_t nameSize = last - 1 - 7;
  for (std::size_t i = 0; i < names.count(); ++i) {
    if (std::strlen(names.at(i)) == nameSize && std::strncmp(names.at(i), record + 7, nameSize) == 0) return;
  }
  names.add(record + 7, nameSize);
}

// The file an include of a settings file names, as git finds it: "~/"
// in the home folder, a relative path beside the file that includes it;
// false for a form this cannot tell (another user's home, an include from
// no file).
bool includedFile(const char* value, std::size_t length, const char* origin, const char* folder, const Words& env,
                  Bytes& path) {
  path.clear();
  if (length == 0 || std::memchr(value, '\0', length) != nullptr) return false;
  if (value[0] == '~') {
    const char* home = valueIn(env, "HOME");
    if (length < 2 || value[1] != '/' || home == nullptr) return false;
    path.append(home);
    path.append(value + 1, length - 1);
    return !path.failed();
  }
  if (value[0] != '/') {
    if (origin == nullptr) return false;
    if (origin[0] != '/') {
      path.append(folder);
      path.push('/');
    }
    const char* slash = std::strrchr(origin, '/');
    if (slash != nullptr) path.append(origin, static_cast<std::size_t>(slash + 1 - origin));
  }
  path.append(value, length);
  return !path.failed();
}

// One repository's settings as git lists them where the run is: the names
// of its filter drivers, and whether they name a work tree.
struct Settings {
  Words names;
  bool namesWorkTree = false;
};

// Lists the settings git reads in `where` (for the git folder `gitDir`,
// when known) and keeps the answer while every file it rests on is
// unchanged: the person's and the system's settings files, the
// repository's and its work tree's, each file the listing came from, each
// file an include names (there or not), and HEAD (which a condition of an
// include may test). False when the listing failed or passed its bounds.
// For a submodule (`ownFolder`, its real path), settings that name a work
// tree must name that folder, as git answers: else false, refused.
bool settingsOf(Guard& guard, const Listing& where, const char* gitDir, Settings& settings,
                const Bytes* ownFolder = nullptr) {
  Kept kept(guard, where, 'S', gitDir);
  const Words& env = kept.env;
  Fields fields{nullptr, nullptr};
  if (kept.recall(fields)) {
    Bytes flag;
    Words names;
    if (takeWords(fields, names) && fields.next(flag) && flag.size() == 1) {
      for (std::size_t i = 0; i < names.count(); ++i) settings.names.add(names.at(i));
      settings.namesWorkTree = flag.data()[0] == '1';
      return !settings.names.failed();
    }
  }

  // The files git reads whether they are there or not.
  Witnesses seen;
  seen.digester = kept.memory;
  const char* noSystem = valueIn(env, "GIT_CONFIG_NOSYSTEM");
  if (noSystem == nullptr || noSystem[0] == '\0') {
    const char* system = valueIn(env, "GIT_CONFIG_SYSTEM");
    seen.add('b', system != nullptr ? system : "/etc/gitconfig");
  }
  const char* global = valueIn(env, "GIT_CONFIG_GLOBAL");
  const char* home = valueIn(env, "HOME");
  const char* xdg = valueIn(env, "XDG_CONFIG_HOME");
  Bytes path;
  if (global != nullptr) {
    seen.add('b', global);
  } else {
    if (xdg != nullptr && xdg[0] != '\0') {
      path.append(xdg);
      path.append("/git/config");
      seen.add('b', path.text());
    } else if (home != nullptr) {
      path.append(home);
      path.append("/.config/git/config");
      seen.add('b', path.text());
    }
    if (home != nullptr) {
      path.clear();
      path.append(home);
      path.append("/.gitconfig");
      seen.add('b', path.text());
    }
  }
  if (gitDir != nullptr) {
    Bytes common;
    if (!commonFolderOf(gitDir, common, &seen)) seen.doubt = true;
    // Git names a worktree's common folder by its real path ("commondir"
    // says "../.."): its files go in under that name too.
    Bytes real;
    realFolder(common.text(), real);
    for (const char* folder : {gitDir, common.text(), real.text()}) {
      for (const char* file : {"/config", "/config.worktree"}) {
        path.clear();
        path.append(folder);
        path.append(file);
        if (!holdsWitness(seen, path.text())) seen.add('b', path.text());
      }
    }
    path.clear();
    path.append(gitDir);
    path.append("/HEAD");
    seen.add('c', path.text());
  } else {
    seen.doubt = true;
  }

  static const char* const listSettings[] = {"config", "-z", "--list", "--show-origin"};
  Bytes listed;
  if (!listing(guard, where, listSettings, 4, kMostSettingsBytes, listed)) return false;
  const std::size_t known = seen.list.size();
  // Records of the file (or other place) a setting came from, then its key,
  // a line feed and its value (no line feed for a key without one).
  Records records{listed.data(), listed.data() + listed.size()};
  const char* origin;
  std::size_t originLength;
  const char* record;
  std::size_t length;
  Bytes file;
  while (records.next(origin, originLength)) {
    if (!records.next(record, length)) return false;
    file.clear();
    if (originLength > 5 && std::strncmp(origin, "file:", 5) == 0) {
      if (origin[5] != '/') {
        file.append(where.folder);
        file.push('/');
      }
      file.append(origin + 5, originLength - 5);
      if (!holdsWitness(seen, file.text())) seen.add('b', file.text());
    } else if (!(originLength == 13 && std::strncmp(origin, "command line:", 13) == 0)) {
      seen.doubt = true;
    }
    const char* feed = static_cast<const char*>(std::memchr(record, '\n', length));
    const std::size_t keyLength = feed != nullptr ? static_cast<std::size_t>(feed - record) : length;
    addFilterName(record, keyLength, settings.names);
    if (settings.names.count() > kMostDrivers) return false;
    if (keyLength == 13 && std::strncmp(record, "core.worktree", 13) == 0) settings.namesWorkTree = true;
    // An include, followed or not: the file it names.
    const bool include = (keyLength == 12 && std::strncmp(record, "include.path", 12) == 0) ||
                         (keyLength > 15 && std::strncmp(record, "includeif.", 10) == 0 &&
                          std::strncmp(record + keyLength - 5, ".path", 5) == 0);
    if (include && feed != nullptr) {
      Bytes included;
      if (includedFile(feed + 1, length - keyLength - 1, file.size() > 0 ? file.text() : nullptr, where.folder, env,
                       included)) {
        if (!holdsWitness(seen, included.text())) seen.add('b', included.text());
      } else {
        seen.doubt = true;
      }
    }
  }
  // Files first known from the listing were read by git before they were
  // looked at here: git reads them once more, and must list the same.
  if (seen.list.size() > known && !seen.doubt) {
    Bytes again;
    if (!listing(guard, where, listSettings, 4, kMostSettingsBytes, again)) return false;
    if (again.size() != listed.size() || std::memcmp(again.data(), listed.data(), listed.size()) != 0) {
      seen.doubt = true;
      Records more{again.data(), again.data() + again.size()};
      while (more.next(origin, originLength) && more.next(record, length)) {
        const char* feed = static_cast<const char*>(std::memchr(record, '\n', length));
        addFilterName(record, feed != nullptr ? static_cast<std::size_t>(feed - record) : length, settings.names);
        if (settings.names.count() > kMostDrivers) return false;
      }
    }
  }
  if (ownFolder != nullptr && settings.namesWorkTree) {
    static const char* const showTop[] = {"rev-parse", "--show-toplevel"};
    Bytes tree;
    if (!listing(guard, where, showTop, 2, kMostSettingsBytes, tree)) {
      return guard.stopped() ? false : guard.refuse(Refusal::submoduleWorkTree);
    }
    if (tree.size() > 0 && tree.data()[tree.size() - 1] == '\n') tree.cut(tree.size() - 1);
    Bytes shown;
    realFolder(tree.text(), shown);
    if (shown.size() != ownFolder->size() || std::memcmp(shown.data(), ownFolder->data(), shown.size()) != 0) {
      return guard.refuse(Refusal::submoduleWorkTree);
    }
    Bytes folder;
    folder.append(ownFolder->data(), ownFolder->size());
    seen.add('o', folder.text());
  }
  if (!settings.names.failed() && kept.begin(seen)) {
    putWords(kept.value, settings.names);
    putField(kept.value, settings.namesWorkTree ? "1" : "0", 1);
    kept.keep();
  }
  return !settings.names.failed();
}

// Reads one repository's index ("ls-files -s -z", as the run would read
// it): every path must pass isGitPath, and the paths of its gitlinks are
// added to `gitlinks`. Kept while the index file is unchanged, when its
// place is known.
bool checkIndex(Guard& guard, const Listing& where, const char* indexFile, bool opened, Words& gitlinks) {
  Kept kept(guard, where, 'I', indexFile);
  Fields fields{nullptr, nullptr};
  if (kept.recall(fields)) {
    Words links;
    if (takeWords(fields, links)) {
      for (std::size_t i = 0; i < links.count(); ++i) gitlinks.add(links.at(i));
      return !gitlinks.failed();
    }
  }
  Witnesses seen;
  seen.digester = kept.memory;
  if (indexFile != nullptr) seen.add('x', indexFile);

  static const char* const arguments[] = {"ls-files", "-s", "-z", "--full-name", "--", ":/"};
  Bytes index;
  if (!listing(guard, where, arguments, 6, kMostIndexBytes, index)) {
    return guard.refuse(opened ? Refusal::index : Refusal::submodules);
  }
  Words found;
  Records records{index.data(), index.data() + index.size()};
  const char* record;
  std::size_t length;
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
    if (length >= 7 && std::strncmp(record, "160000 ", 7) == 0) found.add(path, size);
  }
  if (index.failed() || found.failed()) return false;
  for (std::size_t i = 0; i < found.count(); ++i) gitlinks.add(found.at(i));
  if (kept.begin(seen)) {
    putWords(kept.value, found);
    kept.keep();
  }
  return !gitlinks.failed();
}

// The index file a listing reads: the one GIT_INDEX_FILE names (beside the
// folder when relative), else the git folder's; nothing when unknown.
const char* indexFileOf(const Guard& guard, const Listing& where, const char* gitDir, Bytes& path) {
  Words env;
  where.environment(guard, env);
  path.clear();
  if (const char* named = valueIn(env, "GIT_INDEX_FILE")) {
    if (named[0] != '/') {
      path.append(where.folder);
      path.push('/');
    }
    path.append(named);
  } else if (gitDir != nullptr) {
    path.append(gitDir);
    path.append("/index");
  } else {
    return nullptr;
  }
  return path.failed() ? nullptr : path.text();
}

// The filter drivers git may start in the populated submodules (the
// gitlinks below `top`, the folder holding the repository's ".git"), nested
// ones included, added to `names`, every submodule's index checked as the
// repository's is; false when one cannot be listed, when there are more
// than the bound, or when one's settings give it a work tree other than its
// folder. A submodule is looked at as git enters it: in its folder, with
// GIT_DIR ".git" and none of the outer run's variables but the inherited ones.
bool addSubmoduleFilterNames(Guard& guard, const char* top, const Words& gitlinks, Words& names) {
  Words pending;
  Bytes place;
  const auto addPopulated = [&](const char* base, const Words& links) {
    for (std::size_t i = 0; i < links.count(); ++i) {
      place.clear();
      place.append(base);
      place.push('/');
      place.append(links.at(i));
      place.append("/.git");
      struct stat st {};
      if (lstat(place.text(), &st) != 0) continue;  // not populated: git does not enter it
      place.cut(place.size() - 5);
      if (pending.count() >= kMostPending) return false;
      pending.add(place.data(), place.size());
    }
    return !pending.failed();
  };
  if (!addPopulated(top, gitlinks)) return guard.refuse(Refusal::submodules);

  Words seenFolders;
  Bytes real;
  realFolder(top, real);
  seenFolders.add(real.text());
  static const char* const asGitEnters[] = {"GIT_DIR=.git"};
  Words added;
  added.add(asGitEnters[0]);
  std::size_t next = 0;
  while (next < pending.count()) {
    Bytes submodule;
    submodule.append(pending.at(next++));
    realFolder(submodule.text(), real);
    if (holdsWord(seenFolders, real.text(), real.size())) continue;
    seenFolders.add(real.text());
    if (seenFolders.count() > kMostRepositories) return guard.refuse(Refusal::submodules);

    // Its git folder as the guard reads it, for what its settings rest on.
    Reading reading;
    const char* gitDir = nullptr;
    if (readFolders(submodule.text(), nullptr, reading, nullptr) && reading.gitDir.size() > 0 &&
        reading.workTree.size() == real.size() && std::memcmp(reading.workTree.data(), real.data(), real.size()) == 0) {
      gitDir = reading.gitDir.text();
    }
    Listing inside{submodule.text(), false, added};
    Settings settings;
    if (!settingsOf(guard, inside, gitDir, settings, &real)) {
      return guard.stopped() ? false : guard.refuse(Refusal::submodules);
    }
    for (std::size_t i = 0; i < settings.names.count(); ++i) {
      bool known = false;
      for (std::size_t j = 0; j < names.count() && !known; ++j) known = equals(names.at(j), settings.names.at(i));
      if (!known) names.add(settings.names.at(i));
      if (names.count() > kMostDrivers) return guard.refuse(Refusal::settings);
    }
    Bytes indexPath;
    const char* indexFile = gitDir != nullptr ? indexFileOf(guard, inside, gitDir, indexPath) : nullptr;
    Words nested;
    if (!checkIndex(guard, inside, indexFile, false, nested)) return false;
    if (!addPopulated(submodule.text(), nested)) return guard.refuse(Refusal::submodules);
  }
  return !pending.failed() && !seenFolders.failed() && !names.failed();
}

// What a run of no programs adds to its environment, for a command that may
// read work-tree files: every filter driver of the settings turned off, and
// for one that may put out files by the index's paths or enter submodules,
// the index's paths checked and the drivers of every populated submodule
// (nested ones too) turned off as well. False when the run is refused or a
// listing ran out of time. The drivers go in through the environment, so
// that no name, however written, is parsed as part of an argument; git hands
// them on to the runs it starts in submodules.
bool guardEnvironment(Guard& guard, std::size_t at, Where* where, Words& added) {
  const Request& request = guard.request;
  const CommandPolicy& policy = commandPolicy(request.arguments[at]);
  if (!policy.readsWorkTreeFiles) return true;
  const char* gitDir = where != nullptr ? where->gitDir.text() : nullptr;
  Listing here{request.folder, true, added};
  Settings settings;
  if (!settingsOf(guard, here, gitDir, settings)) return guard.refuse(Refusal::settings);
  Words names;
  for (std::size_t i = 0; i < settings.names.count(); ++i) names.add(settings.names.at(i));
  // Where the caller names the repository itself, git says where its work
  // tree is; without one, git reads no work tree.
  Bytes top;
  if (where != nullptr) {
    top.append(where->workTree.data(), where->workTree.size());
  } else {
    static const char* const showTop[] = {"rev-parse", "--show-toplevel"};
    Bytes asked;
    if (listing(guard, here, showTop, 2, kMostSettingsBytes, asked)) {
      if (asked.size() > 0 && asked.data()[asked.size() - 1] == '\n') asked.cut(asked.size() - 1);
      top.append(asked.data(), asked.size());
    } else if (guard.stopped()) {
      return false;
    }
  }
  if (top.size() > 0 && (policy.showsIndexedFiles || policy.entersSubmodules)) {
    Bytes indexPath;
    Words gitlinks;
    if (!checkIndex(guard, here, indexFileOf(guard, here, gitDir, indexPath), true, gitlinks)) return false;
    if (policy.entersSubmodules && !addSubmoduleFilterNames(guard, top.text(), gitlinks, names)) return false;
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
  return !names.failed() && !key.failed() && !value.failed() && !added.failed();
}

}  // namespace

bool run(const Request& request, Runner& runner, Bytes& output, Answer& answer) {
  const long long started = monotonicMs();
  const long long timeout = request.timeoutMs > 0 ? request.timeoutMs : 0;
  Guard guard{runner, request, timeout > LLONG_MAX - started ? LLONG_MAX : started + timeout, answer};
  const std::size_t at = commandAt(request.arguments, request.argumentCount);
  answer.workTree.clear();

  // An asking run starts no git for a command that could change anything.
  if (request.asking) {
    if (const char* word = changingWord(request.arguments, request.argumentCount)) {
      answer.refusal = Refusal::changes;
      answer.refusedPath.append(word);
      answer.ended.status = 128;
      return true;
    }
  }

  // Git's own answer to where the repository is, pinned for every run of
  // this one, the guard's listings too.
  Words added;
  Where where;
  const bool located = !namesItsRepository(request, at);
  if (located) {
    switch (locate(guard, where)) {
      case Where::Kind::repository:
        added.add("GIT_DIR", "=", where.gitDir.text());
        added.add("GIT_WORK_TREE", "=", where.workTree.text());
        break;
      case Where::Kind::none:
        // None, as git said: no repository made in the folder since is found.
        answer.noRepository = true;
        added.add("GIT_DIR=/dev/null");
        break;
      case Where::Kind::failed:
        return true;
      case Where::Kind::stopped:
        if (guard.notStarted) return false;
        answer.ended.status = 128;
        return true;
    }
  }

  if (request.programFree && at < request.argumentCount &&
      !guardEnvironment(guard, at, located ? &where : nullptr, added)) {
    if (guard.notStarted) return false;
    guard.refuse(Refusal::settings);  // when nothing else was said
    answer.ended.status = 128;
    return true;
  }
  answer.ended = Ended{};
  answer.fatal.clear();
  answer.workTree.append(where.workTree.data(), where.workTree.size());
  Bytes errors;
  if (!start(request, added, runner, guard.remaining(), output, answer.ended,
             request.includeErrors ? nullptr : &errors)) {
    return false;
  }
  if (answer.ended.status != 0 && !answer.ended.limited) firstFatalLine(errors.data(), errors.size(), answer.fatal);
  return true;
}

const char* refusalWord(Refusal refusal) {
  switch (refusal) {
    case Refusal::none: return "none";
    case Refusal::settings: return "settings";
    case Refusal::index: return "index";
    case Refusal::submodules: return "submodules";
    case Refusal::submoduleWorkTree: return "submodule-work-tree";
    case Refusal::indexPath: return "index-path";
    case Refusal::location: return "location";
    case Refusal::gitFolder: return "git-folder";
    case Refusal::changes: return "changes";
  }
  return "settings";
}

Refusal refusalOfWord(const char* word, std::size_t length) {
  static const Refusal kRefusals[] = {Refusal::settings,  Refusal::index,    Refusal::submodules,
                                      Refusal::submoduleWorkTree, Refusal::indexPath, Refusal::location,
                                      Refusal::gitFolder, Refusal::changes};
  for (Refusal refusal : kRefusals) {
    const char* name = refusalWord(refusal);
    if (std::strlen(name) == length && std::strncmp(name, word, length) == 0) return refusal;
  }
  return Refusal::settings;
}

// ---- Reading beneath a folder ----

int reopenRegular(int handle, int folder, const char* name, bool followLinks, const struct stat& looked) {
  constexpr int kFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  char own[40];
  std::snprintf(own, sizeof own, "/proc/self/fd/%d", handle);
  int fd = open(own, kFlags);
  if (fd >= 0 || errno != ENOENT) return fd;
  fd = openat(folder, name, kFlags | (followLinks ? 0 : O_NOFOLLOW));
  if (fd < 0) return -1;
  struct stat now {};
  if (fstat(fd, &now) != 0 || now.st_dev != looked.st_dev || now.st_ino != looked.st_ino) {
    close(fd);
    errno = ESTALE;
    return -1;
  }
  return fd;
}

int openRegular(int folder, const char* name, bool followLinks, struct stat& st) {
  const int handle = openat(folder, name, O_PATH | O_CLOEXEC | (followLinks ? 0 : O_NOFOLLOW));
  if (handle < 0) return -1;
  int fd = -1;
  if (fstat(handle, &st) == 0) {
    if (S_ISREG(st.st_mode)) {
      fd = reopenRegular(handle, folder, name, followLinks, st);
    } else {
      errno = S_ISDIR(st.st_mode) ? EISDIR : ENXIO;
    }
  }
  const int saved = errno;
  close(handle);
  errno = saved;
  return fd;
}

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
      struct stat opened {};
      found.fd = openRegular(folder, name, false, opened);
    }
  }
  close(folder);
  return found;
}

}  // namespace vesk::gitguard
