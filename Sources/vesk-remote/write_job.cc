#include "vesk-remote/write_job.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <poll.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <time.h>
#include <initializer_list>

#include "vesk-remote/io.h"
#include "vesk-remote/writers_lock.h"

namespace vesk::remote {

namespace {

constexpr int kConflict = 9;
constexpr std::size_t kPieceSize = 1024 * 1024;
// What standard input's pipe may hold while a large file arrives.
constexpr int kInputPipeSize = 1024 * 1024;
// Written bytes go to the disk in steps of this size while the rest arrives.
constexpr long long kWritebackStep = 8 * 1024 * 1024;
// While a file arrives, what reached the disk is flushed in steps of this size.
constexpr long long kFlushStep = 32 * 1024 * 1024;
// A replaced file at least this large is given back to the storage after the answer.
constexpr long long kLargeRelease = 8 * 1024 * 1024;
// An in-place write keeps this much of the storage free beyond its own
// bytes, for the file system's own records (in blocks, and a share).
constexpr long long kSpareBlocks = 16;
constexpr long long kSpareShare = 64;  // 1/64 of the bytes
// The holes of a file written in place that a failure can give back.
constexpr std::size_t kMostHoles = 65536;
constexpr char kTemporaryMark[] = ".vesk-";
constexpr std::size_t kTemporaryRandomLength = 6;  // characters after the mark

char target[8192];
char temporary[8192 + 16];
char piece[kPieceSize];
// The lock every write of this user's takes on an existing file, held to the job's end.
WritersLock writersLock;

void say(const char* text) { write_all(2, text, std::strlen(text)); }

void remove_own_temporary();

int fail_with_errno(int code) {
  remove_own_temporary();
  say(std::strerror(code));
  say("\n");
  return 1;
}

int conflict() {
  remove_own_temporary();
  say("changed on the server\n");
  return kConflict;
}

// True when the file no longer is the version the caller saw: gone, or with
// another modification time.
bool changed_since(long long baseTime) {
  if (baseTime <= 0) return false;
  struct stat now;
  if (stat(target, &now) != 0) return errno == ENOENT || errno == ENOTDIR;
  return time_ms(now.st_mtim.tv_sec, now.st_mtim.tv_nsec) != baseTime;
}

// Makes target the file a write must go to. A path that resolves becomes its
// real path. One that does not may be a symbolic link to a file that does not
// exist yet: the links are followed to that file (in its folder's real path),
// so that the write creates it and the link stays. Answers 0, or an errno.
int resolve_target() {
  char resolved[PATH_MAX];
  if (realpath(target, resolved) != nullptr) {
    if (std::strlen(resolved) < sizeof target) std::memcpy(target, resolved, std::strlen(resolved) + 1);
    return 0;
  }
  for (int hops = 0;; ++hops) {
    struct stat status;
    if (lstat(target, &status) != 0 || !S_ISLNK(status.st_mode)) break;
    if (hops == 40) return ELOOP;
    char link[sizeof target];
    ssize_t n = readlink(target, link, sizeof link - 1);
    if (n < 0) return errno;
    link[n] = '\0';
    if (link[0] == '/') {
      std::memcpy(target, link, static_cast<std::size_t>(n) + 1);
      continue;
    }
    // A relative link counts from the link's own folder.
    char* slash = std::strrchr(target, '/');
    std::size_t folder = slash ? static_cast<std::size_t>(slash - target) + 1 : 0;
    if (folder + static_cast<std::size_t>(n) >= sizeof target) return ENAMETOOLONG;
    std::memcpy(target + folder, link, static_cast<std::size_t>(n) + 1);
  }
  // The file itself is missing: resolve its folder.
  char* slash = std::strrchr(target, '/');
  if (slash == nullptr || slash == target) return 0;
  *slash = '\0';
  bool folderResolves = realpath(target, resolved) != nullptr;
  *slash = '/';
  if (!folderResolves) return 0;
  char joined[sizeof target];
  if (join_path(joined, sizeof joined, resolved, slash + 1) == 0) return 0;
  std::memcpy(target, joined, std::strlen(joined) + 1);
  return 0;
}

// Temporaries have names derived from the target's: a few slots, each
// `NAME.vesk-` and six letters or digits made from the name and the slot's
// number, then as many short ones in the same folder, `.vesk-` and sixteen
// letters or digits made the same way (for a name too long to take the
// first kind, or when those are in use). A leftover can then be found by
// trying those names alone, never by reading the folder, and nothing of
// another name is ever taken for one.
constexpr int kLongSlots = 8;
constexpr int kTemporarySlots = 16;
constexpr std::size_t kShortRandomLength = 16;

// The base name of target (after its last "/").
const char* base_name() {
  const char* slash = std::strrchr(target, '/');
  return slash ? slash + 1 : target;
}

// Whether a long slot name fits the name limit beside the target.
bool long_slot_fits() {
  return std::strlen(base_name()) + std::strlen(kTemporaryMark) + kTemporaryRandomLength <= NAME_MAX;
}

bool folder_of_target(char* buffer, std::size_t capacity);

// Builds the temporary name of a slot into `into`; false when it cannot be
// made (a long one that does not fit, or a path too long).
bool slot_name(int slot, char* into = temporary, std::size_t capacity = sizeof temporary) {
  static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned long long hash = 14695981039346656037ull;  // FNV-1a
  for (const char* c = base_name(); *c; ++c) hash = (hash ^ static_cast<unsigned char>(*c)) * 1099511628211ull;
  hash = (hash ^ static_cast<unsigned long long>(slot + 1)) * 1099511628211ull;
  if (slot < kLongSlots) {
    if (!long_slot_fits()) return false;
    char suffix[kTemporaryRandomLength + 1];
    for (std::size_t i = 0; i < kTemporaryRandomLength; ++i) {
      suffix[i] = alphabet[hash % (sizeof alphabet - 1)];
      hash /= sizeof alphabet - 1;
    }
    suffix[kTemporaryRandomLength] = '\0';
    int length = std::snprintf(into, capacity, "%s%s%s", target, kTemporaryMark, suffix);
    return length > 0 && static_cast<std::size_t>(length) < capacity;
  }
  char name[sizeof kTemporaryMark + kShortRandomLength];
  std::size_t at = static_cast<std::size_t>(std::snprintf(name, sizeof name, "%s", kTemporaryMark));
  for (std::size_t i = 0; i < kShortRandomLength; ++i) {
    hash = (hash ^ i) * 1099511628211ull;
    name[at++] = alphabet[(hash >> 29) % (sizeof alphabet - 1)];
  }
  name[at] = '\0';
  char folder[sizeof target];
  return folder_of_target(folder, sizeof folder) && join_path(into, capacity, folder, name) != 0;
}

// Removes the slot file `name` only while it is the file judged. On its way
// out it passes through another free slot of this file, so that a kill
// between the steps leaves a slot file the next write's tidy takes, never
// a name of another kind.
void take_slot(const char* name, dev_t device, ino_t inode) {
  char aside[sizeof temporary];
  for (int slot = 0; slot < kTemporarySlots; ++slot) {
    if (!slot_name(slot, aside, sizeof aside)) continue;
    if (std::strcmp(aside, name) == 0) continue;
    if (remove_judged_through(name, aside, device, inode) || errno != EEXIST) return;
  }
  // Every other slot is in use.
  remove_judged(name, device, inode);
}

// The signals that end a write (those whose default is to end the process,
// but the ones a fault raises). They stay blocked while the job runs, so
// that none ends it between two steps; the job looks for them between its
// steps (and while it waits for input) and, once its own temporary file is
// gone, ends by the signal it got. Only a kill is not seen.
sigset_t endingSignals;
volatile sig_atomic_t endingSignal = 0;
// While the job waits for a file's lock, an ending signal leaves the wait.
sigjmp_buf lockWaitLeft;
volatile sig_atomic_t waitingForLock = 0;

void on_ending(int signal) {
  endingSignal = signal;
  if (waitingForLock != 0) {
    waitingForLock = 0;
    siglongjmp(lockWaitLeft, 1);
  }
}

void hold_ending_signals() {
  static constexpr int kEnding[] = {SIGHUP,  SIGINT,    SIGQUIT, SIGTERM, SIGALRM, SIGUSR1, SIGUSR2,
                                    SIGPIPE, SIGVTALRM, SIGPROF, SIGXCPU, SIGPOLL, SIGPWR,  SIGSTKFLT};
  sigemptyset(&endingSignals);
  for (int signal : kEnding) sigaddset(&endingSignals, signal);
  sigprocmask(SIG_BLOCK, &endingSignals, nullptr);
  struct sigaction action {};
  action.sa_handler = on_ending;
  sigfillset(&action.sa_mask);
  for (int signal : kEnding) sigaction(signal, &action, nullptr);
}

// The ending signal that came, or 0.
int ending_signal() {
  if (endingSignal != 0) return endingSignal;
  sigset_t pending;
  if (sigpending(&pending) != 0) return 0;
  for (int signal = 1; signal < NSIG; ++signal) {
    if (sigismember(&endingSignals, signal) == 1 && sigismember(&pending, signal) == 1) return signal;
  }
  return 0;
}

// Waits until standard input can be read or an ending signal comes;
// answers false for the signal.
bool wait_for_input() {
  sigset_t open;
  sigprocmask(SIG_BLOCK, nullptr, &open);
  for (int signal = 1; signal < NSIG; ++signal) {
    if (sigismember(&endingSignals, signal) == 1) sigdelset(&open, signal);
  }
  for (;;) {
    if (ending_signal() != 0) return false;
    pollfd input{0, POLLIN, 0};
    int r = ppoll(&input, 1, nullptr, &open);
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return true;  // the read tells
  }
}

// Ends the process by the signal it got, as it would have without holding it.
[[noreturn]] void end_by(int signal) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigaction(signal, &action, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  raise(signal);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  _exit(128 + signal);
}

// The write's own temporary file while it has a name: the name is in
// `temporary`, a slot's or one of the job's own. The job holds the file open
// (and locked) until it is removed, so no other file can have its device and
// inode meanwhile, and removes it only while that name still holds it.
struct stat named;
bool hasNamed = false;
bool namedIsSlot = true;

void remove_own_temporary() {
  if (!hasNamed) return;
  hasNamed = false;
  if (namedIsSlot) {
    take_slot(temporary, named.st_dev, named.st_ino);
  } else {
    remove_judged(temporary, named.st_dev, named.st_ino);
  }
}

// Removes the temporary while the descriptor still holds it, then closes
// the descriptor, says why the write failed and answers 1.
int give_up(int fd, int code) {
  remove_own_temporary();
  if (fd >= 0) close(fd);
  return fail_with_errno(code);
}

// A temporary file that got no name: EEXIST tells that every name tried
// beside the file was taken, which the system's text would not say.
int name_failure(int code) {
  if (code != EEXIST) return fail_with_errno(code);
  remove_own_temporary();
  say("every name for a temporary file beside it is taken by another file\n");
  return 1;
}

// Leaves when an ending signal came, after removing the temporary file.
void end_if_signalled() {
  if (int signal = ending_signal(); signal != 0) {
    remove_own_temporary();
    writersLock.drop();
    end_by(signal);
  }
}

// A write leaves no temporary file behind: it has none by name (an unnamed
// file is linked in only when complete), or removes it on every failure and
// signal. Only a kill in the two steps between linking the unnamed file to a
// slot and renaming it over the file, or a kill while a named temporary is
// in use (on storage without unnamed files), leaves one; only where every
// slot was in use does that one have a random name of the job's own, which
// no tidy takes. Every write holds a lock on its temporary for as long as
// it runs, so a slot of this file that is a regular file of the user's own
// which nobody holds belongs to no running write: it is taken away, and
// only as the file judged. The folder is never read for them.
void tidy_leftovers() {
  const uid_t self = geteuid();
  for (int slot = 0; slot < kTemporarySlots; ++slot) {
    if (!slot_name(slot)) continue;
    int fd = open(temporary, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat status;
    if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == self &&
        flock(fd, LOCK_EX | LOCK_NB) == 0) {
      take_slot(temporary, status.st_dev, status.st_ino);
    }
    close(fd);
  }
}

// The folder of target, into buffer.
bool folder_of_target(char* buffer, std::size_t capacity) {
  const char* slash = std::strrchr(target, '/');
  if (slash == nullptr) return std::snprintf(buffer, capacity, ".") > 0;
  if (slash == target) return std::snprintf(buffer, capacity, "/") > 0;
  int length = static_cast<int>(slash - target);
  int n = std::snprintf(buffer, capacity, "%.*s", length, target);
  return n > 0 && static_cast<std::size_t>(n) < capacity;
}

// An unnamed file in the target's folder, mode 0600, locked; -1 with errno.
int make_unnamed() {
  char folder[sizeof target];
  if (!folder_of_target(folder, sizeof folder)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  int fd = open(folder, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  fchmod(fd, 0600);  // whatever the creation mask
  (void)flock(fd, LOCK_EX | LOCK_NB);
  return fd;
}

// A name of the job's own beside the target, for when every slot is in use
// or held by another user: ".vesk-" and random letters and digits in the
// target's folder. It is only ever taken by exclusive creation (or a link,
// which fails on a name in use), so it names nobody else's file; no tidy
// finds it, so it is the last resort. False when it cannot be made.
constexpr std::size_t kOwnRandomLength = 16;
constexpr int kOwnNameTries = 16;
bool own_name(char* into, std::size_t capacity) {
  static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  static unsigned long long counter = 0;
  unsigned char bytes[kOwnRandomLength];
  if (getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
    // No randomness to be had: the process, the clock and a count still differ between tries.
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    unsigned long long hash = 14695981039346656037ull;
    const unsigned long long parts[] = {static_cast<unsigned long long>(getpid()),
                                        static_cast<unsigned long long>(now.tv_sec),
                                        static_cast<unsigned long long>(now.tv_nsec), ++counter};
    for (std::size_t i = 0; i < sizeof bytes; ++i) {
      hash = (hash ^ parts[i % 4] ^ i) * 1099511628211ull;
      bytes[i] = static_cast<unsigned char>(hash >> 24);
    }
  }
  char name[sizeof kTemporaryMark + kOwnRandomLength + 1];
  name[0] = '\0';
  std::snprintf(name, sizeof name, "%s", kTemporaryMark);
  std::size_t at = std::strlen(name);
  for (unsigned char byte : bytes) name[at++] = alphabet[byte % (sizeof alphabet - 1)];
  name[at] = '\0';
  char folder[sizeof target];
  return folder_of_target(folder, sizeof folder) && join_path(into, capacity, folder, name) != 0;
}

// Makes a named temporary of the job's own, mode 0600, locked. Answers the
// descriptor, or -1 with errno (EEXIST when every name tried was taken).
int make_own_named() {
  for (int tries = 0; tries < kOwnNameTries; ++tries) {
    if (!own_name(temporary, sizeof temporary)) {
      errno = ENAMETOOLONG;
      return -1;
    }
    int fd = open(temporary, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno != EEXIST) return -1;
      continue;
    }
    if (fstat(fd, &named) != 0) {
      int saved = errno;
      unlink(temporary);
      close(fd);
      errno = saved;
      return -1;
    }
    fchmod(fd, 0600);
    (void)flock(fd, LOCK_EX | LOCK_NB);
    hasNamed = true;
    namedIsSlot = false;
    return fd;
  }
  errno = EEXIST;
  return -1;
}

// Makes a named temporary in the first free slot, mode 0600, locked before
// anything else can take it. Where every slot is in use (by writes under
// way, or by files of another user in a shared folder), the temporary gets
// a name of the job's own. Answers the descriptor, or -1 with errno.
int make_named() {
  for (int slot = 0; slot < kTemporarySlots; ++slot) {
    if (!slot_name(slot)) continue;
    int fd = open(temporary, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno != EEXIST) return -1;
      continue;
    }
    struct stat made, at;
    if (fstat(fd, &made) != 0) {
      int saved = errno;
      close(fd);
      errno = saved;
      return -1;
    }
    fchmod(fd, 0600);
    // A tidy that took the name between the creation and the lock leaves
    // the slot to the next.
    bool locked = flock(fd, LOCK_EX | LOCK_NB) == 0 || errno == ENOLCK || errno == EOPNOTSUPP;
    if (locked && lstat(temporary, &at) == 0 && at.st_dev == made.st_dev && at.st_ino == made.st_ino) {
      named = made;
      hasNamed = true;
      namedIsSlot = true;
      return fd;
    }
    if (locked) take_slot(temporary, made.st_dev, made.st_ino);
    close(fd);
  }
  return make_own_named();
}

// Links the complete unnamed file in: straight to the path when nothing is
// there, else (when it may replace what is there) to a free slot (or, with
// none free, a name of the job's own) that is then renamed over the path.
// Answers 0, or an errno (EEXIST for a name in use it may not replace).
int link_unnamed(int fd, bool replace) {
  char self[64];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  auto link_to = [&](const char* name) {
    if (linkat(AT_FDCWD, self, AT_FDCWD, name, AT_SYMLINK_FOLLOW) == 0) return 0;
    if (errno == EEXIST) return EEXIST;
    int first = errno;
    if (linkat(fd, "", AT_FDCWD, name, AT_EMPTY_PATH) == 0) return 0;
    return errno == EEXIST ? EEXIST : first;
  };
  struct stat status;
  if (!replace) return link_to(target);
  if (lstat(target, &status) != 0 && errno == ENOENT) {
    int r = link_to(target);
    if (r != EEXIST) return r;
  }
  // The name will hold this very file; nothing comes between its link and
  // the rename that a kill could stop at.
  if (fstat(fd, &named) != 0) return errno;
  auto take = [&](bool slot) {
    hasNamed = true;
    namedIsSlot = slot;
    if (rename(temporary, target) != 0) return errno;
    hasNamed = false;
    return 0;
  };
  for (int round = 0; round < 2; ++round) {
    for (int slot = 0; slot < kTemporarySlots; ++slot) {
      if (!slot_name(slot)) continue;
      int r = link_to(temporary);
      if (r == EEXIST) continue;
      if (r != 0) return r;
      return take(true);
    }
    // Every slot is taken: those of writes that ended go, once.
    if (round == 0) tidy_leftovers();
  }
  // The slots are in use, or hold files this write may not remove (another
  // user's, in a shared folder): a name of its own, never anyone else's.
  for (int tries = 0; tries < kOwnNameTries; ++tries) {
    if (!own_name(temporary, sizeof temporary)) return ENAMETOOLONG;
    int r = link_to(temporary);
    if (r == EEXIST) continue;
    if (r != 0) return r;
    return take(false);
  }
  return EEXIST;
}

// The holes of the file in [0, end), as (start, length) pairs, for a
// failed write in place to give back. Answers the count, or -1 when there
// are more than the list holds. Storage that cannot tell reports none.
long find_holes(int fd, long long end, long long* holes) {
  long count = 0;
  long long at = 0;
  while (at < end) {
    off_t hole = lseek(fd, at, SEEK_HOLE);
    if (hole < 0 || hole >= end) break;
    off_t data = lseek(fd, hole, SEEK_DATA);
    long long until = data < 0 || data > end ? end : data;
    if (static_cast<std::size_t>(count) == kMostHoles) return -1;
    holes[2 * count] = hole;
    holes[2 * count + 1] = until - hole;
    ++count;
    at = until;
  }
  return count;
}

// The bytes a write of size bytes over the file adds to the storage: its
// holes before that size and what lies past its end.
long long bytes_to_add(const struct stat& old, const long long* holes, long count, long long size) {
  long long added = size > old.st_size ? size - old.st_size : 0;
  for (long i = 0; i < count; ++i) added += holes[2 * i + 1];
  return added;
}

// Whether the storage has room for `adding` bytes more, with some to spare;
// storage that cannot tell passes (the write itself may fail then).
bool room_for(int fd, long long adding) {
  if (adding <= 0) return true;
  struct statvfs info;
  if (fstatvfs(fd, &info) != 0 || info.f_frsize == 0) return true;
  const unsigned long long blocks = geteuid() == 0 ? info.f_bfree : info.f_bavail;
  const long long spare = kSpareBlocks * static_cast<long long>(info.f_frsize) + adding / kSpareShare;
  const unsigned long long free = blocks * info.f_frsize;
  return free >= static_cast<unsigned long long>(adding) + static_cast<unsigned long long>(spare);
}

// Puts a file written in place back to the shape it had, as far as bytes
// allow: the holes written into are holes again and what was written past
// its end is cut, so it holds no more storage than before. Bytes already
// written over its content stay. A write that wrote nothing changes
// nothing: not the length, not the times, for another writer may have
// saved the file since it was opened; nor is a length cut that this write
// did not make. errno is kept.
void restore_shape(int fd, const struct stat& old, const long long* holes, long count, long long written) {
  if (written == 0) return;
  int saved = errno;
  for (long i = 0; i < count && holes[2 * i] < written; ++i) {
    (void)fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(holes[2 * i]),
                    static_cast<off_t>(holes[2 * i + 1]));
  }
  struct stat now;
  if (written > old.st_size && fstat(fd, &now) == 0 && now.st_size == written) (void)ftruncate(fd, old.st_size);
  errno = saved;
}

// Whether the process may make a file of this size (the file size limit).
bool within_size_limit(long long size) {
  rlimit limit;
  if (getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return true;
  return static_cast<unsigned long long>(size) <= static_cast<unsigned long long>(limit.rlim_cur);
}

// While a large file arrives, a child process of its own flushes what has
// gone to the disk so far (the job runs no threads). The flush before the
// rename stays (the new content must be on the disk before it takes the
// name) and then finds little left: a disk with a write cache of its own
// would otherwise hold all of it until then. The child shares the file's
// descriptor; it ends when told to, or when this process ends.
class Flusher {
 public:
  // Starts flushing fd; without a child nothing is flushed early.
  void start(int fd) {
    int requests[2], answers[2];
    if (pipe2(requests, O_CLOEXEC) != 0) return;
    if (pipe2(answers, O_CLOEXEC) != 0) {
      close(requests[0]);
      close(requests[1]);
      return;
    }
    pid_t child = fork();
    if (child < 0) {
      for (int end : {requests[0], requests[1], answers[0], answers[1]}) close(end);
      return;
    }
    if (child == 0) {
      close(requests[1]);
      close(answers[0]);
      // None of the session's streams: the caller's end of file must not wait for this child.
      int null = open("/dev/null", O_RDWR | O_CLOEXEC);
      for (int stream = 0; stream <= 2; ++stream) {
        if (null < 0 || dup2(null, stream) < 0) close(stream);
      }
      int failure = 0;
      for (;;) {
        long long upTo = 0;
        ssize_t n = read(requests[0], &upTo, sizeof upTo);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (failure == 0 && fdatasync(fd) != 0 && errno != EINVAL && errno != EOPNOTSUPP) failure = errno;
      }
      (void)write_all(answers[1], &failure, sizeof failure);
      _exit(0);
    }
    close(requests[0]);
    close(answers[1]);
    // A child that lags behind misses a step, never holds the job up.
    fcntl(requests[1], F_SETFL, fcntl(requests[1], F_GETFL) | O_NONBLOCK);
    child_ = child;
    requests_ = requests[1];
    answers_ = answers[0];
  }
  // The first `bytes` of the file have been handed to the disk.
  void reached(long long bytes) {
    if (requests_ < 0 || bytes - asked_ < kFlushStep) return;
    if (write(requests_, &bytes, sizeof bytes) == static_cast<ssize_t>(sizeof bytes)) asked_ = bytes;
  }
  // The errno of the first early flush that failed, or 0; read after stop().
  int failure() const { return failure_; }
  // Waits for a flush under way and ends the child.
  void stop() {
    if (requests_ < 0) return;
    close(requests_);
    requests_ = -1;
    int failed = 0;
    ssize_t n;
    do {
      n = read(answers_, &failed, sizeof failed);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof failed)) failure_ = failed;
    close(answers_);
    answers_ = -1;
    while (waitpid(child_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }

 private:
  pid_t child_ = -1;
  int requests_ = -1;
  int answers_ = -1;
  long long asked_ = 0;
  int failure_ = 0;
};

// The file the rename is about to replace, held open when giving back its
// storage may take a while: a large regular file with no other name. -1
// when it is not one.
int hold_replaced() {
  int fd = open(target, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat status;
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_nlink != 1 || status.st_size < kLargeRelease) {
    close(fd);
    return -1;
  }
  return fd;
}

// Gives back the storage of the replaced file once the answer has gone: its
// last descriptor is closed by a child of its own, so that neither this
// process's end nor the caller waits for it (on some disks freeing a large
// file's blocks takes a discard request for each). The child keeps none of
// the session's streams, and none of the job's locks. Without a child the
// descriptor is closed here.
void release_replaced(int fd) {
  if (fd < 0) return;
  pid_t child = fork();
  if (child == 0) {
    int null = open("/dev/null", O_RDWR);
    for (int stream = 0; stream <= 2; ++stream) {
      if (null < 0 || dup2(null, stream) < 0) close(stream);
    }
    if (fd > 3) close_range(3, static_cast<unsigned>(fd) - 1, 0);
    close_range(static_cast<unsigned>(fd) + 1, ~0U, 0);
    close(fd);
    _exit(0);
  }
  close(fd);
}

// While the job waits for the writers' lock, a timer's signal on the
// steady clock ends the wait at its bound.
volatile sig_atomic_t lockWaitOver = 0;
void on_lock_wait_over(int) { lockWaitOver = 1; }

// Waits for the exclusive lock of the writers' lock file fd, at most
// writers_lock_seconds(); an ending signal ends the wait, and the job (only
// here may they come at any time). Answers 0 when had, EWOULDBLOCK when
// another writer held it to the bound, or the errno of storage that can't
// lock (ENOLCK, EOPNOTSUPP).
int lock_waiting(int fd) {
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
  if (errno != EWOULDBLOCK && errno != EINTR) return errno;
  // The handler stays: a late signal of the timer must not end the job.
  struct sigaction action {};
  action.sa_handler = on_lock_wait_over;
  sigemptyset(&action.sa_mask);
  sigaction(SIGRTMIN, &action, nullptr);
  sigevent event{};
  event.sigev_notify = SIGEV_SIGNAL;
  event.sigev_signo = SIGRTMIN;
  timer_t timer;
  if (timer_create(CLOCK_MONOTONIC, &event, &timer) != 0) return errno == EAGAIN ? EWOULDBLOCK : errno;
  // It comes again every 100 ms after the bound, so a wait begun just after one is cut too.
  itimerspec bound{};
  bound.it_value.tv_sec = static_cast<time_t>(writers_lock_seconds());
  bound.it_interval.tv_nsec = 100 * 1000 * 1000;
  lockWaitOver = 0;
  if (sigsetjmp(lockWaitLeft, 1) != 0) end_if_signalled();
  end_if_signalled();
  timer_settime(timer, 0, &bound, nullptr);
  waitingForLock = 1;
  sigprocmask(SIG_UNBLOCK, &endingSignals, nullptr);
  int locked;
  while ((locked = flock(fd, LOCK_EX)) != 0 && errno == EINTR && lockWaitOver == 0) {
  }
  const int code = locked == 0 ? 0 : errno == EINTR ? EWOULDBLOCK : errno;
  sigprocmask(SIG_BLOCK, &endingSignals, nullptr);
  waitingForLock = 0;
  timer_delete(timer);
  return code;
}

// Takes the writers' lock of the file with this device and inode, held to
// the end of the job. Answers as lock_waiting, or the errno of a lock file
// that can't be had.
int take_writers_lock(dev_t device, ino_t inode) {
  for (;;) {
    int lock = writersLock.open(device, inode);
    if (lock < 0) return errno;
    int code = lock_waiting(lock);
    if (code != 0) {
      close(lock);
      return code;
    }
    if (writersLock.current(lock)) {
      writersLock.hold(lock);
      return 0;
    }
    // Its holder removed it as it let go: the lock is the file now at the name.
    close(lock);
  }
}

// Opens the file at the path with `flags` and takes its writers' lock, as
// the file the path names once the lock is had: a write that took the path
// meanwhile held the lock first, and the file it left there is locked in
// turn. Only regular files are locked. -1 with errno when nothing opens
// there; else `lockFailure` tells how the lock went (as take_writers_lock),
// and the file is answered unlocked unless it is 0.
int open_locked(int flags, int& lockFailure) {
  lockFailure = 0;
  for (int round = 0;; ++round) {
    int fd = open(target, flags | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return -1;
    struct stat opened, at;
    if (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) return fd;
    lockFailure = take_writers_lock(opened.st_dev, opened.st_ino);
    if (lockFailure != 0) return fd;
    // A path taken over and over by others is written as it is at last.
    if (round == 1000 ||
        (lstat(target, &at) == 0 && at.st_dev == opened.st_dev && at.st_ino == opened.st_ino)) {
      return fd;
    }
    writersLock.drop();
    close(fd);
  }
}

// Takes the writers' lock of the file at the path for the rest of the job,
// as the file the path names once it is had. Answers 0 (also when no
// regular file is there), or how the lock went as take_writers_lock.
int lock_existing() {
  for (int round = 0;; ++round) {
    struct stat before, at;
    if (lstat(target, &before) != 0 || !S_ISREG(before.st_mode)) return 0;
    if (int code = take_writers_lock(before.st_dev, before.st_ino); code != 0) return code;
    if (round == 1000 ||
        (lstat(target, &at) == 0 && at.st_dev == before.st_dev && at.st_ino == before.st_ino)) {
      return 0;
    }
    writersLock.drop();
  }
}

// Another writer held the file's lock for longer than a save may wait.
int locked_elsewhere() {
  remove_own_temporary();
  say("the file is locked by another program\n");
  return 1;
}

// Gives the complete temporary the path only while nothing is there: a
// file found there is the conflict a new file's write promises. Answers 0,
// EEXIST, or another errno.
int take_new_name(int fd, bool unnamed) {
  if (unnamed) return link_unnamed(fd, false);
  if (rename_no_replace(temporary, target) == 0) {
    hasNamed = false;
    return 0;
  }
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // Storage without the no-replace rename: a second link, which fails on a name in use.
  if (link(temporary, target) != 0) return errno;
  remove_own_temporary();
  return 0;
}

// Whether the file holds exactly the `size` bytes of content, read back
// from its start: 0 when it does, -1 when it holds other bytes, or the
// errno of a failed read. A descriptor open for writing only answers 0 (the
// file is then judged by its size and times alone).
int reads_as(int fd, const char* content, long long size) {
  if ((fcntl(fd, F_GETFL) & O_ACCMODE) == O_WRONLY) return 0;
  long long at = 0;
  while (at < size) {
    std::size_t want = size - at < static_cast<long long>(kPieceSize) ? static_cast<std::size_t>(size - at) : kPieceSize;
    ssize_t n = pread(fd, piece, want, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0 || std::memcmp(piece, content + at, static_cast<std::size_t>(n)) != 0) return -1;
    at += n;
  }
  return 0;
}

// Whether the file's status is still the one this job left: its size, and
// its modification and change times to the nanosecond.
bool same_version(const struct stat& now, const struct stat& wrote, long long size) {
  return now.st_size == size && wrote.st_size == size && now.st_mtim.tv_sec == wrote.st_mtim.tv_sec &&
         now.st_mtim.tv_nsec == wrote.st_mtim.tv_nsec && now.st_ctim.tv_sec == wrote.st_ctim.tv_sec &&
         now.st_ctim.tv_nsec == wrote.st_ctim.tv_nsec;
}

// The job, after which the writers' lock is let go.
int write_file(int argc, char** argv) {
  if (argc < 3 || argc > 5) return 64;
  long long size = read_number(argv[2]);
  if (size < 0) return 64;
  if (argc == 5 && std::strcmp(argv[3], "--if-modified") != 0) return 64;
  // A new file: written only while nothing is at the path.
  const bool createOnly = argc == 4;
  if (createOnly && std::strcmp(argv[3], "--new") != 0) return 64;
  long long baseTime = argc == 5 ? read_number(argv[4]) : 0;
  // Past the file size limit a write then fails with EFBIG, and the
  // temporary file is removed, instead of the signal ending the process.
  signal(SIGXFSZ, SIG_IGN);
  hold_ending_signals();

  std::size_t given = std::strlen(argv[1]);
  if (given >= sizeof target) return fail_with_errno(ENAMETOOLONG);
  std::memcpy(target, argv[1], given + 1);
  if (int code = resolve_target(); code != 0) return fail_with_errno(code);

  struct stat old;
  bool exists = stat(target, &old) == 0;
  bool missing = !exists && (errno == ENOENT || errno == ENOTDIR);
  // A file deleted since the caller's version is a conflict too: writing it
  // again would bring back what someone removed. A new file finds one there.
  // (Asked again under the file's lock before anything is changed.)
  if (baseTime > 0 && ((exists && time_ms(old.st_mtim.tv_sec, old.st_mtim.tv_nsec) != baseTime) || missing)) {
    return conflict();
  }
  if (createOnly && exists) return conflict();
  tidy_leftovers();

  // The new content goes to an unnamed file where the storage has them, to
  // a named one where it has not, and over a file that is there only where
  // the folder takes no new file under any name. A new file is never made
  // in place: it takes its name only when it is complete, so a write that
  // fails leaves nothing to remove at the path.
  int fd = make_unnamed();
  const bool unnamed = fd >= 0;
  bool inPlace = false;
  if (fd < 0 && (!exists || (errno != EACCES && errno != EPERM))) fd = make_named();
  if (fd < 0) {
    if (!exists || createOnly || (errno != EPERM && errno != EACCES && errno != ENAMETOOLONG)) {
      return name_failure(errno);
    }
    inPlace = true;
  }
  char* content = nullptr;
  // In place: whether the file is a regular one, and its status as this job left it.
  bool regular = false;
  struct stat wrote {};
  if (inPlace) {
    content = static_cast<char*>(std::malloc(size > 0 ? static_cast<std::size_t>(size) : 1));
    if (content == nullptr) return 1;
  }

  // A pipe that holds more lets the sender write on through the moments
  // this process spends in the file system (best effort; fails on a non-pipe).
  if (size > static_cast<long long>(kPieceSize)) (void)fcntl(0, F_SETPIPE_SZ, kInputPipeSize);
  long long received = 0;
  long long handedToDisk = 0;
  Flusher flusher;
  if (!inPlace && size >= 2 * kFlushStep) flusher.start(fd);
  while (received < size) {
    std::size_t want = size - received < static_cast<long long>(kPieceSize) ? static_cast<std::size_t>(size - received)
                                                                             : kPieceSize;
    char* into = inPlace ? content + received : piece;
    if (!wait_for_input()) break;
    ssize_t n = read(0, into, want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (!inPlace && write_all(fd, piece, static_cast<std::size_t>(n)) != 0) {
      int saved = errno;
      flusher.stop();
      return give_up(fd, saved);
    }
    received += n;
    // The disk takes what has come while the rest is on its way, so the
    // flush before the rename finds little left to write.
    if (!inPlace && received - handedToDisk >= kWritebackStep) {
      (void)sync_file_range(fd, handedToDisk, received - handedToDisk, SYNC_FILE_RANGE_WRITE);
      handedToDisk = received;
      flusher.reached(handedToDisk);
    }
  }
  flusher.stop();
  if (received < size || ending_signal() != 0) {
    std::free(content);
    end_if_signalled();
    remove_own_temporary();
    if (!inPlace) close(fd);
    say("the connection dropped part-way, so the file wasn't changed\n");
    return 1;
  }

  if (inPlace) {
    // Nothing shields the old content here as a rename would, so the room
    // the new bytes need is known before the first is written: nothing is
    // reserved that a kill would keep. Kept: when the file cannot be opened,
    // the storage lacks the room (what its holes and the new length add), or
    // the size is past the process's file size limit, the old content,
    // untouched, and the job fails. The bytes go in order from the start;
    // on any failure part-way (a full disk the storage did not foresee, an
    // I/O error, a signal) the holes written into are holes again and the
    // length this write added is cut (while the file still has it), so the
    // file takes no more storage than before,
    // but the new bytes written so far stay over the front of the old
    // content; a kill or a power loss leaves those bytes and filled holes.
    // A refusal before the first byte leaves the file exactly as it is then,
    // whoever saved it since it was opened. The file keeps its identity,
    // owner, links and mode in every case. A file gone meanwhile is not
    // made again here. Another write of this user's waits for the lock;
    // where none can be had, nothing is written (another writer of ours
    // would mix its bytes with these).
    int lockFailure = 0;
    fd = open_locked(O_RDWR, lockFailure);
    if (fd < 0 && (errno == EACCES || errno == EPERM)) fd = open_locked(O_WRONLY, lockFailure);
    if (fd < 0) {
      int saved = errno;
      std::free(content);
      return fail_with_errno(saved);
    }
    if (lockFailure != 0) {
      close(fd);
      std::free(content);
      if (lockFailure == EWOULDBLOCK) return locked_elsewhere();
      say("the file can't be locked for writing in place, so it wasn't changed\n");
      return 1;
    }
    static long long holes[2 * kMostHoles];
    struct stat opened;
    if (fstat(fd, &opened) != 0) {
      int saved = errno;
      close(fd);
      std::free(content);
      return fail_with_errno(saved);
    }
    // The change check, under the lock, on the file opened: another save
    // may have taken the path since the first check.
    if (baseTime > 0 && time_ms(opened.st_mtim.tv_sec, opened.st_mtim.tv_nsec) != baseTime) {
      close(fd);
      std::free(content);
      return conflict();
    }
    regular = S_ISREG(opened.st_mode);
    const long holeCount = regular ? find_holes(fd, size < opened.st_size ? size : opened.st_size, holes) : 0;
    auto failed = [&](int code, long long written) {
      if (regular) restore_shape(fd, opened, holes, holeCount < 0 ? 0 : holeCount, written);
      close(fd);
      std::free(content);
      if (code == 0) end_if_signalled();
      return fail_with_errno(code);
    };
    if (!within_size_limit(size) || holeCount < 0) return failed(EFBIG, 0);
    if (regular && !room_for(fd, bytes_to_add(opened, holes, holeCount, size))) return failed(ENOSPC, 0);
    long long written = 0;
    while (written < size && ending_signal() == 0) {
      std::size_t want = size - written < static_cast<long long>(kPieceSize) ? static_cast<std::size_t>(size - written)
                                                                              : kPieceSize;
      // Finding the holes moved the descriptor's offset: regular files are
      // written at their offsets.
      ssize_t n = regular ? pwrite(fd, content + written, want, static_cast<off_t>(written))
                          : write(fd, content + written, want);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return failed(n < 0 ? errno : EIO, written);
      written += n;
    }
    if (written < size) return failed(0, written);
    if (opened.st_size > size && ftruncate(fd, size) != 0) return failed(errno, written);
    if (fstat(fd, &wrote) != 0) return failed(errno, written);
  } else {
    mode_t mode;
    if (exists) {
      mode = old.st_mode & 07777;
      // Set-id bits belong to the old owner; the new file is ours.
      struct stat fresh;
      if (fstat(fd, &fresh) == 0) {
        if (fresh.st_uid != old.st_uid) mode &= ~static_cast<mode_t>(S_ISUID);
        if (fresh.st_gid != old.st_gid) mode &= ~static_cast<mode_t>(S_ISGID);
      }
    } else {
      mode_t mask = umask(0);
      umask(mask);
      mode = 0666 & ~mask;
    }
    fchmod(fd, mode);
  }

  // A failure the early flushes saw is told once only: it is this write's too.
  int flushFailed = flusher.failure();
  if (flushFailed == 0 && fsync(fd) != 0 && errno != EINVAL && errno != EOPNOTSUPP) flushFailed = errno;
  if (flushFailed != 0) {
    std::free(content);
    return give_up(fd, flushFailed);
  }
  // Written in place, the file is told done only as these very bytes: a
  // writer that takes no lock (an editor saving in place) may have written
  // over them or beside them meanwhile. They are read back, and the status
  // after is the one this job left (size and times); a save after that is
  // a later one, with times of its own.
  int readBack = inPlace && regular ? reads_as(fd, content, size) : 0;
  std::free(content);
  if (readBack > 0) return give_up(fd, readBack);
  // The line tells what this job wrote, so it is read from the written file
  // itself, not from whatever the path names after the rename.
  struct stat now;
  if (fstat(fd, &now) != 0) return give_up(fd, errno);
  // Written in place, the bytes reached the path only while it still names
  // the file written: another save that took the path meanwhile stays, and
  // this one is told as a change.
  struct stat named_now;
  if (inPlace && (stat(target, &named_now) != 0 || named_now.st_dev != now.st_dev || named_now.st_ino != now.st_ino ||
                  readBack < 0 || (regular && !same_version(now, wrote, size)))) {
    close(fd);
    return conflict();
  }
  // The file written stays locked, through a second descriptor, to the end
  // of the job (a temporary until it has taken the path, and after); the
  // close tells of a failed write on some storage.
  int held = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (held < 0) return give_up(fd, errno);
  if (close(fd) != 0) return give_up(held, errno);
  end_if_signalled();
  int replaced = -1;
  if (!inPlace) {
    // Any other write of this user's waits from here until this one ends,
    // and the change check is made again with the lock had. Storage that
    // can't lock lets the rename go on: it replaces the file whole.
    if (!createOnly && lock_existing() == EWOULDBLOCK) {
      int code = locked_elsewhere();
      close(held);
      return code;
    }
    if (changed_since(baseTime)) {
      int code = conflict();
      close(held);
      return code;
    }
    int failure = 0;
    if (createOnly) {
      failure = take_new_name(held, unnamed);
      if (failure == EEXIST) {
        int code = conflict();
        close(held);
        return code;
      }
    } else {
      replaced = hold_replaced();
      failure = unnamed ? link_unnamed(held, true) : (rename(temporary, target) == 0 ? 0 : errno);
      if (failure == 0) hasNamed = false;
    }
    if (failure != 0) {
      if (replaced >= 0) close(replaced);
      int code = name_failure(failure);
      close(held);
      return code;
    }
  }

  // The time of the bytes this job wrote, and their count.
  char line[64];
  int length = std::snprintf(line, sizeof line, "%lld %lld\n", time_ms(now.st_mtim.tv_sec, now.st_mtim.tv_nsec), size);
  int status = write_all(1, line, static_cast<std::size_t>(length)) == 0 ? 0 : 1;
  writersLock.drop();
  close(held);
  release_replaced(replaced);
  return status;
}

}  // namespace

int run_write(int argc, char** argv) {
  const int code = write_file(argc, argv);
  writersLock.drop();
  return code;
}

}  // namespace vesk::remote
