#include "vesk-remote/fetch_job.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "vesk-remote/git_guard.h"
#include "vesk-remote/io.h"
#include "vesk-remote/listing.h"

namespace vesk::remote {

namespace {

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

  // Looked at through a handle that opens nothing (links followed, as a read
  // of the path follows them): what is no regular file, a device or a pipe,
  // is judged without being opened.
  const int handle = open(path, O_PATH | O_CLOEXEC);
  const int openError = errno;
  struct stat opened {};
  const bool isOpen = handle >= 0 && fstat(handle, &opened) == 0;
  const int openFailure = isOpen ? 0 : handle >= 0 ? errno : openError;
  // A regular file is read from that same handle: the record and the bytes
  // both come from this file, whatever takes its name meanwhile.
  const int fd = isOpen && S_ISREG(opened.st_mode) ? gitguard::reopenRegular(handle, AT_FDCWD, path, true, opened) : -1;
  const int readFailure = errno;
  if (handle >= 0) close(handle);
  struct stat own {};
  const bool named = lstat(path, &own) == 0;
  const int lookError = errno;
  // Only a path that names nothing is gone; one that can't be looked at
  // (too long, a folder on the way that can't be searched) is an error.
  if (!isOpen && !named && lookError != ENOENT && lookError != ENOTDIR) return refuse(fd, std::strerror(lookError));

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
  if (fd < 0) return refuse(fd, readFailure == ESTALE ? "It was replaced while being opened" : std::strerror(readFailure));
  if (!send_start(fd, static_cast<long long>(opened.st_size) + 1)) return refuse(fd, std::strerror(errno));
  close(fd);
  return 0;
}

}  // namespace vesk::remote
