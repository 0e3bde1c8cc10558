// The one guarded way git runs, on this machine and on a server: where the
// repository is, is git's own answer (asked once, checked against the
// guard's own reading of the folders, and pinned); before a command that
// could start a program of the repository's, the settings git will read are
// listed as git reads them and every filter driver (the repository's and
// those of each populated submodule) is turned off by its exact key; the
// index's paths are checked with git's own path rules; and the command gets
// its switches from one policy table. What a look found is kept in a Memory
// the caller may give, for as long as every file it rests on is unchanged.
// The core library and vesk-remote are built from this one source, so a
// folder of a server mirror gets exactly the local policy. Also here: the
// path rules themselves, and reading a repository's file beneath its top
// folder without following a link. On libc alone (no exceptions, no threads
// of its own); any thread, each call on its own values (a Memory is called
// from every thread that runs with it).
#pragma once

#include <sys/stat.h>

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
// for one git command: whether it may read a work-tree file's contents (a
// filter driver could run: every driver of the settings is turned off),
// whether it may put out what the files at the index's paths hold (a
// listing of changes, a diff, an add: the index's paths are checked first),
// whether it may run git in populated submodules (their drivers are turned
// off too), and the switches put right after it. A command that reads
// work-tree files is taken to do all three unless a test shows that plain
// git does not.
struct CommandPolicy {
  const char* command;
  bool readsWorkTreeFiles;
  bool showsIndexedFiles;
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
// git takes for a repository (its HEAD as git reads it, and objects and refs
// in it or in the folder its "commondir" names), ends it; a git folder
// itself has none. False when there is none; `workTree` then holds nothing.
bool workTreeOf(const char* folder, Bytes& workTree);

// Whether git's `arguments` (without "git") only ask: a closed set of
// commands that read, each with what it may be given. The options before
// the command say only where git looks and how it reads ("-c" and its
// setting, "-C", "--git-dir", "--work-tree", "--no-pager",
// "--no-optional-locks", "--bare" and the pathspec switches); the readers
// (status, diff and its kin, log, show, rev-parse, rev-list, ls-files,
// ls-tree, cat-file, for-each-ref, merge-base, blame, ...) take any option
// but "--output"; hash-object only without "-w"; config only to get or list settings; branch and tag only
// to list (names only after "--list"); symbolic-ref only to read one name;
// worktree, stash, remote, notes and reflog only in their listing forms.
// Answers nothing when they ask, else the first word that could make them
// change something, or that is not known (what is not listed changes).
const char* changingWord(const char* const* arguments, std::size_t count);

// One run as the guard hands it to a runner.
struct Child {
  const char* const* argv;  // "git" and its arguments, NULL-ended
  const char* const* envp;  // the whole environment, NULL-ended
  const char* directory;    // where it runs
  long long timeoutMs;      // 0 or more
  long long records;        // stop after this many NUL bytes; below 0: no limit
  long long outputLimit;    // stop once more than this many bytes came; below 0: no limit
  bool includeErrors;       // standard error joins the output
  // Without includeErrors: where the first bytes of standard error go
  // (mostMessageBytes of them, the rest read and dropped); nothing: nowhere.
  Bytes* errors;
};

// The most bytes of git's standard error kept to find its first fatal line.
constexpr std::size_t mostMessageBytes = 8192;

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

// The form of the keys and values the guard keeps: a memory kept beyond one
// process answers only what was kept in this form (raised with any change).
constexpr unsigned keptForm = 2;

// Where a look's findings are kept between runs, by key; the guard checks
// every file a finding rests on before it uses one again. A key holds the
// environment of the look's listings, and a value what the settings files
// it rests on held: a memory that keeps them beyond the process keeps
// neither in the clear.
class Memory {
 public:
  // The value kept under the key into `value`; false when there is none.
  virtual bool recall(const char* key, std::size_t keyLength, Bytes& value) = 0;
  virtual void keep(const char* key, std::size_t keyLength, const char* value, std::size_t valueLength) = 0;
  // What a finding keeps of a file's bytes, appended to `out`: a digest
  // whose equality is the bytes' own, or (as here) the bytes themselves.
  // False when it could not be made: the file is then a doubt.
  virtual bool digest(const char* bytes, std::size_t size, Bytes& out) {
    out.append(bytes, size);
    return !out.failed();
  }

