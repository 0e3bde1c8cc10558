/*
 * Writes, reads and removes the small files beside a session's socket, and tells from them whether
 * its keeper still lives. Files are written under a temporary name and renamed, so a reader does
 * not meet half a line, and the identity returned tells remove_files which files are the keeper's
 * own. keeper_end goes by the lock held on ".server", and by machine name and process id only
 * where locks don't work; server_state goes by process ids alone. Where the files leave doubt, the
 * answer is elsewhere or unknown rather than ended or gone.
 */
#include "vesk-remote/session/files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vesk-remote/io.h"

namespace vesk::session {

namespace {

// The text of /proc/<id>/stat after the command name's closing parenthesis
// (the name may hold any byte); false when unreadable.
bool stat_fields(long id, char* text, std::size_t capacity, const char** after_name) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%ld/stat", id);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t n;
  do {
    n = read(fd, text, capacity - 1);
  } while (n < 0 && errno == EINTR);
  close(fd);
  if (n <= 0) return false;
  text[n] = 0;
  // The last parenthesis counts, as the name may hold one: "12 (a) b) S 1" leaves " S 1".
  const char* close_paren = std::strrchr(text, ')');
  if (!close_paren) return false;
  *after_name = close_paren + 1;
  return true;
}

// The parent of a process, or -1 when unreadable.
long parent_of(long id) {
  char text[1024];
  const char* fields = nullptr;
  if (!stat_fields(id, text, sizeof text, &fields)) return -1;
  int parent = -1;
  if (std::sscanf(fields, " %*c %d", &parent) != 1) return -1;
  return parent;
}

// Whether the process has ended and waits for its parent to reap it.
bool ended_unreaped(long id) {
  char text[1024];
  const char* fields = nullptr;
  if (!stat_fields(id, text, sizeof text, &fields)) return false;
  char state = 0;
  return std::sscanf(fields, " %c", &state) == 1 && (state == 'Z' || state == 'X');
}

// This machine's name as keepers write it: the kernel's boot id where the
// system has one (two machines may share a host name), else the host name.
// Spaces and line ends never enter it.
bool machine_name(char* buffer, std::size_t capacity) {
  ssize_t n = -1;
  // A boot id changes with each start of the machine, so a file from before a restart does not
  // match.
  int fd = open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    do {
      n = read(fd, buffer, capacity - 1);
    } while (n < 0 && errno == EINTR);
    close(fd);
  }
  if (n <= 0) {
    if (gethostname(buffer, capacity - 1) != 0) return false;
    // A cut host name may lack its end, so the last byte is set to zero.
    buffer[capacity - 1] = 0;
    n = static_cast<ssize_t>(std::strlen(buffer));
  }
  buffer[n] = 0;
  for (char* c = buffer; *c; ++c) {
    if (*c == ' ' || *c == '\n' || *c == '\r' || *c == '\t') {
      *c = 0;
      break;
    }
  }
  return buffer[0] != 0;
}

}  // namespace

bool session_path(char* buffer, const char* socket_path, const char* suffix) {
  int n = std::snprintf(buffer, kPathSize, "%s%s", socket_path, suffix);
  return n > 0 && static_cast<std::size_t>(n) < kPathSize;
}

FileIdentity identity_of(const char* path) {
  struct stat status;
  // lstat looks at a link itself, not its target. A missing file gives an empty identity.
  if (lstat(path, &status) != 0) return {};
  return {static_cast<unsigned long long>(status.st_dev), static_cast<unsigned long long>(status.st_ino)};
}

