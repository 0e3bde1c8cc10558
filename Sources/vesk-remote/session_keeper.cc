/*
 * Keeps a program running on a pseudo-terminal while clients come and go, and replays its recent
 * output to the next one. An attach connects to the session socket or, when nobody listens, forks
 * a detached server first; relay then carries bytes between the user's terminal and the socket.
 * The server's poll loop passes program output to the client, the ring and the mode tracker, and
 * client frames through a typed queue to the program. Client frames start with a type byte and a
 * 16-bit length, server frames with a type byte and a 32-bit length, both big-endian. Both sides
 * keep their state in globals.
 */
#include "session_keeper.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "io.h"

namespace vesk::remote {
namespace {

// ---------------------------------------------------------------------------
// Sizes and limits

constexpr std::size_t kRingSize = 4194304;        // replayed output
constexpr std::size_t kTypedSize = 1048576;       // typed input not yet taken
// 65536 bytes below kTypedSize. A client frame carries at most 65535 bytes, so while the queue is
// below this mark the next frame fits whatever its length.
constexpr std::size_t kTypedHoldMark = 983040;    // frames wait while this much is queued
// Must exceed the largest client frame, 3 + 65535 bytes, or such a frame could never become
// complete in the buffer.
constexpr std::size_t kInputSize = 262144;        // client frames held by the server
constexpr std::size_t kChunk = 65536;             // one output frame's payload
constexpr std::size_t kOutgoingSize = 16777216;   // client frames waiting for the socket
// Must hold the largest output frame: 5 header bytes and kChunk make 65541.
constexpr std::size_t kIncomingSize = 65544;      // server frames waiting to be handled
constexpr std::size_t kStdinChunk = 32768;
// Covers one read of kStdinChunk bytes, the few bytes held back before it and the frame headers.
// Splitting at a forget sequence does not add to this, since its 15 bytes give way to at most two
// headers of 3 bytes.
constexpr std::size_t kStdinRoom = 65552;         // queue room needed before reading input
constexpr std::size_t kPathSize = 1100;           // session file paths (at most 1099 bytes)
constexpr int kProtocol = 1;
// How long a session whose program ended waits for its first client.
constexpr double kFirstClientSeconds = 3;

// The sequence the terminal view types to have the session forget its replay.
constexpr char kForget[] = "\x1b_vesk:forget\x1b\\";
// sizeof counts the closing NUL, which is not typed: 16 - 1 = 15 bytes.
constexpr std::size_t kForgetLength = sizeof kForget - 1;
// How long a possible start of it, at the end of a read, waits for the rest:
// briefly for a lone escape (a key of its own), longer once more of it came.
constexpr double kLoneEscapeHoldSeconds = 0.05;
constexpr double kForgetHoldSeconds = 0.5;

// A shell's mark for a line that did not end: dropped from replays.
constexpr char kPartialLineMark[] = "\x1b[1m\x1b[7m%\x1b[27m\x1b[1m\x1b[0m";
constexpr std::size_t kPartialLineMarkLength = sizeof kPartialLineMark - 1;

// The server reads the first two flags, the attach client the third. child_changed and
// size_changed are cleared before their work starts, so a signal that arrives during the work sets
// them again and is not lost.
volatile sig_atomic_t child_changed = 0;
volatile sig_atomic_t interrupt_coming = 0;
volatile sig_atomic_t size_changed = 0;

void on_child(int) { child_changed = 1; }
void on_interrupt_coming(int) { interrupt_coming = 1; }
void on_resize(int) { size_changed = 1; }

// Leaves SA_RESTART out, so a signal wakes a blocked call with EINTR and the loop around it gets
// to see the flag.
void set_handler(int signal_number, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  sigaction(signal_number, &action, nullptr);
}

// Keeps the low 16 bits, so a caller must hold a length to 65535 or the receiver would lose its
// place in the stream.
void put_u16(unsigned char* p, unsigned value) {
  p[0] = static_cast<unsigned char>(value >> 8);
  p[1] = static_cast<unsigned char>(value);
}

void put_u32(unsigned char* p, std::uint32_t value) {
  p[0] = static_cast<unsigned char>(value >> 24);
  p[1] = static_cast<unsigned char>(value >> 16);
  p[2] = static_cast<unsigned char>(value >> 8);
  p[3] = static_cast<unsigned char>(value);
}

unsigned get_u16(const unsigned char* p) { return static_cast<unsigned>(p[0]) << 8 | p[1]; }

// The bytes are widened before the shift, because 0x80 << 24 does not fit in an int.
std::uint32_t get_u32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

void write_text(int fd, const char* text) { write_all(fd, text, std::strlen(text)); }

// Writes "vesk-session: <step>: <system error>" and exits 70.
[[noreturn]] void die(const char* step) {
  char line[512];
  // errno is read here, before the write that could change it. The write below is capped at 511
  // bytes because snprintf answers the length the whole text would need.
  int n = std::snprintf(line, sizeof line, "vesk-session: %s: %s\n", step, std::strerror(errno));
  if (n > 0) write_all(2, line, static_cast<std::size_t>(n) < sizeof line ? static_cast<std::size_t>(n) : sizeof line - 1);
  exit(70);
}

void sleep_ms(int ms) {
  // 1500 ms becomes 1 s and 500000000 ns; tv_nsec has to stay below one second.
  timespec t{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  // The second argument receives the time left, so an interrupted sleep goes on with the remainder
  // instead of starting again.
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

// ---------------------------------------------------------------------------
// Session files

// Builds socket + suffix; false when it would not fit.
bool session_path(char* buffer, const char* socket_path, const char* suffix) {
  // snprintf answers the full length needed. At n == 1100 the last byte has already given way to
  // the NUL, so the cut path is refused rather than used for another file.
  int n = std::snprintf(buffer, kPathSize, "%s%s", socket_path, suffix);
  return n > 0 && static_cast<std::size_t>(n) < kPathSize;
}

// Replaces the file through a temporary file and a rename, so that readers
// never see a partial number; the target keeps its old content on failure.
void write_pid_file(const char* socket_path, const char* suffix, long id) {
  char target[kPathSize], temporary[kPathSize + 32];
  if (!session_path(target, socket_path, suffix)) return;
  std::snprintf(temporary, sizeof temporary, "%s.%d.tmp", target, static_cast<int>(getpid()));
  // A leftover of an earlier process with the same id would make O_EXCL fail below.
  unlink(temporary);
  int fd = open(temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  char text[32];
  int n = std::snprintf(text, sizeof text, "%ld\n", id);
  bool ok = write_all(fd, text, static_cast<std::size_t>(n)) == 0;
  // An error reported at close counts as a failed write, so a file that may be incomplete does not
  // replace the target.
  if (close(fd) != 0) ok = false;
  if (!ok || rename(temporary, target) != 0) unlink(temporary);
}

// Answers 0 for a missing, empty, non-numeric or out-of-range file, so callers must take 0 as
// "unknown" and not as a process id.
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
  // At most 31 bytes were read, which leaves the last place for the NUL that strtol needs.
  text[n] = 0;
  char* end = nullptr;
  long id = std::strtol(text, &end, 10);
  if (end == text || id < 0 || id > 0x7fffffff) return 0;
  return id;
}

// The ".lock" file stays. If it were removed while one attach holds its lock, the next attach
// would create and lock a new file of the same name, and both would go on at once.
void remove_files(const char* socket_path) {
  char path[kPathSize];
  unlink(socket_path);
  if (session_path(path, socket_path, ".pid")) unlink(path);
  if (session_path(path, socket_path, ".server")) unlink(path);
}

// 0 unknown, 1 a session keeper, 2 not one.
int session_process(long id) {
  if (id <= 0) return 0;
  // Signal 0 only tests for existence. Errors other than ESRCH do not prove the process gone, so
  // the check goes on to its name.
  if (kill(static_cast<pid_t>(id), 0) != 0 && errno == ESRCH) return 2;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%ld/comm", id);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char name[256];
  ssize_t n = read(fd, name, 255);
  close(fd);
  if (n <= 0) return 0;
  // A live id alone proves nothing, since the kernel reuses ids; a process whose name lacks this
  // start counts as not a keeper.
  return n >= 5 && std::memcmp(name, "vesk-", 5) == 0 ? 1 : 2;
}

// The parent of a process from /proc, or -1 when unreadable.
long parent_of(long id) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%ld/stat", id);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char text[1024];
  ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return -1;
  text[n] = 0;
  // The name in parentheses may itself contain spaces or parentheses, so parsing starts after the
  // last one: "12 (a) b) S 7" gives parent 7.
  const char* close_paren = std::strrchr(text, ')');
  if (!close_paren) return -1;
  int parent = -1;
  if (std::sscanf(close_paren + 1, " %*c %d", &parent) != 1) return -1;
  return parent;
}

// 0 unknown, 1 a live session server owns the socket, 2 no live server.
int server_state(const char* socket_path) {
  // The server's own id is the direct evidence. Without it the program's parent is examined, since
  // the server is the process that forked the program.
  long server = read_pid_file(socket_path, ".server");
  if (server > 0) return session_process(server);
  long program = read_pid_file(socket_path, ".pid");
  if (program <= 0) return 0;
  long parent = parent_of(program);
  if (parent < 0) return 0;
  // A program whose parent ended is handed to process 1, so its server is gone. It may also be
  // handed to another process that adopts orphans; the next line then answers unknown instead of
  // "no live server".
  if (parent == 1) return 2;
  if (parent > 1) return session_process(parent) == 1 ? 1 : 0;
  return 0;
}

// Connects to a session socket and checks that the peer runs as this user.
// Answers the descriptor, or -1 with errno set (EACCES for another user's
// socket); *peer gets the peer's process id as the kernel reports it.
int connect_session(const char* socket_path, pid_t* peer) {
  int fd = connect_to(socket_path);
  if (fd < 0) return -1;
  ucred credentials{};
  socklen_t length = sizeof credentials;
  // geteuid is compared with the user the kernel recorded for the peer, not with anything the peer
  // sends.
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || credentials.uid != geteuid()) {
    close(fd);
    // Set after close, which may change errno itself; callers choose their next step by this
    // value.
    errno = EACCES;
    return -1;
  }
  if (peer) *peer = credentials.pid;
  return fd;
}

// The folder holding the session files must be the user's own, closed to
// others, and not a link. Answers false (with a reason) when it exists and is
// not; a missing folder is left to the steps that follow.
bool private_folder(const char* socket_path, const char** reason) {
  char folder[kPathSize];
  // "/a/b/s" gives the folder "/a/b", "/s" gives "/" and a plain "s" gives ".".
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
  struct stat status {};
  // lstat describes the link itself; stat would follow it and the first check below could not
  // succeed.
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

// ---------------------------------------------------------------------------
// Terminal modes and the state report

constexpr int kTrackedModes[17] = {1, 7, 12, 25, 47, 1000, 1002, 1003, 1004, 1005, 1006, 1015, 1047, 1048, 1049, 2004, 2026};

// Follows the program's output and remembers the latest setting of each mode in kTrackedModes: 0
// not seen, 1 set, -1 reset. parse_state is 0 in text, 1 after an escape, 2 inside a control
// sequence, 3 inside a string and 4 after an escape in a string. It lives across calls to scan, so
// a sequence split between two reads is still recognised.
struct ModeTracker {
  signed char mode_state[17] = {};
  // -1 means there is no level to put back; 0 is a real level and is restored.
  int kitty_level = -1;
  int parse_state = 0;
  char csi[32] = {};
  int csi_length = 0;

  // Applies one finished control sequence. csi holds what stood between "[" and the final byte, so
  // "?1;25" with final h sets modes 1 and 25. Numbers outside the table have no effect.
  void act(unsigned char final) {
    // scan stores at most 31 bytes, so index 31 is free for the NUL.
    csi[csi_length] = 0;
    if ((final == 'h' || final == 'l') && csi_length > 0 && csi[0] == '?') {
      const char* p = csi + 1;
      while (*p) {
        char* end = nullptr;
        long number = std::strtol(p, &end, 10);
        if (end != p) {
          for (int i = 0; i < 17; ++i) {
            if (kTrackedModes[i] == number) mode_state[i] = final == 'h' ? 1 : -1;
          }
          p = end;
        }
        while (*p && *p != ';') ++p;
        if (*p == ';') ++p;
      }
    } else if (final == 'u' && csi_length > 0 && csi[0] == '>') {
      // One level is kept, not a stack: a later value replaces it, and the "<" form clears it.
      kitty_level = static_cast<int>(std::strtol(csi + 1, nullptr, 10));
    } else if (final == 'u' && csi_length > 0 && csi[0] == '<') {
      kitty_level = -1;
    }
  }

  // Consumes all bytes and answers nothing; results land in mode_state and kitty_level. Running
  // out of input in any state is normal, and the next call goes on from there.
  void scan(const unsigned char* bytes, std::size_t count) {
    const unsigned char* end = bytes + count;
    const unsigned char* p = bytes;
    while (p < end) {
      switch (parse_state) {
        case 0: {
          // Plain text up to the next escape.
          while (p < end && *p != 0x1b) ++p;
          if (p == end) return;
          ++p;
          parse_state = 1;
          break;
        }
        case 1: {
          unsigned char byte = *p++;
          if (byte == '[') {
            parse_state = 2;
            csi_length = 0;
          } else if (byte == 'P' || byte == ']' || byte == '^' || byte == '_') {
            // The string's content is skipped, so text in it that looks like parameters cannot
            // change a mode.
            parse_state = 3;
          } else {
            parse_state = 0;
          }
          break;
        }
        case 2:
          while (p < end) {
            unsigned char byte = *p++;
            // Bytes from 0x40 to 0x7e end a control sequence; those before it are parameters. Only
            // h, l and u matter to the tracker, but the others must end the sequence too.
            if (byte >= 0x40 && byte <= 0x7e) {
              parse_state = 0;
              if (byte == 'h' || byte == 'l' || byte == 'u') act(byte);
              break;
            }
            // Extra parameter bytes are dropped while parsing continues, so an overlong sequence
            // cannot overrun csi and its end is still found.
            if (csi_length < 31) csi[csi_length++] = static_cast<char>(byte);
          }
          break;
        case 3:
          while (p < end && parse_state == 3) {
            unsigned char byte = *p++;
            if (byte == 0x1b) {
              parse_state = 4;
            } else if (byte == 0x07) {
              parse_state = 0;
            }
          }
          break;
        default:
          // An escape ends the string only together with a backslash; with another byte the string
          // goes on.
          parse_state = *p++ == '\\' ? 0 : 3;
          break;
      }
    }
  }

  // The text that puts the tracked modes back; answers its length (< 512).
  std::size_t restoring_text(char* out) const {
    std::size_t length = 0;
    out[0] = 0;
    for (int i = 0; i < 17; ++i) {
      // The longest piece here, such as ESC [ ? 1049 h, has 8 bytes, so with 16 free snprintf does
      // not truncate and its result is the number of bytes written.
      if (mode_state[i] == 0 || length + 16 > 511) continue;
      length += static_cast<std::size_t>(
          std::snprintf(out + length, 512 - length, "\x1b[?%d%c", kTrackedModes[i], mode_state[i] > 0 ? 'h' : 'l'));
    }
    if (kitty_level >= 0 && length + 16 <= 511) {
      length += static_cast<std::size_t>(std::snprintf(out + length, 512 - length, "\x1b[>%du", kitty_level));
    }
    return length;
  }
};

// Appends bytes with controls, space, "%", ";" and DEL written as %XX; stops
// before position + 4 reaches room. Answers the new position.
std::size_t put_encoded(char* out, std::size_t room, std::size_t position, const unsigned char* bytes,
                        std::size_t count) {
  // "a b;c" becomes "a%20b%3Bc". Bytes of 0x80 and above pass unchanged, which keeps UTF-8 names
  // readable, and the NULs between the words of a command line become %00.
  static const char kHex[] = "0123456789ABCDEF";
  for (std::size_t i = 0; i < count; ++i) {
    // Room for the longest step, three bytes and the closing NUL, is checked before each byte, so
    // an escape is not cut in half.
    if (position + 4 >= room) break;
    unsigned char byte = bytes[i];
    if (byte <= 0x20 || byte == '%' || byte == ';' || byte == 0x7f) {
      out[position++] = '%';
      out[position++] = kHex[byte >> 4];
      out[position++] = kHex[byte & 15];
    } else {
      out[position++] = static_cast<char>(byte);
    }
  }
  if (position < room) out[position] = 0;
  return position;
}

// Reads up to capacity bytes of a small /proc file; answers the count (0 on failure).
std::size_t read_proc(long id, const char* leaf, char* out, std::size_t capacity) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%ld/%s", id, leaf);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  std::size_t used = 0;
  // One read may return less than the file holds, so reading goes on to the end or to capacity. No
  // NUL is added; a caller that wants a string must leave room and add it.
  while (used < capacity) {
    ssize_t n = read(fd, out + used, capacity - used);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    used += static_cast<std::size_t>(n);
  }
  close(fd);
  return used;
}

// The foreground process group of the terminal, or the program.
long foreground_of(int master, long program) {
  // A group's id is the process id of its leader, so the result serves as a /proc entry. The
  // program stands in when the terminal has no foreground group to report.
  pid_t group = tcgetpgrp(master);
  return group > 0 ? group : program;
}

bool shell_in_front(int master, long program) {
  static const char* const kShells[8] = {"zsh", "bash", "sh", "dash", "fish", "tcsh", "csh", "ksh"};
  char command[1024];
  std::size_t n = read_proc(foreground_of(master, program), "cmdline", command, sizeof command - 1);
  // An unreadable or empty command line counts as "not a shell", so set_size then makes its
  // two-step change.
  if (n == 0) return false;
  command[n] = 0;  // the first word ends at its NUL
  const char* slash = std::strrchr(command, '/');
  // "/bin/bash" is compared as "bash", and the leading dash of a login shell, as in "-zsh", is
  // skipped next.
  const char* name = slash ? slash + 1 : command;
  if (*name == '-') ++name;
  for (const char* shell : kShells) {
    if (std::strcmp(name, shell) == 0) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// The server

struct Server {
  const char* socket_path = nullptr;
  const char* report_tag = nullptr;
  int listener = -1;
  int master = -1;
  int client = -1;
  pid_t program = -1;
  // Stays -1 until the program is reaped. After that it is the exit code, or 128 plus the signal
  // number: 137 for signal 9.
  int exit_status = -1;
  bool done = false;

  unsigned char* ring = nullptr;
  // Byte i of the kept output lies at (ring_start + i) % kRingSize, oldest first, and ring_count
  // does not exceed kRingSize.
  std::size_t ring_start = 0, ring_count = 0;
  unsigned char* typed = nullptr;
  // Unlike the ring this queue does not wrap: the waiting bytes are one run from typed_start,
  // which write can take in a single call.
  std::size_t typed_start = 0, typed_count = 0;
  std::size_t input_count = 0;

  ModeTracker modes;
  char last_report[8192] = {};
  double last_periodic = -1;
  // When the loop first noticed interrupt_coming, or -1 when no announced interrupt is awaited.
  double interrupt_seen = -1;
  double started = 0;
  bool ever_attached = false;
};

Server server;
unsigned char server_input[kInputSize];
// The five bytes in front of the payload let program output be read into place and sent with its
// header in one write. replay_to and drain_after_exit use the same buffer, so its content does not
// outlast a call to them.
unsigned char output_frame[5 + kChunk];

// On failure part of a frame may already be on the stream. The callers therefore close the
// connection instead of sending anything more on it.
int send_frame(int fd, unsigned char type, const void* payload, std::size_t length) {
  unsigned char header[5];
  header[0] = type;
  put_u32(header + 1, static_cast<std::uint32_t>(length));
  if (write_all(fd, header, 5) != 0) return -1;
  if (length > 0 && write_all(fd, payload, length) != 0) return -1;
  return 0;
}

// Also works without a client. Dropping input_count keeps half a frame of the old client from
// being joined to the first bytes of the next one; typed input already queued stays for the
// program.
void close_client() {
  if (server.client >= 0) close(server.client);
  server.client = -1;
  server.input_count = 0;
}

// Adds bytes at the end and gives up the oldest ones when full. With start 0 and count 4194300,
// ten new bytes go 4 to the end and 6 to the front; the count of 4194310 is then cut to 4194304
// and start moves to 6.
__attribute__((noipa)) void ring_append(const unsigned char* bytes, std::size_t count) {
  // Only the last kRingSize bytes could survive, so the earlier ones are skipped and the copy
  // starts in an empty ring.
  if (count >= kRingSize) {
    bytes += count - kRingSize;
    count = kRingSize;
    server.ring_start = 0;
    server.ring_count = 0;
  }
  std::size_t end = (server.ring_start + server.ring_count) % kRingSize;
  std::size_t first = count < kRingSize - end ? count : kRingSize - end;
  std::memcpy(server.ring + end, bytes, first);
  if (count > first) std::memcpy(server.ring, bytes + first, count - first);
  server.ring_count += count;
  if (server.ring_count > kRingSize) {
    server.ring_start = (server.ring_start + server.ring_count - kRingSize) % kRingSize;
    server.ring_count = kRingSize;
  }
}

unsigned char ring_at(std::size_t index) { return server.ring[(server.ring_start + index) % kRingSize]; }

// The length of a partial-line mark run (the mark, spaces, CR SP CR) starting
// at index of the ring, or 0 when none starts there.
std::size_t partial_mark_at(std::size_t index) {
  // index must not exceed ring_count, or the unsigned subtraction would wrap; replay_to's loop
  // keeps to that. The 3 stands for the closing CR SP CR.
  if (server.ring_count - index < kPartialLineMarkLength + 3) return 0;
  for (std::size_t i = 0; i < kPartialLineMarkLength; ++i) {
    if (ring_at(index + i) != static_cast<unsigned char>(kPartialLineMark[i])) return 0;
  }
  std::size_t j = index + kPartialLineMarkLength;
  while (j < server.ring_count && ring_at(j) == ' ') ++j;
  if (server.ring_count - j < 3 || ring_at(j) != '\r' || ring_at(j + 1) != ' ' || ring_at(j + 2) != '\r') return 0;
  return j + 3 - index;
}

// Describes the foreground process to the client inside an ordinary output frame. The command line
// and folder are encoded, because a raw ";" or control byte in them would break the message's
// fields or end it early.
void report_state(bool force) {
  if (server.client < 0 || !server.report_tag) return;
  long foreground = foreground_of(server.master, server.program);
  char folder[4096];
  char link[64];
  std::snprintf(link, sizeof link, "/proc/%ld/cwd", foreground);
  ssize_t folder_length = readlink(link, folder, sizeof folder - 1);
  // The foreground process may have ended or be closed to this user; the program's own folder is
  // used instead, and an empty one if that fails too.
  if (folder_length < 0) {
    std::snprintf(link, sizeof link, "/proc/%ld/cwd", static_cast<long>(server.program));
    folder_length = readlink(link, folder, sizeof folder - 1);
  }
  if (folder_length < 0) folder_length = 0;
  char command[1024];
  std::size_t command_length = read_proc(foreground, "cmdline", command, 1023);

  static char encoded[6000];
  static char message[8192];
  put_encoded(encoded, sizeof encoded, 0, reinterpret_cast<unsigned char*>(folder),
              static_cast<std::size_t>(folder_length));
  int n = std::snprintf(message, sizeof message, "\x1b]6973;n=%s;cwd=%s;fg=%ld;shell=%ld;cmd=", server.report_tag,
                        encoded, foreground, static_cast<long>(server.program));
  if (n <= 0 || n > 8191) return;
  std::size_t length = put_encoded(message, 8190, static_cast<std::size_t>(n),
                                   reinterpret_cast<unsigned char*>(command), command_length);
  message[length++] = 0x07;
  message[length] = 0;
  // The periodic call sends changes only. A new client has seen no earlier report, so
  // accept_client forces one even if nothing changed.
  if (!force && std::strcmp(message, server.last_report) == 0) return;
  std::memcpy(server.last_report, message, length + 1);
  if (send_frame(server.client, 'D', message, length) != 0) close_client();
}

// Sends the replay and the "R" frame to a new connection; false when a send failed.
bool replay_to(int fd) {
  std::size_t start = 0;
  // A full ring may have lost its beginning and can start inside a line or an escape sequence, so
  // the replay starts after an early newline when there is one. The sequences that set the modes
  // may be lost as well, so the tracker's record of them is sent first.
  if (server.ring_count == kRingSize) {
    start = 4097;
    for (std::size_t i = 0; i < 4096; ++i) {
      if (ring_at(i) == '\n') {
        start = i + 1;
        break;
      }
    }
    char modes[512];
    std::size_t length = server.modes.restoring_text(modes);
    if (length > 0 && send_frame(fd, 'D', modes, length) != 0) return false;
  }
  unsigned char* frame = output_frame + 5;
  std::size_t used = 0;
  for (std::size_t i = start; i < server.ring_count;) {
    unsigned char byte = ring_at(i);
    if (byte == 0x1b) {
      // Marks are left out of the replay but stay in the ring, so the search runs anew for each
      // client.
      std::size_t skip = partial_mark_at(i);
      if (skip > 0) {
        i += skip;
        continue;
      }
    }
    frame[used++] = byte;
    ++i;
    if (used == kChunk) {
      if (send_frame(fd, 'D', frame, used) != 0) return false;
      used = 0;
    }
  }
  if (used > 0 && send_frame(fd, 'D', frame, used) != 0) return false;
  unsigned char ready[6];
  // The first byte tells whether the ring held output; the client then ignores typing for a
  // moment. Protocol number and process id follow, which the client requires before it signals the
  // server.
  ready[0] = server.ring_count > 0 ? 1 : 0;
  ready[1] = kProtocol;
  put_u32(ready + 2, static_cast<std::uint32_t>(getpid()));
  return send_frame(fd, 'R', ready, sizeof ready) == 0;
}

void accept_client() {
  int fd = accept4(server.listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || credentials.uid != geteuid()) {
    close(fd);
    return;
  }
  // The newest client wins: the old connection is closed even if the replay to the new one fails
  // afterwards.
  close_client();
  // An interrupt announced by the previous client will not arrive on this connection, and waiting
  // for it would discard the new client's typing.
  interrupt_coming = 0;
  server.interrupt_seen = -1;
  // Client sockets stay blocking here. The limit of 2 s on a blocked send keeps a client that
  // stopped reading from holding up the only thread without end.
  timeval timeout{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  int buffer = 262144;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  if (!replay_to(fd)) {
    close(fd);
    return;
  }
  // Set after the replay and its "R" frame. Program output is not read meanwhile, so live output
  // follows the replay without a gap or a repeat.
  server.client = fd;
  server.ever_attached = true;
  if (server.report_tag) report_state(true);
}

// Takes program output to the client, the ring and the mode tracker (the
// client first, so that it works while this process keeps its records).
void take_output(std::size_t count) {
  // The caller has already read count bytes to this place, at most kChunk of them; the header goes
  // in front without moving them.
  unsigned char* bytes = output_frame + 5;
  if (server.client >= 0) {
    output_frame[0] = 'D';
    put_u32(output_frame + 1, static_cast<std::uint32_t>(count));
    if (write_all(server.client, output_frame, 5 + count) != 0) close_client();
  }
  ring_append(bytes, count);
  server.modes.scan(bytes, count);
}

void read_output() {
  unsigned char* bytes = output_frame + 5;
  ssize_t n = read(server.master, bytes, kChunk);
  if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
  // End of file or another error, such as the EIO that Linux gives once no process holds the
  // terminal's other side, ends the server loop.
  if (n <= 0) {
    server.done = true;
    return;
  }
  std::size_t used = static_cast<std::size_t>(n);
  // A program that writes in small pieces would otherwise cost one frame per piece.
  if (used < 4096) {
    // Join what is ready at once: the master side does not block, so a read
    // that finds nothing answers at once.
    while (used < kChunk) {
      ssize_t m = read(server.master, bytes + used, kChunk - used);
      // This may be an empty terminal or a real error. What was read is delivered first, and an
      // error shows again at the next read.
      if (m <= 0) break;
      used += static_cast<std::size_t>(m);
    }
  }
  take_output(used);
}

// Gives the terminal as much as it takes now. The rest stays queued, and the nonzero typed_count
// makes the loop poll for POLLOUT and call this again.
void write_typed() {
  while (server.typed_count > 0) {
    ssize_t n = write(server.master, server.typed + server.typed_start, server.typed_count);
    if (n > 0) {
      server.typed_start += static_cast<std::size_t>(n);
      server.typed_count -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    // On other errors the terminal will not take the input, so it is dropped rather than retried
    // without end.
    server.typed_count = 0;
    break;
  }
  if (server.typed_count == 0) server.typed_start = 0;
}

// The waiting bytes and the new ones together must fit kTypedSize; handle_frames checks this or
// empties the queue first. With start 1000000, count 10000 and 65535 new bytes the end would lie
// at 1075535, past the buffer, so the 10000 are moved to the front and the new end is 75535.
void queue_typed(const unsigned char* bytes, std::size_t count) {
  if (server.typed_start + server.typed_count + count > kTypedSize) {
    std::memmove(server.typed, server.typed + server.typed_start, server.typed_count);
    server.typed_start = 0;
  }
  std::memcpy(server.typed + server.typed_start + server.typed_count, bytes, count);
  server.typed_count += count;
  write_typed();
}

// The position of the last interrupt, quit or suspend character in bytes,
// when the terminal turns them into signals; else -1.
long interrupt_at(const unsigned char* bytes, std::size_t count) {
  termios settings{};
  if (tcgetattr(server.master, &settings) != 0) return -1;
  // The terminal discards its pending input on these keys unless NOFLSH is set. Without ISIG they
  // are plain bytes, as in most full-screen editors, and nothing may be dropped for them.
  if (!(settings.c_lflag & ISIG) || (settings.c_lflag & NOFLSH)) return -1;
  const cc_t keys[3] = {settings.c_cc[VINTR], settings.c_cc[VQUIT], settings.c_cc[VSUSP]};
  // Searching from the end finds the last such key, and a key of 0 is one that is switched off.
  for (std::size_t i = count; i-- > 0;) {
    for (cc_t key : keys) {
      if (key != 0 && bytes[i] == key) return static_cast<long>(i);
    }
  }
  return -1;
}

// Opens the program's side of the terminal by name, because an input flush there discards what the
// program has not read yet.
void flush_terminal_input() {
  char name[256];
  if (ptsname_r(server.master, name, sizeof name) != 0) return;
  int fd = open(name, O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return;
  tcflush(fd, TCIFLUSH);
  close(fd);
}

// Does for the server's queue what the terminal does for its own: typing before the interrupt is
// discarded. With "abc" waiting and "x", Ctrl-C, "y" arriving, the queue becomes Ctrl-C, "y".
// Emptying it first also guarantees queue_typed its room.
void interrupt_rule(const unsigned char* bytes, std::size_t count) {
  long at = interrupt_at(bytes, count);
  if (at < 0) return;
  server.typed_start = 0;
  server.typed_count = 0;
  flush_terminal_input();
  queue_typed(bytes + at, count - static_cast<std::size_t>(at));
}

void set_size(unsigned rows, unsigned columns) {
  winsize size{};
  size.ws_col = static_cast<unsigned short>(columns);
  // The kernel signals a changed size but not a repeated one. Going through rows - 1 makes the
  // final size a change, so a full-screen program redraws for a client with the same window. One
  // row cannot be reduced, and a shell gets a single change.
  if (!shell_in_front(server.master, server.program) && rows > 1) {
    size.ws_row = static_cast<unsigned short>(rows - 1);
    ioctl(server.master, TIOCSWINSZ, &size);
  }
  size.ws_row = static_cast<unsigned short>(rows);
  ioctl(server.master, TIOCSWINSZ, &size);
}

// False while the program runs or when waitpid fails. After true the id is released, so it must
// not be waited for or signalled as this program again.
bool program_ended(int flags) {
  int status = 0;
  pid_t r = waitpid(server.program, &status, flags);
  if (r != server.program) return false;
  server.exit_status = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
  return true;
}

[[noreturn]] void end_session() {
  pid_t group = tcgetpgrp(server.master);
  // A group of 0 or -1 must not reach kill: negated, they address the server's own group and
  // process 1.
  if (group > 0) kill(-group, SIGHUP);
  kill(-server.program, SIGHUP);
  kill(server.program, SIGHUP);
  bool ended = false;
  // Gives the program up to 20 x 100 ms, about two seconds, to react to the hangup before the kill
  // signals below.
  for (int i = 0; i < 20 && !ended; ++i) {
    ended = program_ended(WNOHANG);
    if (!ended) sleep_ms(100);
  }
  if (group > 0) kill(-group, SIGKILL);
  kill(-server.program, SIGKILL);
  if (!ended) kill(server.program, SIGKILL);  // a reaped id may belong to someone else now
  // The files go first. The exit then closes the client's socket, and that end of file is what
  // kill_session waits for.
  remove_files(server.socket_path);
  _exit(0);
}

// Handles one complete frame other than "D".
void handle_control(unsigned char type, const unsigned char* payload, unsigned length) {
  // "W" carries rows, then columns: the bytes 0 24 0 80 mean 24 by 80. "C" empties the ring but
  // leaves the mode tracker alone, and "K" does not return. Other types, and a "W" of another
  // length, are ignored.
  if (type == 'W' && length == 4) {
    set_size(get_u16(payload), get_u16(payload + 2));
  } else if (type == 'C') {
    server.ring_start = 0;
    server.ring_count = 0;
  } else if (type == 'K') {
    end_session();
  }
}

bool holds_interrupt(const unsigned char* bytes, std::size_t count) { return interrupt_at(bytes, count) >= 0; }

// Handles the complete frames in server_input in order and moves an unfinished rest to the front.
// A typed frame that does not fit the queue stops the work and stays in the buffer, together with
// those behind it.
void handle_frames() {
  unsigned char* in = server_input;
  std::size_t position = 0;
  while (server.input_count - position >= 3) {
    unsigned char type = in[position];
    unsigned length = get_u16(in + position + 1);
    if (server.input_count - position < 3 + static_cast<std::size_t>(length)) break;
    const unsigned char* payload = in + position + 3;
    if (type != 'D') {
      handle_control(type, payload, length);
      position += 3 + length;
      continue;
    }
    // The client has announced an interrupt that is still behind these frames, so typing without a
    // Ctrl-C is discarded until the frame with it arrives. Other frame types were handled above
    // and are not affected.
    if (interrupt_coming && !std::memchr(payload, 0x03, length)) {
      position += 3 + length;
      continue;
    }
    interrupt_coming = 0;
    server.interrupt_seen = -1;
    // With an empty queue the frame goes straight to the terminal, and the interrupt rule is
    // needed only if some of it was left over. With a queue, an interrupt in the frame overrides
    // everything waiting, even when the frame itself would not fit.
    if (server.typed_count == 0) {
      queue_typed(payload, length);
      if (server.typed_count > 0) interrupt_rule(payload, length);
    } else if (kTypedSize - server.typed_count >= length) {
      queue_typed(payload, length);
      interrupt_rule(payload, length);
    } else if (holds_interrupt(payload, length)) {
      interrupt_rule(payload, length);
    } else {
      // No room: look ahead for typed input with an interrupt in it.
      std::size_t later = position + 3 + length;
      std::size_t found = 0;
      bool have = false;
      while (server.input_count - later >= 3) {
        unsigned later_length = get_u16(in + later + 1);
        if (server.input_count - later < 3 + static_cast<std::size_t>(later_length)) break;
        if (in[later] == 'D' && holds_interrupt(in + later + 3, later_length)) {
          found = later;
          have = true;
          break;
        }
        later += 3 + later_length;
      }
      // Nothing here may be skipped, so the frame waits until the terminal takes more. Once
      // server_input is full the loop stops reading the client, which holds the sender back.
      if (!have) break;
      // Drop this frame and the typed input before the interrupt; the
      // other frames in between still take effect.
      std::size_t p = position + 3 + length;
      while (p < found) {
        unsigned l = get_u16(in + p + 1);
        if (in[p] != 'D') handle_control(in[p], in + p + 3, l);
        p += 3 + l;
      }
      // The frame with the interrupt goes through the loop again and now takes one of the branches
      // that apply interrupt_rule.
      position = found;
      continue;
    }
    position += 3 + length;
  }
  if (position > 0) {
    std::memmove(in, in + position, server.input_count - position);
    server.input_count -= position;
  }
}

// Passes on what the program wrote just before it ended, so that it reaches the client before the
// "X" frame. 50 ms without output count as the end.
void drain_after_exit() {
  for (;;) {
    pollfd more{server.master, POLLIN, 0};
    int r = poll(&more, 1, 50);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0 || !(more.revents & (POLLIN | POLLHUP))) break;
    ssize_t n = read(server.master, output_frame + 5, kChunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    take_output(static_cast<std::size_t>(n));
  }
}

[[noreturn]] void server_loop() {
  while (!server.done) {
    pollfd fds[3];
    fds[0] = {server.listener, POLLIN, 0};
    // POLLOUT is asked for only while input waits; a terminal with room would otherwise make every
    // poll return at once.
    fds[1] = {server.master, static_cast<short>(POLLIN | (server.typed_count > 0 ? POLLOUT : 0)), 0};
    nfds_t count = 2;
    // The client polled in this pass; a connection accepted meanwhile replaces it.
    int polled_client = server.client >= 0 && server.input_count < kInputSize ? server.client : -1;
    // With a full input buffer the client is left out, since a read with no room would answer 0
    // and look like a closed connection.
    if (polled_client >= 0) fds[count++] = {polled_client, POLLIN, 0};
    // The timeout lets the periodic report and the interrupt's time limit run when no descriptor
    // is ready.
    int ready = poll(fds, count, 500);
    if (ready < 0) {
      if (errno != EINTR) break;
      // After a signal no descriptor counts as ready, but the pass goes on to look at the flags.
      for (auto& fd : fds) fd.revents = 0;
    }
    if (fds[0].revents & POLLIN) accept_client();
    if (server.client >= 0 && server.report_tag) {
      double now = monotonic_seconds();
      if (server.last_periodic < 0 || now - server.last_periodic >= 0.7) {
        server.last_periodic = now;
        report_state(false);
      }
    }
    if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) read_output();
    if (fds[1].revents & POLLOUT) write_typed();
    bool arrived = false;
    // fds[2] speaks for the client that was polled. accept_client opens the new descriptor before
    // it closes the old one, so the two numbers differ and a replaced client's events are not
    // taken for the new one's.
    if (polled_client >= 0 && server.client == polled_client && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t n = read(server.client, server_input + server.input_count, kInputSize - server.input_count);
      if (n > 0) {
        server.input_count += static_cast<std::size_t>(n);
        arrived = true;
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
        close_client();
      }
    }
    // If no Ctrl-C follows its announcement within 3 seconds, typing is accepted again; otherwise
    // one stray signal would discard the input for good.
    if (interrupt_coming) {
      double now = monotonic_seconds();
      if (server.interrupt_seen < 0) {
        server.interrupt_seen = now;
      } else if (now - server.interrupt_seen > 3) {
        interrupt_coming = 0;
        server.interrupt_seen = -1;
      }
    }
    // Frames held back for lack of room are not looked at again in every pass, only when bytes
    // arrived, an interrupt is announced or the queue has fallen below the mark.
    if (server.client >= 0 && server.input_count >= 3 &&
        (arrived || interrupt_coming || server.typed_count < kTypedHoldMark)) {
      handle_frames();
    }
    if (child_changed) {
      // Cleared before the wait, so a child that changes state afterwards sets it again.
      child_changed = 0;
      if (program_ended(WNOHANG)) {
        drain_after_exit();
        server.done = true;
      }
    }
  }
  // A program that ended at once must still tell the client that started it:
  // wait a little for that first connection.
  if (!server.ever_attached) {
    pollfd first{server.listener, POLLIN, 0};
    double until = server.started + kFirstClientSeconds;
    for (double now = monotonic_seconds(); now < until && server.client < 0; now = monotonic_seconds()) {
      // The extra millisecond rounds up: with 0.4 ms left the product is 0, and poll would return
      // at once again and again.
      int r = poll(&first, 1, static_cast<int>((until - now) * 1000) + 1);
      if (r > 0) accept_client();
      if (r < 0 && errno != EINTR) break;
    }
  }
  // The terminal may close before the child's signal is handled, so the status is still missing
  // here. This wait blocks until the program has ended.
  if (server.exit_status < 0) {
    int status = 0;
    pid_t r;
    do {
      r = waitpid(server.program, &status, 0);
    } while (r < 0 && errno == EINTR);
    server.exit_status = r == server.program ? (WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status)) : 0;
  }
  // Removed before the "X" frame, so a user who attaches again right after the exit does not meet
  // the old socket.
  remove_files(server.socket_path);
  if (server.client >= 0) {
    unsigned char status = static_cast<unsigned char>(server.exit_status);
    send_frame(server.client, 'X', &status, 1);
    close(server.client);
  }
  _exit(0);
}

// The strings are borrowed from the command line. They remain valid in the server because fork
// copies the memory they lie in.
struct StartRequest {
  const char* socket_path;
  const char* folder;
  const char* argv0;
  const char* report_tag;
  char** program;  // path, arguments, null
  winsize size;
  int lock_fd;
};

// Becomes the server in the detached process. Its order matters: listen before the pipe closes,
// handlers before the program starts, and the ".server" file before the ".pid" file.
[[noreturn]] void run_server(int listener, int listening, const StartRequest& request) {
  int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  // The server must not keep the starter's terminal or pipes open. dup2 clears the close-on-exec
  // flag, so 0 to 2 stay open, and a null_fd that is itself one of them must not be closed.
  if (null_fd >= 0) {
    dup2(null_fd, 0);
    dup2(null_fd, 1);
    dup2(null_fd, 2);
    if (null_fd > 2) close(null_fd);
  }
  // Listening again makes this process the peer the kernel reports to clients.
  listen(listener, 4);
  // start_server waits for the end of this pipe, so it may close only after the listen above.
  if (listening >= 0) close(listening);
  server.ring = static_cast<unsigned char*>(std::malloc(kRingSize));
  server.typed = static_cast<unsigned char*>(std::malloc(kTypedSize));
  if (!server.ring || !server.typed) _exit(71);
  // A flock lock belongs to the open file that fork shares. While this copy stayed open, the lock
  // would outlast the attach that took it, and later attaches would block for the session's whole
  // life.
  if (request.lock_fd >= 0) close(request.lock_fd);
  // With SIGPIPE ignored, a write to a client that has gone returns an error instead of ending the
  // server.
  set_handler(SIGPIPE, SIG_IGN);
  set_handler(SIGHUP, SIG_IGN);
  set_handler(SIGCHLD, on_child);
  set_handler(SIGUSR1, on_interrupt_coming);
  server.socket_path = request.socket_path;
  server.report_tag = request.report_tag;
  server.listener = listener;
  server.started = monotonic_seconds();
  write_pid_file(request.socket_path, ".server", getpid());

  winsize size = request.size;
  int master = -1;
  // The child gets a session of its own with the new terminal as its controlling terminal and as
  // descriptors 0 to 2, so its id is also its group's id, which end_session relies on.
  pid_t program = forkpty(&master, nullptr, nullptr, &size);
  if (program < 0) die("forkpty");
  if (program == 0) {
    close(listener);
    // Ignored signals stay ignored across exec, so without this the program would inherit the
    // server's deaf SIGHUP and SIGPIPE. The signal mask is inherited too and is cleared next.
    const int defaults[] = {SIGHUP, SIGPIPE, SIGCHLD, SIGINT, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU, SIGUSR1};
    for (int s : defaults) set_handler(s, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    termios settings{};
    if (tcgetattr(0, &settings) == 0) {
      // Lets the kernel's line editing erase a whole UTF-8 character rather than one byte of it.
      settings.c_iflag |= IUTF8;
      tcsetattr(0, TCSANOW, &settings);
    }
    if (request.folder && chdir(request.folder) != 0) {
      // starts in the keeper's folder instead
    }
    // Saved first, because the next line may replace this entry with the name the program is to
    // see.
    const char* path = request.program[0];
    if (request.argv0) request.program[0] = const_cast<char*>(request.argv0);
    execv(path, request.program);
    // Reached only when execv failed. Descriptor 1 is the new terminal, so the message travels to
    // the client as program output, followed by exit status 127.
    char line[1200];
    int n = std::snprintf(line, sizeof line, "vesk-session: can't run %s: %s\r\n", path, std::strerror(errno));
    if (n > 0) write_all(1, line, static_cast<std::size_t>(n) < sizeof line ? static_cast<std::size_t>(n) : sizeof line - 1);
    _exit(127);
  }
  server.master = master;
  server.program = program;
  write_pid_file(request.socket_path, ".pid", program);
  // read_output's joining loop and write_typed both rely on a call that would block returning at
  // once.
  fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
  fcntl(master, F_SETFD, FD_CLOEXEC);
  server_loop();
}

// Binds the socket and forks the detached server; the caller goes on to
// connect once the server listens in its own name (so that the kernel reports
// the server as the peer of every connection).
void start_server(const StartRequest& request) {
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) die("socket");
  // bind fails on an existing file, even one nobody listens on. attach comes here only after a
  // refused connection or a missing file.
  unlink(request.socket_path);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Has no length check of its own: attach has refused longer paths, and the zeroed address
  // supplies the closing NUL.
  std::memcpy(address.sun_path, request.socket_path, std::strlen(request.socket_path));
  // The socket file is created without access for others from the start; the caller's mask is put
  // back right after.
  mode_t old_mask = umask(077);
  int bound = bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  umask(old_mask);
  if (bound != 0) die("bind");
  if (listen(listener, 4) != 0) die("listen");
  int listening[2] = {-1, -1};
  // Without a pipe both ends stay -1 and the wait is skipped; attach's repeated connects then
  // cover the delay.
  if (pipe2(listening, O_CLOEXEC) != 0) listening[0] = listening[1] = -1;
  pid_t middle = fork();
  if (middle < 0) die("fork");
  if (middle == 0) {
    if (listening[0] >= 0) close(listening[0]);
    // setsid leaves the starter's terminal. The second fork gives a process that leads no session
    // and so cannot acquire a terminal by opening one, and the middle process ends at once, so the
    // caller has only that one to reap.
    setsid();
    pid_t grandchild = fork();
    if (grandchild < 0) _exit(1);
    if (grandchild > 0) _exit(0);
    run_server(listener, listening[1], request);
  }
  close(listener);
  // The caller's own copy of the write end must go, or the read below would never see the end of
  // file.
  if (listening[1] >= 0) close(listening[1]);
  int status = 0;
  while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  // End of file once the server listens (or has died).
  if (listening[0] >= 0) {
    char byte;
    while (read(listening[0], &byte, 1) < 0 && errno == EINTR) {
    }
    close(listening[0]);
  }
}

// ---------------------------------------------------------------------------
// The attach client

int attach_lock = -1;
termios saved_terminal;
bool have_saved_terminal = false;

unsigned char outgoing[kOutgoingSize];
// outgoing_head lies on the start of a frame, outgoing_end behind the last one, and
// outgoing_written counts the bytes of the first frame already sent.
std::size_t outgoing_head = 0, outgoing_end = 0, outgoing_written = 0;
unsigned char incoming[kIncomingSize];
// As large as incoming, whose payloads are collected here, so they fit without a check.
unsigned char gathered[kIncomingSize];

// Registered with atexit, so the client has to leave through exit; _exit would leave the user's
// terminal raw.
void restore_terminal() {
  if (have_saved_terminal) tcsetattr(0, TCSANOW, &saved_terminal);
}

// The caller makes sure that 3 + count bytes are free and that count fits 16 bits. Free space may
// lie in front of the head, so the waiting frames are moved to the start when the end is too near.
void queue_frame(unsigned char type, const unsigned char* bytes, std::size_t count) {
  if (outgoing_end + 3 + count > kOutgoingSize) {
    std::memmove(outgoing, outgoing + outgoing_head, outgoing_end - outgoing_head);
    outgoing_end -= outgoing_head;
    outgoing_head = 0;
  }
  unsigned char* p = outgoing + outgoing_end;
  p[0] = type;
  put_u16(p + 1, static_cast<unsigned>(count));
  if (count > 0) std::memcpy(p + 3, bytes, count);
  outgoing_end += 3 + count;
}

std::size_t outgoing_free() { return kOutgoingSize - (outgoing_end - outgoing_head); }

// Drops queued typed input, except a frame already partly written.
void drop_queued_input() {
  std::size_t read_at = outgoing_head, write_at = outgoing_head;
  bool first = true;
  while (read_at < outgoing_end) {
    std::size_t length = 3 + get_u16(outgoing + read_at + 1);
    // The server has already received the start of a partly sent frame. Without its rest it would
    // take later bytes for payload, so the frame stays, as do resize and forget frames.
    bool keep = outgoing[read_at] != 'D' || (first && outgoing_written > 0);
    if (keep) {
      if (write_at != read_at) std::memmove(outgoing + write_at, outgoing + read_at, length);
      write_at += length;
    }
    first = false;
    read_at += length;
  }
  outgoing_end = write_at;
  if (outgoing_head == outgoing_end) outgoing_head = outgoing_end = outgoing_written = 0;
}

// More queued than a partly written first frame.
bool queue_holds_more() {
  if (outgoing_head == outgoing_end) return false;
  if (outgoing_written == 0) return true;
  // A lone 13-byte frame with 4 bytes sent answers false: it cannot be withdrawn, so there is
  // nothing to drop.
  std::size_t first = 3 + get_u16(outgoing + outgoing_head + 1);
  return outgoing_end - outgoing_head > first;
}

// Queues typed bytes: "D" frames, with each forget sequence as a "C" frame.
void queue_typed_input(const unsigned char* bytes, std::size_t count) {
  // "ab", the sequence and "c" become "D" with "ab", an empty "C" and "D" with "c", so the server
  // forgets its replay at the right place among the typing.
  std::size_t from = 0;
  if (count >= kForgetLength) {
    for (std::size_t i = 0; i + kForgetLength <= count;) {
      if (bytes[i] == 0x1b && std::memcmp(bytes + i, kForget, kForgetLength) == 0) {
        if (i > from) queue_frame('D', bytes + from, i - from);
        queue_frame('C', nullptr, 0);
        i += kForgetLength;
        from = i;
      } else {
        ++i;
      }
    }
  }
  if (count > from) queue_frame('D', bytes + from, count - from);
}

// The length of the longest end of bytes that begins the forget sequence.
std::size_t forget_prefix_at_end(const unsigned char* bytes, std::size_t count) {
  // At most 14 bytes, since a complete sequence needs no waiting. "ls" followed by ESC _ v e
  // answers 4, and trying the longest first avoids holding too little.
  std::size_t longest = count < kForgetLength - 1 ? count : kForgetLength - 1;
  for (std::size_t k = longest; k > 0; --k) {
    if (std::memcmp(bytes + count - k, kForget, k) == 0) return k;
  }
  return 0;
}

struct Client {
  int socket = -1;
  pid_t peer = 0;
  int server_protocol = 0;
  long server_pid = 0;
  // -1 until the first "R" frame, while input is not read at all; later the time before which
  // typing is discarded, or 0 for no such time.
  double input_hold = -1;
  // Turns false when a send fails. Reading goes on, so output and an exit status already on the
  // way still arrive.
  bool writing_possible = true;
  bool got_ready = false;
  std::size_t incoming_count = 0;
  // A possible start of the forget sequence, waiting for the rest.
  unsigned char held[kForgetLength];
  std::size_t held_count = 0;
  double held_until = 0;
};

Client client;
unsigned char typed_buffer[kStdinChunk + kForgetLength];

// A Ctrl-C must not wait behind typing sent before it. The queue here is dropped, and the signal
// makes the server discard the frames that already left, until the one with the Ctrl-C arrives.
void send_typed(const unsigned char* bytes, std::size_t count) {
  if (std::memchr(bytes, 0x03, count) && queue_holds_more()) {
    // SIGUSR1 ends a process that has no handler for it, so it goes only to a peer whose "R" frame
    // named a protocol and a process id.
    if (client.server_protocol >= 1 && client.server_pid > 0 && client.peer > 0 && client.peer != getpid()) {
      kill(client.peer, SIGUSR1);
    }
    drop_queued_input();
  }
  queue_typed_input(bytes, count);
}

// The rest of the sequence did not come in time, so the held bytes were ordinary typing, such as
// the Escape key.
void flush_held_input() {
  if (client.held_count == 0) return;
  if (client.writing_possible) send_typed(client.held, client.held_count);
  client.held_count = 0;
}

// Writes queued frames until done or the socket is full.
void write_outgoing() {
  while (client.writing_possible && outgoing_head < outgoing_end) {
    std::size_t start = outgoing_head + outgoing_written;
    ssize_t n = send(client.socket, outgoing + start, outgoing_end - start, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
      client.writing_possible = false;
      outgoing_head = outgoing_end = outgoing_written = 0;
      return;
    }
    std::size_t written = static_cast<std::size_t>(n);
    // A send may end anywhere. With frames of 13 and 7 bytes and 15 sent, the head moves 13 bytes
    // and outgoing_written becomes 2.
    while (written > 0) {
      std::size_t length = 3 + get_u16(outgoing + outgoing_head + 1);
      std::size_t rest = length - outgoing_written;
      if (written >= rest) {
        written -= rest;
        outgoing_head += length;
        outgoing_written = 0;
      } else {
        outgoing_written += written;
        written = 0;
      }
    }
    if (outgoing_head == outgoing_end) outgoing_head = outgoing_end = 0;
  }
}

// Asks standard input first and output second, so one of them may be redirected. A terminal that
// reports 0 rows counts as having no size.
bool terminal_size(winsize* size) {
  if (ioctl(0, TIOCGWINSZ, size) == 0 && size->ws_row > 0) return true;
  return ioctl(1, TIOCGWINSZ, size) == 0 && size->ws_row > 0;
}

// Handles the complete server frames received; answers an exit code, or -1 to go on.
int handle_server_frames() {
  std::size_t position = 0;
  std::size_t gathered_count = 0;
  int result = -1;
  auto flush_gathered = [&]() -> bool {
    if (gathered_count == 0) return true;
    bool ok = write_all(1, gathered, gathered_count) == 0;
    gathered_count = 0;
    return ok;
  };
  while (client.incoming_count - position >= 5) {
    unsigned char type = incoming[position];
    std::uint32_t length = get_u32(incoming + position + 1);
    // Compared by subtraction: adding 5 to a length near the 32-bit limit could wrap on a narrow
    // size type.
    if (client.incoming_count - position - 5 < length) break;
    const unsigned char* payload = incoming + position + 5;
    position += 5 + length;
    if (type == 'D') {
      // A lone frame goes out from where it lies; a run of them is gathered.
      bool next_is_output = client.incoming_count - position >= 5 && incoming[position] == 'D' &&
                            client.incoming_count - position - 5 >= get_u32(incoming + position + 1);
      if (gathered_count == 0 && !next_is_output) {
        if (length > 0 && write_all(1, payload, length) != 0) {
          result = 0;
          break;
        }
        continue;
      }
      std::memcpy(gathered + gathered_count, payload, length);
      gathered_count += length;
      continue;
    }
    if (type != 'R' && type != 'X') continue;
    // Collected output has to reach the terminal before the end of the replay or the exit is acted
    // on.
    if (!flush_gathered()) {
      result = 0;
      break;
    }
    if (type == 'X') {
      result = length > 0 ? payload[0] : 0;
      break;
    }
    if (length == 0) {
      client.server_protocol = 0;
      client.server_pid = 0;
      client.input_hold = 0;
    } else {
      // After a replay, relay discards what is typed in the next 0.15 s.
      client.input_hold = payload[0] ? monotonic_seconds() + 0.15 : 0;
      if (length == 1) {
        client.server_protocol = 0;
        client.server_pid = 0;
      } else {
        client.server_protocol = payload[1];
        client.server_pid = length >= 6 ? static_cast<long>(get_u32(payload + 2)) : 0;
      }
    }
    if (!client.got_ready) {
      client.got_ready = true;
      // Makes relay send the window size once at the start, as if the window had just changed.
      size_changed = 1;
    }
  }
  if (result < 0 && !flush_gathered()) result = 0;
  if (position > 0) {
    std::memmove(incoming, incoming + position, client.incoming_count - position);
    client.incoming_count -= position;
  }
  return result;
}

[[noreturn]] void relay() {
  for (;;) {
    // Seven bytes are one "W" frame, 3 + 4. Without that room the flag stays set and a later pass
    // tries again.
    if (size_changed && client.input_hold >= 0 && outgoing_free() >= 7) {
      size_changed = 0;
      winsize size{};
      if (client.writing_possible && terminal_size(&size)) {
        unsigned char payload[4];
        put_u16(payload, size.ws_row);
        put_u16(payload + 2, size.ws_col);
        queue_frame('W', payload, 4);
      }
    }
    double now = monotonic_seconds();
    if (client.held_count > 0 && now >= client.held_until) flush_held_input();
    write_outgoing();

    pollfd fds[2];
    fds[0] = {client.socket, static_cast<short>(POLLIN | (outgoing_head < outgoing_end ? POLLOUT : 0)), 0};
    nfds_t count = 1;
    // Input is left in the terminal until the "R" frame came and while the queue is short of room,
    // so nothing typed is lost for lack of space.
    if (client.input_hold >= 0 && outgoing_free() >= kStdinRoom) fds[count++] = {0, POLLIN, 0};
    int timeout = 200;
    if (client.held_count > 0) {
      // One millisecond more, so that poll does not wake just before held_until and find nothing
      // to do.
      int wait = static_cast<int>((client.held_until - now) * 1000) + 1;
      if (wait < timeout) timeout = wait < 0 ? 0 : wait;
    }
    int ready = poll(fds, count, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      exit(0);
    }
    if (count > 1 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      unsigned char* buffer = typed_buffer;
      // The held bytes go in front of the new ones, so a sequence split between reads is seen
      // whole.
      std::memcpy(buffer, client.held, client.held_count);
      ssize_t n = read(0, buffer + client.held_count, kStdinChunk);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
        // nothing this time
      } else if (n <= 0) {
        // The terminal has closed. Only this client ends; the server sees its connection close and
        // keeps the program running.
        exit(0);
      } else {
        std::size_t total = client.held_count + static_cast<std::size_t>(n);
        client.held_count = 0;
        if (monotonic_seconds() >= client.input_hold && client.writing_possible) {
          // A read of "x" and an escape sends "x" now and holds the escape for 0.05 s; with more
          // of the sequence present the wait is 0.5 s.
          std::size_t keep = forget_prefix_at_end(buffer, total);
          if (keep > 0) {
            std::memcpy(client.held, buffer + total - keep, keep);
            client.held_count = keep;
            client.held_until = monotonic_seconds() + (keep == 1 ? kLoneEscapeHoldSeconds : kForgetHoldSeconds);
          }
          if (total > keep) send_typed(buffer, total - keep);
        }
      }
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      // While a large frame is coming, read only up to its end, so that the
      // bytes after it need not be moved to the front afterwards.
      std::size_t room = kIncomingSize - client.incoming_count;
      if (client.incoming_count >= 5) {
        // With 8192 bytes of a 65541-byte frame present, the next read asks for at most 57349.
        std::size_t frame = 5 + static_cast<std::size_t>(get_u32(incoming + 1));
        if (frame <= kIncomingSize && frame > client.incoming_count + 4096) room = frame - client.incoming_count;
      }
      ssize_t n = read(client.socket, incoming + client.incoming_count, room);
      // The connection ended without an "X" frame, for example because another client took over;
      // 254 tells this apart from the program's own end.
      if (n == 0) exit(254);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) exit(254);
      if (n > 0) {
        client.incoming_count += static_cast<std::size_t>(n);
        int result = handle_server_frames();
        if (result >= 0) exit(result);
      }
    }
  }
}

void close_inherited_descriptors() {
  int listed[4096];
  std::size_t count = 0;
  bool complete = false;
  DIR* folder = opendir("/proc/self/fd");
  if (folder) {
    int own = dirfd(folder);
    complete = true;
    while (dirent* entry = readdir(folder)) {
      if (entry->d_name[0] == '.') continue;
      int fd = std::atoi(entry->d_name);
      if (fd <= 2 || fd == own) continue;
      if (count == 4095) {
        complete = false;
        break;
      }
      // Collected first and closed after the listing, because closing during it would change the
      // folder being read.
      listed[count++] = fd;
    }
    closedir(folder);
  }
  if (complete) {
    for (std::size_t i = 0; i < count; ++i) close(listed[i]);
    return;
  }
  // The list is missing or incomplete, so all numbers from 3 up to the descriptor limit are
  // closed, with 65536 as the bound.
  rlimit limit{};
  long last = 65536;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      limit.rlim_cur < static_cast<rlim_t>(last)) {
    last = static_cast<long>(limit.rlim_cur);
  }
  for (long fd = 3; fd < last; ++fd) close(static_cast<int>(fd));
}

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
  // Without "--" and a program after it, program stays null and attach joins an existing session
  // but starts none.
  if (i < argc && std::strcmp(argv[i], "--") == 0 && i + 1 < argc) request.program = argv + i + 1;

