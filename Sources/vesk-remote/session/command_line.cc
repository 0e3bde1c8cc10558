/*
 * Runs one of three commands and answers its exit code, after closing descriptors inherited from
 * the parent. attach checks the socket's folder, takes the ".lock" file beside the socket, and
 * tries to connect; it starts a server when the socket is missing or keeper_end proves the old
 * keeper ended, and then hands the connection to AttachClient. The lock spans the connecting and
 * the starting, so that attaches at the same time take turns. kill and alive take no lock.
 */
#include "vesk-remote/session/command_line.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vesk-remote/io.h"
#include "vesk-remote/session/client.h"
#include "vesk-remote/session/files.h"
#include "vesk-remote/session/server.h"
#include "vesk-remote/session/system.h"

namespace vesk::session {

namespace {

// Whether the descriptor is open on this process's own program file: that
// one holds the version's shared lock, which keeps the version from the tidy
// for as long as a session runs.
bool is_own_program(int fd, const struct stat& program) {
  struct stat status;
  return fstat(fd, &status) == 0 && status.st_dev == program.st_dev && status.st_ino == program.st_ino;
}

// The numbers are listed first and closed afterwards, since closing while reading would change the
// folder being read. The folder's own descriptor is left to closedir.
void close_inherited_descriptors() {
  int listed[4096];
  std::size_t count = 0;
  bool complete = false;
  struct stat program;
  const bool knowsProgram = stat("/proc/self/exe", &program) == 0;
  DIR* folder = opendir("/proc/self/fd");
  if (folder) {
    int own = dirfd(folder);
    complete = true;
    while (dirent* entry = readdir(folder)) {
      if (entry->d_name[0] == '.') continue;
      int fd = std::atoi(entry->d_name);
      if (fd <= 2 || fd == own) continue;
      if (knowsProgram && is_own_program(fd, program)) continue;
      if (count == 4095) {
        complete = false;
        break;
      }
      listed[count++] = fd;
    }
    closedir(folder);
  }
  if (complete) {
    for (std::size_t i = 0; i < count; ++i) close(listed[i]);
    return;
  }
  // Without /proc, or with more than 4095 descriptors to close, the numbers from 3 up to the soft
  // limit are tried, stopping below 65536; a limit of 1024 tries 3 to 1023.
  rlimit limit{};
  long last = 65536;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      limit.rlim_cur < static_cast<rlim_t>(last)) {
    last = static_cast<long>(limit.rlim_cur);
  }
  for (long fd = 3; fd < last; ++fd) {
    if (!knowsProgram || !is_own_program(static_cast<int>(fd), program)) close(static_cast<int>(fd));
  }
}

void write_line(const char* line, int n, std::size_t capacity) {
  // snprintf answers the length it wanted, not what it stored: 300 for a buffer of 256 writes 255
  // bytes.
  if (n > 0) remote::write_all(2, line, static_cast<std::size_t>(n) < capacity ? static_cast<std::size_t>(n) : capacity - 1);
}

// The exit code of an attach to a session that lives on another machine.
constexpr int kInUseElsewhere = 75;

int usage() {
  write_text(2, "usage: vesk-session attach <socket> [--cwd DIR] [--argv0 NAME] [--report TAG] -- program args...\n");
  return 64;
}

int attach(int argc, char** argv) {
  const char* socket_path = argv[2];
  StartRequest request{};
  request.socket_path = socket_path;
  request.lock_fd = -1;
  int i = 3;
  while (i + 1 < argc) {
    if (std::strcmp(argv[i], "--cwd") == 0) {
      request.folder = argv[i + 1];
    } else if (std::strcmp(argv[i], "--argv0") == 0) {
      request.argv0 = argv[i + 1];
    } else if (std::strcmp(argv[i], "--report") == 0) {
      request.report_tag = argv[i + 1];
    } else {
      break;
    }
    i += 2;
  }
  // Without "--" and a program, request.program stays null and attach can only join a running
  // session.
  if (i < argc && std::strcmp(argv[i], "--") == 0 && i + 1 < argc) request.program = argv + i + 1;

  if (std::strlen(socket_path) > remote::kMaxSocketPath) {
    errno = ENAMETOOLONG;
    die("socket path");
  }
  const char* reason = nullptr;
  if (!private_folder(socket_path, &reason)) {
    char line[kPathSize + 128];
    int n = std::snprintf(line, sizeof line, "vesk-session: the folder of %s %s\n", socket_path, reason);
    write_line(line, n, sizeof line);
    return 70;
  }

  int attach_lock = -1;
  char lock_path[kPathSize];
  if (session_path(lock_path, socket_path, ".lock")) {
    attach_lock = open(lock_path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    // Waits while another attach holds it. When the file can't be opened, attach goes on without a
    // lock.
    if (attach_lock >= 0) {
      while (flock(attach_lock, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }

  int fd = -1;
  pid_t peer = 0;
  int last_error = 0;
  bool must_start = false;
  bool elsewhere = false;
  int unreadable = 0;
  // Errors other than a missing or refused socket are tried again for about 5 seconds (250 times
  // 20 ms).
  for (int attempt = 0; attempt < 250; ++attempt) {
    fd = connect_session(socket_path, &peer);
    if (fd >= 0) break;
    last_error = errno;
    if (last_error == ENOENT) {
      must_start = true;
      break;
    }
    // A refused connection means nobody listens here: the keeper has ended,
    // or it runs on another machine that shares the folder. Its socket goes
    // only when its end is proved.
    if (last_error == ECONNREFUSED) {
      // The refused socket's identity goes into request.stale, so the request to start a server
      // carries which socket was judged.
      const KeeperEnd end = keeper_end(socket_path, &request.stale, &unreadable);
      must_start = end == KeeperEnd::ended;
      elsewhere = !must_start;
      break;
    }
    sleep_ms(20);
  }
  if (elsewhere) {
    if (attach_lock >= 0) close(attach_lock);
    char line[kPathSize + 160];
    // Which keeper owns the socket is told by that file alone: without it, the cause is named.
    int n = unreadable != 0
                ? std::snprintf(line, sizeof line,
                                "vesk-session: the session at %s can't be checked: its .server file can't be opened (%s)\n",
                                socket_path, std::strerror(unreadable))
                : std::snprintf(line, sizeof line, "vesk-session: the session at %s is in use elsewhere\n", socket_path);
    write_line(line, n, sizeof line);
    return kInUseElsewhere;
  }
  if (fd < 0 && must_start && request.program) {
    request.lock_fd = attach_lock;
    winsize size{};
    if (!terminal_size(&size)) {
      size = winsize{};
      size.ws_row = 24;
      size.ws_col = 80;
    }
    request.size = size;
    start_server(request);
    for (int attempt = 0; attempt < 100; ++attempt) {
      fd = connect_session(socket_path, &peer);
      if (fd >= 0) break;
      last_error = errno;
      sleep_ms(20);
    }
    if (fd >= 0) {
      // (A session whose program failed at once is gone already: no wait then.)
      for (int check = 0; check < 100 && read_pid_file(socket_path, ".server") <= 0 && access(socket_path, F_OK) == 0;
           ++check) {
        // keeper_end takes a missing ".server" file for an ended keeper, so the lock is kept until
        // that file can be read, for about 2 seconds at most.
        sleep_ms(20);
      }
    }
  }
  if (attach_lock >= 0) close(attach_lock);
  if (fd < 0) {
    errno = last_error;
    if (request.program) die("connect");
    char line[kPathSize + 64];
    int n = std::snprintf(line, sizeof line, "vesk-session: nothing is running at %s\n", socket_path);
    write_line(line, n, sizeof line);
    return 3;
  }

  AttachClient client(fd, peer);
  client.run();
}

int kill_session(const char* socket_path) {
  int fd = connect_session(socket_path, nullptr);
  if (fd < 0) return 3;
  // An empty "K" frame. Reading on until the connection ends makes the return wait for the server
  // to let go; output arriving meanwhile is discarded.
  const unsigned char frame[3] = {'K', 0, 0};
  remote::write_all(fd, frame, sizeof frame);
  char discard[4096];
  for (;;) {
    ssize_t n = read(fd, discard, sizeof discard);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
  }
  close(fd);
  return 0;
}

// Process ids decide first, and a connection is tried only when they leave doubt. Errors other
// than refused or missing answer 0, so a session in doubt counts as alive.
int alive(const char* socket_path) {
  Liveness state = server_state(socket_path);
  if (state == Liveness::live) return 0;
  if (state == Liveness::gone) return 1;
  int fd = connect_session(socket_path, nullptr);
  if (fd >= 0) {
    close(fd);
    return 0;
  }
  return errno == ECONNREFUSED || errno == ENOENT ? 1 : 0;
}

}  // namespace

// Closing comes first, before the commands open descriptors of their own.
int run_session(int argc, char** argv) {
  close_inherited_descriptors();
  if (argc >= 3 && std::strcmp(argv[1], "attach") == 0) return attach(argc, argv);
  if (argc == 3 && std::strcmp(argv[1], "kill") == 0) return kill_session(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "alive") == 0) return alive(argv[2]);
  return usage();
}

}  // namespace vesk::session
