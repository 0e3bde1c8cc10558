// The one guarded way git runs, on this machine and on a server: before a
// command that could start a program of the repository's, the settings git
// will read are listed as git reads them and every filter driver (the
// repository's and those of each submodule git may enter) is turned off by
// its exact key; the work tree is pinned to the folder git finds its ".git"
// in; the index's paths are checked with git's own path rules; and the
// command gets its switches from one policy table. The core library and
// vesk-remote are built from this one source, so a folder of a server
// mirror gets exactly the local policy. Also here: the path rules
// themselves, and reading a repository's file beneath its top folder without
// following a link. On libc alone (no exceptions, no threads of its own);
// any thread, each call on its own values.
#pragma once

#include <cstddef>

namespace vesk::gitguard {

// Bytes in one buffer that grows (malloc); a growth that fails marks the
// buffer failed and keeps what it held.
class Bytes {
 public:
  Bytes() = default;
  ~Bytes();
  Bytes(const Bytes&) = delete;
  Bytes& operator=(const Bytes&) = delete;

  void append(const void* bytes, std::size_t count);
  void append(const char* text);
  void push(char c) { append(&c, 1); }
  void clear() { size_ = 0; }
  // Keeps the first `count` bytes.
  void cut(std::size_t count) {
    if (count < size_) size_ = count;
  }
  const char* data() const { return data_ != nullptr ? data_ : ""; }
  std::size_t size() const { return size_; }
  bool failed() const { return failed_; }
  // The bytes with a NUL after them (not counted in size()).
  const char* text();
  // Room for `count` more bytes at end(), which commit() then counts.
  char* reserve(std::size_t count);
  void commit(std::size_t count) { size_ += count; }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  bool failed_ = false;
};

// Strings kept together, handed out as a NULL-ended array (as argv and envp
// want).
class Words {
 public:
  Words() = default;
  ~Words();
  Words(const Words&) = delete;
  Words& operator=(const Words&) = delete;

  void add(const char* text, std::size_t length);
  void add(const char* text);
  // The two texts and what stands between them as one word.
  void add(const char* first, const char* between, const char* second);
  std::size_t count() const { return count_; }
  const char* at(std::size_t index) const;
  // The words and a NULL after them; valid until the next add.
  const char* const* array();
  bool failed() const { return failed_ || bytes_.failed(); }

 private:
  Bytes bytes_;
  std::size_t* starts_ = nullptr;
  std::size_t count_ = 0;
  std::size_t capacity_ = 0;
  const char** array_ = nullptr;
  bool failed_ = false;
};

// Whether git itself takes `path` as a path inside a work tree: not empty,
// relative, and no component empty, "." or "..", nor one that names a git
// folder the way git refuses it on any file system (".git" in any letter
// case, with the characters the Mac file system ignores inside it, with dots
// or spaces after it or a stream name, and "git~1"). Every path git names
// (index entries, status and diff paths) passes this before it is joined to
// a folder or read.
bool isGitPath(const char* path, std::size_t length);

// What a run that starts none of the repository's programs guards against
// for one git command: whether the command may read a work-tree file's
// contents (a filter driver could run), whether it may run in populated
// submodules, and the switches put right after it.
struct CommandPolicy {
  const char* command;
  bool readsWorkTreeFiles;
  bool entersSubmodules;
  const char* const* switches;  // NULL-ended
};

// The policy of a command; one that takes both guards for a command not in the table.
const CommandPolicy& commandPolicy(const char* command);
// The table, for its tests.
const CommandPolicy* policyTable(std::size_t& count);

// The "key=value" settings every run starts with (each after a "-c"), and
// those a run that starts no program adds after the caller's own; NULL-ended.
const char* const* pinnedSettings();
const char* const* programFreeSettings();
// The inherited GIT_* variables such a run keeps; NULL-ended.
const char* const* keptVariables();

// The folder git takes as the work tree when started in `folder`: the walk
// git makes from the folder up, where a ".git" file, or a ".git" folder that
// git takes for a repository (its HEAD, and objects and refs in it or in the
// folder its "commondir" names), ends it; a git folder itself has none.
// False when there is none; `workTree` then holds nothing.
bool workTreeOf(const char* folder, Bytes& workTree);

// One run as the guard hands it to a runner.
struct Child {
  const char* const* argv;  // "git" and its arguments, NULL-ended
  const char* const* envp;  // the whole environment, NULL-ended
  const char* directory;    // where it runs
  long long timeoutMs;      // 0 or more
  long long records;        // stop after this many NUL bytes; below 0: no limit
  long long outputLimit;    // stop once more than this many bytes came; below 0: no limit
  bool includeErrors;       // standard error joins the output; else it goes nowhere
};

// How a child ended.
struct Ended {
  int status = 0;         // exit code; 128 after a signal; 0 at the record limit
  bool timedOut = false;  // killed at the time limit
  bool limited = false;   // killed at the record limit
  bool killed = false;    // ended by a signal that no limit sent
};

// Starts git and collects its output: this machine's process layer, or
// vesk-remote's own loop on a server.
class Runner {
 public:
  // Runs the child to its end or a limit (SIGKILL to its process group),
  // its output appended to `output`; false when it could not be started.
  virtual bool run(const Child& child, Bytes& output, Ended& ended) = 0;

 protected:
  ~Runner() = default;
};

struct Request {
  const char* folder = nullptr;              // absolute
  const char* const* arguments = nullptr;    // git's, without "git"
  std::size_t argumentCount = 0;
  const char* const* environment = nullptr;  // what the run inherits ("NAME=VALUE", NULL-ended)
  const char* const* extra = nullptr;        // the caller's "NAME=VALUE", winning over all
  std::size_t extraCount = 0;
  bool programFree = true;       // start none of the repository's or the person's programs
  bool refreshesIndex = false;   // the run's index is a private copy that a diff may refresh
  long long timeoutMs = 20000;
  long long records = -1;
  long long outputLimit = -1;
  bool includeErrors = false;
};

// Why the guard did not start git.
enum class Refusal {
  none,
  settings,           // the settings could not be listed whole
  index,              // the index could not be listed whole
  submodules,         // a submodule's settings or index could not be listed, or there were too many
  submoduleWorkTree,  // a submodule's settings name another folder as its work tree
  indexPath,          // the index names a path git itself refuses
};

struct Answer {
  Ended ended;
  Refusal refusal = Refusal::none;
  Bytes refusedPath;  // the path of an indexPath refusal
};

// Runs one git command the guarded way: its output in `output`, how it
// ended in `answer`. A refused run, or one whose listings ran out of time or
// were killed, has status 128 and no output. False only when git could not
// be started at all.
bool run(const Request& request, Runner& runner, Bytes& output, Answer& answer);

// The word a refusal travels as between the programs, and back.
const char* refusalWord(Refusal refusal);
Refusal refusalOfWord(const char* word, std::size_t length);

// The folder that holds the last component of `relative` (checked by
// isGitPath) below the folder `root`, each folder on the way opened without
// following a link: its descriptor (close-on-exec), with `name` pointing at
// the last component; -1 when there is no such folder.
int folderBeneath(const char* root, const char* relative, const char** name);

// What lies at `relative` below `root`, reached as folderBeneath reaches it.
struct Beneath {
  int fd = -1;          // a regular file, opened without waiting on a pipe
  bool isLink = false;  // a link: its target is in `link`
};
// A regular file is opened, a link's target (at most `most` bytes) is read
// into `link`; anything else gives neither.
Beneath openBeneath(const char* root, const char* relative, Bytes& link, std::size_t most);

}  // namespace vesk::gitguard
