#include "vesk-remote/fetch_job.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "vesk-remote/io.h"
#include "vesk-remote/listing.h"

namespace vesk::remote {

namespace {

// A file this large is sent through a larger pipe, spliced.
constexpr long long kLargeFile = 1024 * 1024;
constexpr int kOutputPipeSize = 1024 * 1024;

// Sends at most `most` bytes of the file from its offset: moved into
// standard output inside the kernel where that is a pipe, else (or once it
// would wait) read and written. False when a read or a write failed.
bool send_file(int fd, long long most) {
  long long left = most;
  while (left > 0) {
    const std::size_t ask = left < kLargeFile ? static_cast<std::size_t>(left) : static_cast<std::size_t>(kLargeFile);
    const ssize_t n = splice(fd, nullptr, 1, nullptr, ask, SPLICE_F_MOVE | SPLICE_F_MORE);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (n == 0) return true;
    left -= n;
  }
  return left == 0 || send_start(fd, left);
}

int refuse(int fd, const char* why) {
  if (fd >= 0) close(fd);
  Output& errors = errors_out();
  errors.put("vesk-remote fetch: ");
  errors.put(why);
  errors.put('\n');
  errors.flush();
  return 1;
}

}  // namespace

int run_fetch(int argc, char** argv) {
  if (argc != 3 || argv[1][0] != '/') return 64;
  const long long limit = whole_number(argv[2]);
  if (limit < 0) return 64;
  signal(SIGPIPE, SIG_IGN);
  const char* path = argv[1];

  // Opened once, as a read of the path opens it: the record and the bytes
  // both come from this file, whatever takes its name meanwhile.
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  const int openError = errno;
  struct stat opened {};
  const bool isOpen = fd >= 0 && fstat(fd, &opened) == 0;
  const int openFailure = isOpen ? 0 : fd >= 0 ? errno : openError;
  struct stat own {};
  const bool named = lstat(path, &own) == 0;

  // The status the record's size comes from.
  struct stat target {};
  const struct stat* sized = &opened;
  Output& record = errors_out();
  record.put(kFetchRecordStart);
  if (isOpen) {
    const bool link = named && S_ISLNK(own.st_mode);
    write_entry_record(record, link ? own : opened, link ? &opened : nullptr, path);
  } else if (named) {
    const bool leads = S_ISLNK(own.st_mode) && stat(path, &target) == 0;
    write_entry_record(record, own, leads ? &target : nullptr, path);
    sized = leads ? &target : &own;
  } else {
    write_gone_record(record, path);
  }
  record.put('\n');
  if (!record.flush()) return refuse(fd, std::strerror(EIO));
  if (!isOpen && !named) return kFetchGone;
  if (sized->st_size > limit) {
    if (fd >= 0) close(fd);
    return kFetchTooBig;
  }
  if (!isOpen) return refuse(fd, std::strerror(openFailure));
  if (S_ISDIR(opened.st_mode)) return refuse(fd, std::strerror(EISDIR));
  if (!S_ISREG(opened.st_mode)) return refuse(fd, "Not a regular file");
  // A pipe that holds more lets the file's bytes flow on while the server
  // encrypts what it took (best effort; fails on a non-pipe).
  if (opened.st_size > kLargeFile) (void)fcntl(1, F_SETPIPE_SZ, kOutputPipeSize);
  if (!send_file(fd, static_cast<long long>(opened.st_size) + 1)) return refuse(fd, std::strerror(errno));
  close(fd);
  return 0;
}

}  // namespace vesk::remote
