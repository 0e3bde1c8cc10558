#include "vesk-remote/write_job.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "vesk-remote/io.h"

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
// number. A leftover can then be found by trying those names alone, never by
// reading the folder, and nothing of another name is ever taken for one.
constexpr int kTemporarySlots = 8;

// The base name of target (after its last "/").
const char* base_name() {
  const char* slash = std::strrchr(target, '/');
  return slash ? slash + 1 : target;
}

// Builds the temporary name of a slot into `temporary`; false when too long.
bool slot_name(int slot, char* into = temporary, std::size_t capacity = sizeof temporary) {
  static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned long long hash = 14695981039346656037ull;  // FNV-1a
  for (const char* c = base_name(); *c; ++c) hash = (hash ^ static_cast<unsigned char>(*c)) * 1099511628211ull;
  hash = (hash ^ static_cast<unsigned long long>(slot + 1)) * 1099511628211ull;
  char suffix[kTemporaryRandomLength + 1];
  for (std::size_t i = 0; i < kTemporaryRandomLength; ++i) {
    suffix[i] = alphabet[hash % (sizeof alphabet - 1)];
    hash /= sizeof alphabet - 1;
  }
  suffix[kTemporaryRandomLength] = '\0';
  int length = std::snprintf(into, capacity, "%s%s%s", target, kTemporaryMark, suffix);
  return length > 0 && static_cast<std::size_t>(length) < capacity;
}