  if (std::strlen(socket_path) > kMaxSocketPath) {
    errno = ENAMETOOLONG;
    die("socket path");
  }
  const char* reason = nullptr;
  if (!private_folder(socket_path, &reason)) {
    char line[kPathSize + 128];
    int n = std::snprintf(line, sizeof line, "vesk-session: the folder of %s %s\n", socket_path, reason);
    if (n > 0) write_all(2, line, static_cast<std::size_t>(n) < sizeof line ? static_cast<std::size_t>(n) : sizeof line - 1);
    return 70;
  }

  char lock_path[kPathSize];
  if (session_path(lock_path, socket_path, ".lock")) {
    // Held from before the first connect until the new server is reachable. Otherwise a second
    // attach could find nobody listening, start its own server and remove the first one's socket.
    attach_lock = open(lock_path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (attach_lock >= 0) {
      while (flock(attach_lock, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }

  int fd = -1;
  pid_t peer = 0;
  int last_error = 0;
  bool must_start = false;
  for (int attempt = 0; attempt < 250; ++attempt) {
    fd = connect_session(socket_path, &peer);
    if (fd >= 0) break;
    last_error = errno;
    // A refused connection means nobody listens, whatever the files say.
    if (last_error == ECONNREFUSED || last_error == ENOENT) {
      must_start = true;
      break;
    }
    // Other errors may pass, so the connect is repeated for up to 250 x 20 ms, about 5 seconds,
    // and does not lead to a new server.
    sleep_ms(20);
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
    // The lock is kept until the ".server" file can be read, so that server_state has the server's
    // id to go by. A vanished socket or about 2 seconds end the wait.
    if (fd >= 0) {
      // (A session whose program failed at once is gone already: no wait then.)
      for (int check = 0; check < 100 && read_pid_file(socket_path, ".server") <= 0 && access(socket_path, F_OK) == 0;
           ++check) {
        sleep_ms(20);
      }
    }
  }
  if (attach_lock >= 0) close(attach_lock);
  attach_lock = -1;
  if (fd < 0) {
    // The calls in between may have changed errno, and die prints it.
    errno = last_error;
    if (request.program) die("connect");
    char line[kPathSize + 64];
    int n = std::snprintf(line, sizeof line, "vesk-session: nothing is running at %s\n", socket_path);
    if (n > 0) write_all(2, line, static_cast<std::size_t>(n) < sizeof line ? static_cast<std::size_t>(n) : sizeof line - 1);
    return 3;
  }

  client.socket = fd;
  client.peer = peer;
  set_handler(SIGPIPE, SIG_IGN);
  int buffer = 262144;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  set_handler(SIGWINCH, on_resize);
  if (isatty(0) && tcgetattr(0, &saved_terminal) == 0) {
    have_saved_terminal = true;
    atexit(restore_terminal);
    termios raw = saved_terminal;
    cfmakeraw(&raw);
    tcsetattr(0, TCSANOW, &raw);
  }
  // A full socket must not stop the relay, which would then no longer show output; write_outgoing
  // returns and poll reports when there is room.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  relay();
}

int kill_session(const char* socket_path) {
  int fd = connect_session(socket_path, nullptr);
  if (fd < 0) return 3;
  const unsigned char frame[3] = {'K', 0, 0};
  write_all(fd, frame, sizeof frame);
  char discard[4096];
  for (;;) {
    // The server answers the connection with its replay before it reads the "K". Reading it away
    // keeps that send from blocking, and the end of file shows that the server has exited.
    ssize_t n = read(fd, discard, sizeof discard);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
  }
  close(fd);
  return 0;
}

// Answers 0 for a live session and 1 for none. When the files settle nothing a connect decides,
// and an error other than a refusal or a missing file counts as alive, so a session is not
// declared dead on doubt.
int alive(const char* socket_path) {
  int state = server_state(socket_path);
  if (state == 1) return 0;
  if (state == 2) return 1;
  int fd = connect_session(socket_path, nullptr);
  if (fd >= 0) {
    close(fd);
    return 0;
  }
  return errno == ECONNREFUSED || errno == ENOENT ? 1 : 0;
}

}  // namespace

int run_session(int argc, char** argv) {
  // Runs before anything is opened here. A descriptor inherited from the caller would otherwise
  // live on in the detached server and, if it is a pipe, keep its reader waiting.
  close_inherited_descriptors();
  if (argc >= 3 && std::strcmp(argv[1], "attach") == 0) return attach(argc, argv);
  if (argc == 3 && std::strcmp(argv[1], "kill") == 0) return kill_session(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "alive") == 0) return alive(argv[2]);
  return usage();
}

}  // namespace vesk::remote