FileIdentity write_pid_file(const char* socket_path, const char* suffix, long id) {
  char target[kPathSize], temporary[kPathSize + 32];
  if (!session_path(target, socket_path, suffix)) return {};
  std::snprintf(temporary, sizeof temporary, "%s.%d.tmp", target, static_cast<int>(getpid()));
  // A leftover of the same name would make O_EXCL fail.
  unlink(temporary);
  int fd = open(temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return {};
  char text[32];
  int n = std::snprintf(text, sizeof text, "%ld\n", id);
  bool ok = remote::write_all(fd, text, static_cast<std::size_t>(n)) == 0;
  struct stat status;
  FileIdentity written;
  // A rename keeps device and inode, so what is read here is also the identity at the final name.
  if (ok && fstat(fd, &status) == 0) {
    written = {static_cast<unsigned long long>(status.st_dev), static_cast<unsigned long long>(status.st_ino)};
  }
  // Some file systems report a failed write only at close.
  if (close(fd) != 0) ok = false;
  if (!ok || rename(temporary, target) != 0) {
    unlink(temporary);
    return {};
  }
  return written;
}

// Differs from write_pid_file in that the descriptor stays open in *held: closing it would give up
// the lock that tells keeper_end the keeper lives. The caller must keep it for the keeper's
// lifetime. On failure *held is -1.
FileIdentity write_server_file(const char* socket_path, long id, int* held) {
  *held = -1;
  char target[kPathSize], temporary[kPathSize + 32];
  if (!session_path(target, socket_path, ".server")) return {};
  std::snprintf(temporary, sizeof temporary, "%s.%d.tmp", target, static_cast<int>(getpid()));
  unlink(temporary);
  int fd = open(temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return {};
  // Locked before it has the name: at the name, a keeper's file is never seen unheld while it lives.
  (void)flock(fd, LOCK_EX | LOCK_NB);
  char machine[256];
  // Keeps the line at a number, a space and a name, the form keeper_end parses.
  if (!machine_name(machine, sizeof machine)) std::strcpy(machine, "-");
  char text[320];
  int n = std::snprintf(text, sizeof text, "%ld %s\n", id, machine);
  bool ok = n > 0 && static_cast<std::size_t>(n) < sizeof text &&
            remote::write_all(fd, text, static_cast<std::size_t>(n)) == 0;
  struct stat status;
  FileIdentity written;
  if (ok && fstat(fd, &status) == 0) {
    written = {static_cast<unsigned long long>(status.st_dev), static_cast<unsigned long long>(status.st_ino)};
  }
  if (!ok || rename(temporary, target) != 0) {
    unlink(temporary);
    close(fd);
    return {};
  }
  *held = fd;
  return written;
}

// The socket's identity is taken before its keeper is judged, so a socket put there later does not
// pass for the judged one. An ended keeper lets attach start a new server, so unclear cases answer
// elsewhere or unreadable.
KeeperEnd keeper_end(const char* socket_path, FileIdentity* socket, int* error) {
  *socket = identity_of(socket_path);
  *error = 0;
  char path[kPathSize];
  if (!session_path(path, socket_path, ".server")) return KeeperEnd::elsewhere;
  // O_NONBLOCK keeps a FIFO at this name from blocking the open; the regular file test below then
  // turns it away.
  int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return KeeperEnd::ended;
    *error = errno;
    return KeeperEnd::unreadable;
  }
  struct stat opened;
  if (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
    close(fd);
    return KeeperEnd::elsewhere;
  }
  // Held by no one, and still the file at the name: its keeper has ended, wherever it ran.
  if (flock(fd, LOCK_SH | LOCK_NB) == 0) {
    // Another keeper may have renamed its file into place between the open and the lock; the lock
    // on the old file would then say nothing about it.
    const FileIdentity now = identity_of(path);
    close(fd);
    return now.device == opened.st_dev && now.inode == opened.st_ino ? KeeperEnd::ended : KeeperEnd::elsewhere;
  }
  if (errno == EWOULDBLOCK) {
    close(fd);
    return KeeperEnd::elsewhere;
  }
  // Storage without locks: only a keeper of this machine can be looked for.
  char text[320];
  ssize_t n;
  do {
    n = read(fd, text, sizeof text - 1);
  } while (n < 0 && errno == EINTR);
  close(fd);
  if (n <= 0) return KeeperEnd::elsewhere;
  text[n] = 0;
  char* end = nullptr;
  long id = std::strtol(text, &end, 10);
  if (end == text || id <= 0 || id > 0x7fffffff || *end != ' ') return KeeperEnd::elsewhere;
  char* named = end + 1;
  char* line_end = std::strchr(named, '\n');
  if (line_end == nullptr) return KeeperEnd::elsewhere;
  *line_end = 0;
  char machine[256];
  if (!machine_name(machine, sizeof machine) || std::strcmp(named, machine) != 0) return KeeperEnd::elsewhere;
  // Only ESRCH proves the end: EPERM means that a process exists. A number used again by another
  // process gives elsewhere.
  return kill(static_cast<pid_t>(id), 0) != 0 && errno == ESRCH ? KeeperEnd::ended : KeeperEnd::elsewhere;
}

// Answers 0 for a missing, empty or malformed file. Text after the number is ignored, so
// ".server", with its machine name, can be read here too.
long read_pid_file(const char* socket_path, const char* suffix) {
  char path[kPathSize];
  if (!session_path(path, socket_path, suffix)) return 0;
  int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[32];
  ssize_t n;
  do {
    n = read(fd, text, sizeof text - 1);
  } while (n < 0 && errno == EINTR);
  close(fd);
  if (n <= 0) return 0;
  text[n] = 0;
  char* end = nullptr;
  long id = std::strtol(text, &end, 10);
  if (end == text || id < 0 || id > 0x7fffffff) return 0;
  return id;
}

void remove_files(const char* socket_path, const OwnFiles& own) {
  char path[kPathSize];
  auto remove = [](const char* at, const FileIdentity& made) {
    if (made.inode != 0) remote::remove_judged(at, made.device, made.inode);
  };
  remove(socket_path, own.socket);
  if (session_path(path, socket_path, ".pid")) remove(path, own.pid);
  if (session_path(path, socket_path, ".server")) remove(path, own.server);
}

Liveness session_process(long id) {
  if (id <= 0) return Liveness::unknown;
  if (kill(static_cast<pid_t>(id), 0) != 0 && errno == ESRCH) return Liveness::gone;
  // A killed keeper whose parent has not reaped it yet still answers the
  // signal test, but it listens and serves no more.
  if (ended_unreaped(id)) return Liveness::gone;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%ld/comm", id);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Liveness::unknown;
  char name[256];
  ssize_t n = read(fd, name, 255);
  close(fd);
  if (n <= 0) return Liveness::unknown;
  // The process id may belong to another program by now, so the name must begin with "vesk-".
  return n >= 5 && std::memcmp(name, "vesk-", 5) == 0 ? Liveness::live : Liveness::gone;
}

Liveness server_state(const char* socket_path) {
  long server = read_pid_file(socket_path, ".server");
  if (server > 0) return session_process(server);
  long program = read_pid_file(socket_path, ".pid");
  if (program <= 0) return Liveness::unknown;
  long parent = parent_of(program);
  if (parent < 0) return Liveness::unknown;
  // The program is a child of its keeper, so parent 1 means the keeper ended and init took the
  // program over.
  if (parent == 1) return Liveness::gone;
  if (parent > 1) return session_process(parent) == Liveness::live ? Liveness::live : Liveness::unknown;
  return Liveness::unknown;
}

int connect_session(const char* socket_path, pid_t* peer) {
  int fd = remote::connect_to(socket_path);
  if (fd < 0) return -1;
  ucred credentials{};
  socklen_t length = sizeof credentials;
  // The kernel names the user at the other end; a socket served by another user is refused. errno
  // is set after close, which may change it.
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || credentials.uid != geteuid()) {
    close(fd);
    errno = EACCES;
    return -1;
  }
  if (peer) *peer = credentials.pid;
  return fd;
}

bool private_folder(const char* socket_path, const char** reason) {
  char folder[kPathSize];
  const char* slash = std::strrchr(socket_path, '/');
  if (!slash) {
    std::strcpy(folder, ".");
  } else if (slash == socket_path) {
    std::strcpy(folder, "/");
  } else {
    std::size_t length = static_cast<std::size_t>(slash - socket_path);
    if (length >= kPathSize) length = kPathSize - 1;
    std::memcpy(folder, socket_path, length);
    folder[length] = 0;
  }
  // lstat makes a link show as one instead of as its target. Mode 0750 leaves 050 under the mask
  // 077 and is refused, 0700 leaves 0.
  struct stat status {};
  // A folder that can't be looked at passes here, and *reason stays unset.
  if (lstat(folder, &status) != 0) return true;
  if (S_ISLNK(status.st_mode)) {
    *reason = "is a link";
  } else if (!S_ISDIR(status.st_mode)) {
    *reason = "is not a folder";
  } else if (status.st_uid != geteuid()) {
    *reason = "belongs to another user";
  } else if ((status.st_mode & 077) != 0) {
    *reason = "is open to other users (it must have mode 0700)";
  } else {
    return true;
  }
  return false;
}

}  // namespace vesk::session