 protected:
  ~Memory() = default;
};

struct Request {
  const char* folder = nullptr;              // absolute
  const char* const* arguments = nullptr;    // git's, without "git"
  std::size_t argumentCount = 0;
  const char* const* environment = nullptr;  // what the run inherits ("NAME=VALUE", NULL-ended)
  const char* const* extra = nullptr;        // the caller's "NAME=VALUE", winning over all
  std::size_t extraCount = 0;
  bool programFree = true;       // start none of the repository's or the person's programs
  // Only ask: a command that could change anything (changingWord) is
  // refused before git starts; the run takes no optional lock
  // (GIT_OPTIONAL_LOCKS=0) and refreshes no index but a private one.
  bool asking = true;
  bool refreshesIndex = false;   // the run's index is a private copy that a diff may refresh
  long long timeoutMs = 20000;
  long long records = -1;
  long long outputLimit = -1;
  bool includeErrors = false;
  Memory* memory = nullptr;      // what earlier looks found; none: every look is made anew
};

// Why the guard did not start git.
enum class Refusal {
  none,
  settings,           // the settings could not be listed whole
  index,              // the index could not be listed whole
  submodules,         // a submodule's settings or index could not be listed, or there were too many
  submoduleWorkTree,  // a submodule's settings name another folder as its work tree
  indexPath,          // the index names a path git itself refuses
  location,           // git takes another repository for the folder than its ".git" names
  gitFolder,          // the folder lies in a git folder, which git takes for the repository
  changes,            // an asking run's command could change something (refusedPath: the word)
};

struct Answer {
  Ended ended;
  Refusal refusal = Refusal::none;
  Bytes refusedPath;  // the path of an indexPath refusal; the word of a changes refusal
  // Git and the guard agree that no repository holds the folder: the
  // command ran with GIT_DIR "/dev/null", so that none is found.
  bool noRepository = false;
  // The work tree git named for the folder, which the run was pinned to;
  // empty when none was, the caller named the repository, or the run was
  // refused.
  Bytes workTree;
  // Git's first fatal line (else its first line of errors) when the run, or
  // git's answer to where the repository is, failed.
  Bytes fatal;
};

// Runs one git command the guarded way: its output in `output`, how it
// ended in `answer`. First git is asked where the folder's repository is
// (unless the caller names it): a repository git cannot open ends the run
// there with git's status and its fatal line; where there is none, the
// command runs as outside any repository. A refused run, or one whose
// listings ran out of time or were killed, has status 128 and no output.
// False only when git could not be started at all.
bool run(const Request& request, Runner& runner, Bytes& output, Answer& answer);

// The first line of git's errors that begins "fatal: ", else the first that
// is not empty; nothing for none.
void firstFatalLine(const char* errors, std::size_t length, Bytes& line);

// The word a refusal travels as between the programs, and back.
const char* refusalWord(Refusal refusal);
Refusal refusalOfWord(const char* word, std::size_t length);

// The regular file at `name` (beside `folder`, or AT_FDCWD) opened for
// reading, its status in `st`, without opening anything else: the name is
// looked at through a handle that opens nothing, and only a regular file is
// then opened, from that same handle. -1 with errno otherwise: EISDIR for a
// folder, ENXIO for any other kind (a device, a pipe, a socket, a link when
// links aren't followed), ESTALE when the name changed meanwhile.
int openRegular(int folder, const char* name, bool followLinks, struct stat& st);
// Its second step alone: the file behind `handle` (opened with O_PATH as
// `name` beside `folder`), a regular file whose status `looked` holds, opened
// for reading through the process's own view of its handles (/proc). Where
// the system has none it is opened by name again and kept only while that is
// the same file: there a name swapped in that instant is opened, then refused.
int reopenRegular(int handle, int folder, const char* name, bool followLinks, const struct stat& looked);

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
