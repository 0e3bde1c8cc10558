#include "vesk-remote/write_job.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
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
// A temporary untouched this long belongs to no write that still runs.
constexpr time_t kLeftoverAge = 24 * 60 * 60;
constexpr char kTemporaryMark[] = ".vesk-";
constexpr std::size_t kTemporaryRandomLength = 6;  // characters after the mark

char target[8192];
char temporary[8192 + 16];
char piece[kPieceSize];

void say(const char* text) { write_all(2, text, std::strlen(text)); }

int fail_with_errno(int code, bool removeTemporary) {
  int saved = code;
  if (removeTemporary) unlink(temporary);
  say(std::strerror(saved));
  say("\n");
  return 1;
}

int conflict(bool removeTemporary) {
  if (removeTemporary) unlink(temporary);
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
bool slot_name(int slot) {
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
  int length = std::snprintf(temporary, sizeof temporary, "%s%s%s", target, kTemporaryMark, suffix);
  return length > 0 && static_cast<std::size_t>(length) < sizeof temporary;
}

// A write ended by a signal it cannot catch (a kill, the connection's end)
// leaves its temporary beside the target. The slot names of this target that
// are regular files of the user's own with mode 0600 (as made below; a
// temporary gets the target's mode only just before its rename), untouched
// for a day, are removed; failures are ignored.
void tidy_leftovers() {
  const uid_t self = geteuid();
  const time_t before = time(nullptr) - kLeftoverAge;
  for (int slot = 0; slot < kTemporarySlots; ++slot) {
    if (!slot_name(slot)) return;
    struct stat status;
    if (lstat(temporary, &status) != 0) continue;
    if (!S_ISREG(status.st_mode) || status.st_uid != self || (status.st_mode & 07777) != 0600 ||
        status.st_mtime >= before) {
      continue;
    }
    unlink(temporary);
  }
}

// Makes the temporary in the first free slot, mode 0600; with every slot
// taken, one of a random name. Answers the descriptor, or -1 with errno.
int make_temporary() {
  for (int slot = 0; slot < kTemporarySlots; ++slot) {
    if (!slot_name(slot)) {
      errno = ENAMETOOLONG;
      return -1;
    }
    int fd = open(temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      fchmod(fd, 0600);  // whatever the creation mask
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  std::snprintf(temporary, sizeof temporary, "%s%sXXXXXX", target, kTemporaryMark);
  return mkostemp(temporary, O_CLOEXEC);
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

// Reserves size bytes of storage for the open file; answers 0, or an errno
// when the storage refused (no space, over quota, too large). Storage that
// cannot reserve at all, and files that are not regular, pass. A refusal
// may have reserved part of it: give_back() returns that too.
int reserve(int fd, long long size) {
  struct stat status;
  if (size <= 0 || fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return 0;
  int r;
  do {
    r = fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size));
  } while (r != 0 && errno == EINTR);
  if (r == 0 || errno == EOPNOTSUPP || errno == ENOSYS) return 0;
  return errno;
}

// Frees the storage reserved past the file's end up to `size`: a write
// that failed must not keep the disk full for everyone else. Some storage
// punches no hole past the end (ext4) and some keeps blocks when a file is
// cut to its own length (tmpfs), so both are done. When nothing was written,
// the file's times go back to `untouched` (reserving changes them on some
// storage), so that it still shows the version the caller knows. errno is kept.
void give_back(int fd, long long size, const struct stat* untouched) {
  int saved = errno;
  struct stat status;
  if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
    if (status.st_size < size) {
      (void)fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, status.st_size,
                      static_cast<off_t>(size - status.st_size));
    }
    (void)ftruncate(fd, status.st_size);
    if (untouched != nullptr) {
      const timespec times[2] = {untouched->st_atim, untouched->st_mtim};
      (void)futimens(fd, times);
    }
  }
  errno = saved;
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

  std::size_t given = std::strlen(argv[1]);
  if (given >= sizeof target) return fail_with_errno(ENAMETOOLONG, false);
  std::memcpy(target, argv[1], given + 1);
  if (int code = resolve_target(); code != 0) return fail_with_errno(code, false);

  struct stat old;
  bool exists = stat(target, &old) == 0;
  bool missing = !exists && (errno == ENOENT || errno == ENOTDIR);
  // A file deleted since the caller's version is a conflict too: writing it
  // again would bring back what someone removed.
  if (baseTime > 0 && ((exists && time_ms(old.st_mtim.tv_sec, old.st_mtim.tv_nsec) != baseTime) || missing)) {
    return conflict(false);
  }
  tidy_leftovers();

  int fd = make_temporary();
  bool inPlace = false;
  char* content = nullptr;
  if (fd < 0) {
    if (errno != EPERM && errno != EACCES && errno != ENAMETOOLONG) return fail_with_errno(errno, false);
    inPlace = true;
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
    ssize_t n = read(0, into, want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (!inPlace && write_all(fd, piece, static_cast<std::size_t>(n)) != 0) {
      int saved = errno;
      flusher.stop();
      close(fd);
      return fail_with_errno(saved, true);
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
  if (received < size) {
    if (!inPlace) {
      close(fd);
      unlink(temporary);
    }
    std::free(content);
    say("the connection dropped part-way, so the file wasn't changed\n");
    return 1;
  }

  if (inPlace) {
    if (changed_since(baseTime)) {
      std::free(content);
      return conflict(false);
    }
    // Nothing shields the old content here as a rename would, so the whole
    // size is reserved before the first byte is written, and no truncation
    // comes before the write, only after it. Kept: when the file cannot be
    // opened, the storage refuses the reservation (no space, over quota,
    // larger than the file system allows) or the size is past the process's
    // file size limit, the old content, untouched, and the job fails. Not
    // kept: a kill, a power loss or an I/O error part-way through the write
    // leaves the new bytes written so far over the front of the old content;
    // so does a full disk on storage that cannot reserve space. The file
    // keeps its identity, owner, links and mode in every case.
    bool created = false;
    fd = open_in_place(&created);
    if (fd < 0) {
      int saved = errno;
      std::free(content);
      return fail_with_errno(saved, false);
    }
    // The size limit is known before anything is reserved.
    struct stat opened;
    const bool known = fstat(fd, &opened) == 0;
    int refused = within_size_limit(size) ? reserve(fd, size) : EFBIG;
    if (refused != 0) {
      give_back(fd, size, known ? &opened : nullptr);
      close(fd);
      if (created) unlink(target);
      std::free(content);
      return fail_with_errno(refused, false);
    }
    int written = write_all(fd, content, static_cast<std::size_t>(size));
    int saved = errno;
    std::free(content);
    if (written != 0 || ftruncate(fd, size) != 0) {
      if (written == 0) saved = errno;
      give_back(fd, size, nullptr);
      close(fd);
      return fail_with_errno(saved, false);
    }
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
    int saved = flushFailed;
    if (inPlace) give_back(fd, size, nullptr);
    close(fd);
    return fail_with_errno(saved, !inPlace);
  }
  // The line tells what this job wrote, so it is read from the written file
  // itself, not from whatever the path names after the rename.
  struct stat now;
  if (fstat(fd, &now) != 0) {
    int saved = errno;
    close(fd);
    return fail_with_errno(saved, !inPlace);
  }
  if (close(fd) != 0) return fail_with_errno(errno, !inPlace);
  int replaced = -1;
  if (!inPlace) {
    if (changed_since(baseTime)) return conflict(true);
    replaced = hold_replaced();
    if (rename(temporary, target) != 0) {
      int saved = errno;
      if (replaced >= 0) close(replaced);
      return fail_with_errno(saved, true);
    }
  }

  char line[64];
  int length = std::snprintf(line, sizeof line, "%lld %lld\n", time_ms(now.st_mtim.tv_sec, now.st_mtim.tv_nsec),
                             static_cast<long long>(now.st_size));
  int status = write_all(1, line, static_cast<std::size_t>(length)) == 0 ? 0 : 1;
  release_replaced(replaced);
  return status;
}

}  // namespace vesk::remote