// Removes the slot file `name` only while it is the file judged. On its way
// out it passes through another free slot of this file, so that a kill
// between the steps leaves a slot file the next write's tidy takes, never
// a name of another kind.
void take_slot(const char* name, dev_t device, ino_t inode) {
  char aside[sizeof temporary];
  for (int slot = 0; slot < kTemporarySlots; ++slot) {
    if (!slot_name(slot, aside, sizeof aside)) return;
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

void on_ending(int signal) { endingSignal = signal; }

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
// `temporary`, and the file is removed only while that name still holds it.
struct stat named;
bool hasNamed = false;

void remove_own_temporary() {
  if (!hasNamed) return;
  hasNamed = false;
  take_slot(temporary, named.st_dev, named.st_ino);
}

// Leaves when an ending signal came, after removing the temporary file.
void end_if_signalled() {
  if (int signal = ending_signal(); signal != 0) {
    remove_own_temporary();
    end_by(signal);
  }
}

// A write leaves no temporary file behind: it has none by name (an unnamed
// file is linked in only when complete), or removes it on every failure and
// signal. Only a kill in the two steps between linking the unnamed file to a
// slot and renaming it over the file, or a kill while a named temporary is
// in use (on storage without unnamed files), leaves one. Every write holds a
// lock on its temporary for as long as it runs, so a slot of this file that
// is a regular file of the user's own which nobody holds belongs to no
// running write: it is taken away, and only as the file judged. The folder
// is never read for them.
void tidy_leftovers() {
  const uid_t self = geteuid();
  for (int slot = 0; slot < kTemporarySlots; ++slot) {
    if (!slot_name(slot)) return;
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

// Whether a slot name can be made beside the target: its name plus the
// mark and six characters must fit the name limit.
bool slot_name_fits() {
  return std::strlen(base_name()) + std::strlen(kTemporaryMark) + kTemporaryRandomLength <= NAME_MAX;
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

// Makes a named temporary in the first free slot, mode 0600, locked before
// anything else can take it. With every slot in use the write fails: a
// name of another kind would be one nothing can tell from the person's.
// Answers the descriptor, or -1 with errno.
int make_named() {
  for (int slot = 0; slot < kTemporarySlots; ++slot) {
    if (!slot_name(slot)) {
      errno = ENAMETOOLONG;
      return -1;
    }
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
      return fd;
    }
    if (locked) take_slot(temporary, made.st_dev, made.st_ino);
    close(fd);
  }
  errno = EBUSY;
  return -1;
}

// Links the complete unnamed file in: straight to the path when nothing is
// there, else to a slot that is then renamed over the path. Answers 0, or
// an errno.
int link_unnamed(int fd) {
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
  if (lstat(target, &status) != 0 && errno == ENOENT) {
    int r = link_to(target);
    if (r != EEXIST) return r;
  }
  // The slot will name this very file; nothing comes between its link and
  // the rename that a kill could stop at.
  if (fstat(fd, &named) != 0) return errno;
  for (int round = 0; round < 2; ++round) {
    for (int slot = 0; slot < kTemporarySlots; ++slot) {
      if (!slot_name(slot)) return ENAMETOOLONG;
      int r = link_to(temporary);
      if (r == EEXIST) continue;
      if (r != 0) return r;
      hasNamed = true;
      if (rename(temporary, target) != 0) return errno;
      hasNamed = false;
      return 0;
    }
    // Every slot is taken: those of writes that ended go, once.
    tidy_leftovers();
  }
  return EBUSY;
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
// written over its content stay. When nothing was written its times go back
// too. errno is kept.
void restore_shape(int fd, const struct stat& old, const long long* holes, long count, long long written) {
  int saved = errno;
  for (long i = 0; i < count && holes[2 * i] < written; ++i) {
    (void)fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(holes[2 * i]),
                    static_cast<off_t>(holes[2 * i + 1]));
  }
  struct stat now;
  if (fstat(fd, &now) == 0 && now.st_size != old.st_size) (void)ftruncate(fd, old.st_size);
  if (written == 0) {
    const timespec times[2] = {old.st_atim, old.st_mtim};
    (void)futimens(fd, times);
  }
  errno = saved;
}

// Whether the process may make a file of this size (the file size limit).
bool within_size_limit(long long size) {
  rlimit limit;
  if (getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return true;
  return static_cast<unsigned long long>(size) <= static_cast<unsigned long long>(limit.rlim_cur);
}

// Opens the file for a write in place, creating it when missing; *created
// tells whether this call made it.
int open_in_place(bool* created) {
  *created = false;
  int fd = open(target, O_WRONLY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    fd = open(target, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    *created = fd >= 0;
  }
  return fd;
}

// While a large file arrives, a thread of its own flushes what has gone to
// the disk so far. The flush before the rename stays (the new content must be
// on the disk before it takes the name) and then finds little left: a disk
// with a write cache of its own would otherwise hold all of it until then.
class Flusher {
 public:
  // Starts flushing fd; without a thread nothing is flushed early.
  void start(int fd) {
    fd_ = fd;
    running_ = pthread_create(&thread_, nullptr, &Flusher::run, this) == 0;
  }
  // The first `bytes` of the file have been handed to the disk.
  void reached(long long bytes) {
    if (!running_) return;
    pthread_mutex_lock(&lock_);
    reached_ = bytes;
    pthread_cond_signal(&wake_);
    pthread_mutex_unlock(&lock_);
  }
  // The errno of the first early flush that failed, or 0; read after stop().
  int failure() const { return failure_; }
  // Waits for a flush under way and ends the thread.
  void stop() {
    if (!running_) return;
    pthread_mutex_lock(&lock_);
    done_ = true;
    pthread_cond_signal(&wake_);
    pthread_mutex_unlock(&lock_);
    pthread_join(thread_, nullptr);
    running_ = false;
  }

 private:
  static void* run(void* self) {
    static_cast<Flusher*>(self)->loop();
    return nullptr;
  }
  void loop() {
    pthread_mutex_lock(&lock_);
    long long flushed = 0;
    while (!done_) {
      if (reached_ - flushed < kFlushStep) {
        pthread_cond_wait(&wake_, &lock_);
        continue;
      }
      const long long upTo = reached_;
      pthread_mutex_unlock(&lock_);
      int failed = fdatasync(fd_) != 0 && errno != EINVAL && errno != EOPNOTSUPP ? errno : 0;
      pthread_mutex_lock(&lock_);
      if (failure_ == 0) failure_ = failed;
      flushed = upTo;
    }
    pthread_mutex_unlock(&lock_);
  }

  pthread_t thread_{};
  pthread_mutex_t lock_ = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t wake_ = PTHREAD_COND_INITIALIZER;
  long long reached_ = 0;
  bool done_ = false;
  bool running_ = false;
  int fd_ = -1;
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
// the session's streams. Without a child the descriptor is closed here.
void release_replaced(int fd) {
  if (fd < 0) return;
  pid_t child = fork();
  if (child == 0) {
    int null = open("/dev/null", O_RDWR);
    for (int stream = 0; stream <= 2; ++stream) {
      if (null < 0 || dup2(null, stream) < 0) close(stream);
    }
    close(fd);
    _exit(0);
  }
  close(fd);
}

}  // namespace

int run_write(int argc, char** argv) {
  if (argc != 3 && argc != 5) return 64;
  long long size = read_number(argv[2]);
  if (size < 0) return 64;
  if (argc == 5 && std::strcmp(argv[3], "--if-modified") != 0) return 64;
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
  // again would bring back what someone removed.
  if (baseTime > 0 && ((exists && time_ms(old.st_mtim.tv_sec, old.st_mtim.tv_nsec) != baseTime) || missing)) {
    return conflict();
  }
  tidy_leftovers();

  // The new content goes to an unnamed file where the storage has them, to
  // a named one where it has not, and over the file itself where the
  // folder takes no new file (or no slot name fits).
  int fd = -1;
  bool unnamed = false;
  bool inPlace = !slot_name_fits();
  if (!inPlace) {
    fd = make_unnamed();
    unnamed = fd >= 0;
    if (fd < 0 && errno != EACCES && errno != EPERM) fd = make_named();
    if (fd < 0) {
      if (errno != EPERM && errno != EACCES && errno != ENAMETOOLONG) return fail_with_errno(errno);
      inPlace = true;
    }
  }
  char* content = nullptr;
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
      close(fd);
      return fail_with_errno(saved);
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
    if (!inPlace) close(fd);
    std::free(content);
    end_if_signalled();
    remove_own_temporary();
    say("the connection dropped part-way, so the file wasn't changed\n");
    return 1;
  }

  if (inPlace) {
    if (changed_since(baseTime)) {
      std::free(content);
      return conflict();
    }
    // Nothing shields the old content here as a rename would, so the room
    // the new bytes need is known before the first is written: nothing is
    // reserved that a kill would keep. Kept: when the file cannot be opened,
    // the storage lacks the room (what its holes and the new length add), or
    // the size is past the process's file size limit, the old content,
    // untouched, and the job fails. The bytes go in order from the start;
    // on any failure part-way (a full disk the storage did not foresee, an
    // I/O error, a signal) the holes written into are holes again and the
    // length is the old one, so the file takes no more storage than before,
    // but the new bytes written so far stay over the front of the old
    // content; a kill or a power loss leaves those bytes and filled holes.
    // The file keeps its identity, owner, links and mode in every case, and
    // one this job created is removed again on failure (only while it is
    // the one it created).
    bool created = false;
    fd = open_in_place(&created);
    if (fd < 0) {
      int saved = errno;
      std::free(content);
      return fail_with_errno(saved);
    }
    static long long holes[2 * kMostHoles];
    struct stat opened;
    if (fstat(fd, &opened) != 0) {
      int saved = errno;
      close(fd);
      std::free(content);
      return fail_with_errno(saved);
    }
    const bool regular = S_ISREG(opened.st_mode);
    const long holeCount = regular ? find_holes(fd, size < opened.st_size ? size : opened.st_size, holes) : 0;
    auto failed = [&](int code, long long written) {
      if (regular) restore_shape(fd, opened, holes, holeCount < 0 ? 0 : holeCount, written);
      close(fd);
      if (created) remove_judged(target, opened.st_dev, opened.st_ino);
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
    std::free(content);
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
    close(fd);
    return fail_with_errno(flushFailed);
  }
  // The line tells what this job wrote, so it is read from the written file
  // itself, not from whatever the path names after the rename.
  struct stat now;
  if (fstat(fd, &now) != 0) {
    int saved = errno;
    close(fd);
    return fail_with_errno(saved);
  }
  // The temporary stays locked, through a second descriptor, until it has
  // taken the path; the close tells of a failed write on some storage.
  int held = inPlace ? -1 : fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (!inPlace && held < 0) {
    int saved = errno;
    close(fd);
    return fail_with_errno(saved);
  }
  if (close(fd) != 0) {
    int saved = errno;
    if (held >= 0) close(held);
    return fail_with_errno(saved);
  }
  if (inPlace) end_if_signalled();
  int replaced = -1;
  if (!inPlace) {
    end_if_signalled();
    if (changed_since(baseTime)) {
      close(held);
      return conflict();
    }
    replaced = hold_replaced();
    int failure = unnamed ? link_unnamed(held) : (rename(temporary, target) == 0 ? 0 : errno);
    if (failure == 0) hasNamed = false;
    if (failure != 0) {
      if (replaced >= 0) close(replaced);
      int code = fail_with_errno(failure);
      close(held);
      return code;
    }
    close(held);
  }

  char line[64];
  int length = std::snprintf(line, sizeof line, "%lld %lld\n", time_ms(now.st_mtim.tv_sec, now.st_mtim.tv_nsec),
                             static_cast<long long>(now.st_size));
  int status = write_all(1, line, static_cast<std::size_t>(length)) == 0 ? 0 : 1;
  release_replaced(replaced);
  return status;
}

}  // namespace vesk::remote
