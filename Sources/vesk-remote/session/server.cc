/*
 * Runs one terminal program in the background and links it to one client at a time over a Unix
 * socket. start_server binds the socket and forks twice; the process left over enters run, which
 * allocates the buffers, starts the program on a new terminal and stays in loop until the program
 * or its terminal ends. Output goes from the terminal to the client, the replay ring and the mode
 * tracker, while client frames gather in input_ and typed bytes wait in typed_ until the terminal
 * takes them. One thread does all this; the signal handlers do no more than set flags.
 */
#include "vesk-remote/session/server.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vesk-remote/io.h"
#include "vesk-remote/session/codec.h"
#include "vesk-remote/session/files.h"
#include "vesk-remote/session/system.h"

namespace vesk::session {

namespace {

constexpr std::size_t kTypedSize = 1048576;     // typed input not yet taken
constexpr std::size_t kTypedHoldMark = 983040;  // frames wait while this much is queued
constexpr std::size_t kInputSize = 262144;      // client frames held by the server
// How long a session whose program ended waits for its first client.
constexpr double kFirstClientSeconds = 3;

// Set by the signal handlers, read by the loop.
volatile sig_atomic_t child_changed = 0;
// While set, typed frames without 0x03 are dropped, so that the interrupt does not wait behind
// them; this lasts until one with it arrives, a new client is accepted or about 3 seconds pass.
volatile sig_atomic_t interrupt_coming = 0;

void on_child(int) { child_changed = 1; }
void on_interrupt_coming(int) { interrupt_coming = 1; }

}  // namespace

SessionServer::~SessionServer() {
  std::free(typed_);
  std::free(input_);
  std::free(output_frame_);
}

void SessionServer::close_client() {
  if (client_ >= 0) close(client_);
  client_ = -1;
  // Unhandled input goes too, or half a frame from this client would be joined to the next
  // client's bytes.
  input_count_ = 0;
}

void SessionServer::report_state(bool force) {
  if (client_ < 0 || !report_tag_) return;
  std::size_t length = report_.build(report_tag_, master_, program_, force);
  if (length == 0) return;
  if (send_frame(client_, 'D', report_.text(), length) != 0) close_client();
}

void SessionServer::accept_client() {
  int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || credentials.uid != geteuid()) {
    close(fd);
    return;
  }
  close_client();
  interrupt_coming = 0;
  interrupt_seen_ = -1;
  // The loop has one thread: without a time limit, a client that stops reading could hold up the
  // program's output for good.
  timeval timeout{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  int buffer = 262144;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  if (!ring_.replay_to(fd, modes_)) {
    close(fd);
    return;
  }
  client_ = fd;
  ever_attached_ = true;
  // Forced, because an equal report may have gone to the former client.
  if (report_tag_) report_state(true);
}

// Takes program output to the client, the ring and the mode tracker (the
// client first, so that it works while this process keeps its records).
void SessionServer::take_output(std::size_t count) {
  // Callers read to this place, just behind the room for the header, so header and output go out
  // together without a copy.
  unsigned char* bytes = output_frame_ + kServerHeader;
  if (client_ >= 0) {
    output_frame_[0] = 'D';
    put_u32(output_frame_ + 1, static_cast<std::uint32_t>(count));
    if (remote::write_all(client_, output_frame_, kServerHeader + count) != 0) close_client();
  }
  ring_.append(bytes, count);
  modes_.scan(bytes, count);
}

void SessionServer::read_output() {
  unsigned char* bytes = output_frame_ + kServerHeader;
  ssize_t n = read(master_, bytes, kChunk);
  if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
  if (n <= 0) {
    done_ = true;
    return;
  }
  std::size_t used = static_cast<std::size_t>(n);
  if (used < 4096) {
    // Join what is ready at once: the master side does not block, so a read
    // that finds nothing answers at once.
    while (used < kChunk) {
      ssize_t m = read(master_, bytes + used, kChunk - used);
      // An end or error met here is left for the next pass, so the bytes already read are still
      // delivered.
      if (m <= 0) break;
      used += static_cast<std::size_t>(m);
    }
  }
  take_output(used);
}

void SessionServer::write_typed() {
  while (typed_count_ > 0) {
    ssize_t n = write(master_, typed_ + typed_start_, typed_count_);
    if (n > 0) {
      typed_start_ += static_cast<std::size_t>(n);
      typed_count_ -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    typed_count_ = 0;
    break;
  }
  if (typed_count_ == 0) typed_start_ = 0;
}

// typed_count_ + count must not exceed kTypedSize; handle_frames sees to that. With typed_start_
// at 1000000, 10 bytes queued and 60000 to add, the end would be 1060010, so the 10 move to the
// front first.
void SessionServer::queue_typed(const unsigned char* bytes, std::size_t count) {
  if (typed_start_ + typed_count_ + count > kTypedSize) {
    std::memmove(typed_, typed_ + typed_start_, typed_count_);
    typed_start_ = 0;
  }
  std::memcpy(typed_ + typed_start_ + typed_count_, bytes, count);
  typed_count_ += count;
  write_typed();
}

// The position of the last interrupt, quit or suspend character in bytes,
// when the terminal turns them into signals; else -1.
long SessionServer::interrupt_at(const unsigned char* bytes, std::size_t count) const {
  termios settings{};
  if (tcgetattr(master_, &settings) != 0) return -1;
  // With NOFLSH the terminal keeps its pending input on a signal, so nothing is dropped here
  // either.
  if (!(settings.c_lflag & ISIG) || (settings.c_lflag & NOFLSH)) return -1;
  const cc_t keys[3] = {settings.c_cc[VINTR], settings.c_cc[VQUIT], settings.c_cc[VSUSP]};
  for (std::size_t i = count; i-- > 0;) {
    for (cc_t key : keys) {
      if (key != 0 && bytes[i] == key) return static_cast<long>(i);
    }
  }
  return -1;
}

void SessionServer::flush_terminal_input() {
  char name[256];
  if (ptsname_r(master_, name, sizeof name) != 0) return;
  // TCIFLUSH on the program's side discards what it has not read yet; O_NOCTTY keeps the terminal
  // from becoming this process's own.
  int fd = open(name, O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return;
  tcflush(fd, TCIFLUSH);
  close(fd);
}

// Lets an interrupt overtake older input. For "ls", 0x03, "pwd" the position is 2: the queue and
// the terminal's unread input go, and the last four bytes are queued. The queue may already hold
// these same bytes, which is one more reason to empty it first.
void SessionServer::interrupt_rule(const unsigned char* bytes, std::size_t count) {
  long at = interrupt_at(bytes, count);
  if (at < 0) return;
  typed_start_ = 0;
  typed_count_ = 0;
  flush_terminal_input();
  queue_typed(bytes + at, count - static_cast<std::size_t>(at));
}

void SessionServer::set_size(unsigned rows, unsigned columns) {
  winsize size{};
  size.ws_col = static_cast<unsigned short>(columns);
  // The kernel signals a resize only when the size changes, so a client of the same size would
  // cause no repaint. For 24 rows the program is told 23 and then 24; a shell gets just the 24.
  if (!shell_in_front(master_, program_) && rows > 1) {
    size.ws_row = static_cast<unsigned short>(rows - 1);
    ioctl(master_, TIOCSWINSZ, &size);
  }
  size.ws_row = static_cast<unsigned short>(rows);
  ioctl(master_, TIOCSWINSZ, &size);
}

// True means the program is reaped and its id must not be signalled any more. A signal counts as
// 128 plus its number, so SIGKILL gives 137.
bool SessionServer::program_ended(int flags) {
  int status = 0;
  pid_t r = waitpid(program_, &status, flags);
  if (r != program_) return false;
  exit_status_ = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
  return true;
}

// Does not return. After SIGHUP the program gets up to 20 waits of 100 ms, about two seconds; then
// the groups are killed even if it ended, since others in them may live on.
void SessionServer::end_session() {
  pid_t group = tcgetpgrp(master_);
  if (group > 0) kill(-group, SIGHUP);
  kill(-program_, SIGHUP);
  kill(program_, SIGHUP);
  bool ended = false;
  for (int i = 0; i < 20 && !ended; ++i) {
    ended = program_ended(WNOHANG);
    if (!ended) sleep_ms(100);
  }
  if (group > 0) kill(-group, SIGKILL);
  kill(-program_, SIGKILL);
  if (!ended) kill(program_, SIGKILL);  // a reaped id may belong to someone else now
  remove_files(socket_path_, own_);
  _exit(0);
}

// Handles one complete frame other than "D".
void SessionServer::handle_control(unsigned char type, const unsigned char* payload, unsigned length) {
  if (type == 'W' && length == 4) {
    set_size(get_u16(payload), get_u16(payload + 2));
  } else if (type == 'C') {
    ring_.clear();
  } else if (type == 'K') {
    end_session();
  }
}

// Handles complete frames in order; one not yet whole stays in input_ for the next read. Typed
// input that finds no room stops the walk, so input_ fills up, loop no longer polls the client and
// the client has to wait.
void SessionServer::handle_frames() {
  unsigned char* in = input_;
  std::size_t position = 0;
  while (input_count_ - position >= kClientHeader) {
    unsigned char type = in[position];
    unsigned length = get_u16(in + position + 1);
    if (input_count_ - position < kClientHeader + static_cast<std::size_t>(length)) break;
    const unsigned char* payload = in + position + kClientHeader;
    if (type != 'D') {
      handle_control(type, payload, length);
      position += kClientHeader + length;
      continue;
    }
    if (interrupt_coming && !std::memchr(payload, 0x03, length)) {
      position += kClientHeader + length;
      continue;
    }
    interrupt_coming = 0;
    interrupt_seen_ = -1;
    // With an empty queue the terminal is tried first; the interrupt rule is needed just when some
    // bytes did not get through.
    if (typed_count_ == 0) {
      queue_typed(payload, length);
      if (typed_count_ > 0) interrupt_rule(payload, length);
    } else if (kTypedSize - typed_count_ >= length) {
      queue_typed(payload, length);
      interrupt_rule(payload, length);
    } else if (interrupt_at(payload, length) >= 0) {
      // interrupt_rule empties the queue, so the frame fits after all.
      interrupt_rule(payload, length);
    } else {
      // No room: look ahead for typed input with an interrupt in it.
      std::size_t later = position + kClientHeader + length;
      std::size_t found = 0;
      bool have = false;
      while (input_count_ - later >= kClientHeader) {
        unsigned later_length = get_u16(in + later + 1);
        if (input_count_ - later < kClientHeader + static_cast<std::size_t>(later_length)) break;
        if (in[later] == 'D' && interrupt_at(in + later + kClientHeader, later_length) >= 0) {
          found = later;
          have = true;
          break;
        }
        later += kClientHeader + later_length;
      }
      if (!have) break;
      // Drop this frame and the typed input before the interrupt; the
      // other frames in between still take effect.
      std::size_t p = position + kClientHeader + length;
      while (p < found) {
        unsigned l = get_u16(in + p + 1);
        if (in[p] != 'D') handle_control(in[p], in + p + kClientHeader, l);
        p += kClientHeader + l;
      }
      position = found;
      continue;
    }
    position += kClientHeader + length;
  }
  if (position > 0) {
    std::memmove(in, in + position, input_count_ - position);
    input_count_ -= position;
  }
}

// The program is reaped, but its last output may still wait in the terminal. Reading stops at 50
// ms of quiet, an end or an error.
void SessionServer::drain_after_exit() {
  for (;;) {
    pollfd more{master_, POLLIN, 0};
    int r = poll(&more, 1, 50);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0 || !(more.revents & (POLLIN | POLLHUP))) break;
    ssize_t n = read(master_, output_frame_ + kServerHeader, kChunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    take_output(static_cast<std::size_t>(n));
  }
}

void SessionServer::loop() {
  while (!done_) {
    pollfd fds[3];
    fds[0] = {listener_, POLLIN, 0};
    // POLLOUT is asked for just while bytes are queued; otherwise a terminal with room would make
    // poll return at once.
    fds[1] = {master_, static_cast<short>(POLLIN | (typed_count_ > 0 ? POLLOUT : 0)), 0};
    nfds_t count = 2;
    // The client polled in this pass; a connection accepted meanwhile replaces it.
    int polled_client = client_ >= 0 && input_count_ < kInputSize ? client_ : -1;
    if (polled_client >= 0) fds[count++] = {polled_client, POLLIN, 0};
    // The limit keeps the state report going without events and bounds the delay of a signal that
    // lands just before poll.
    int ready = poll(fds, count, 500);
    if (ready < 0) {
      if (errno != EINTR) break;
      for (auto& fd : fds) fd.revents = 0;
    }
    if (fds[0].revents & POLLIN) accept_client();
    if (client_ >= 0 && report_tag_) {
      double now = remote::monotonic_seconds();
      if (last_periodic_ < 0 || now - last_periodic_ >= 0.7) {
        last_periodic_ = now;
        report_state(false);
      }
    }
    if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) read_output();
    if (fds[1].revents & POLLOUT) write_typed();
    bool arrived = false;
    // accept_client takes the new connection before it closes the old one, so the two cannot share
    // a descriptor number and this comparison holds.
    if (polled_client >= 0 && client_ == polled_client && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t n = read(client_, input_ + input_count_, kInputSize - input_count_);
      if (n > 0) {
        input_count_ += static_cast<std::size_t>(n);
        arrived = true;
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
        close_client();
      }
    }
    if (interrupt_coming) {
      double now = remote::monotonic_seconds();
      if (interrupt_seen_ < 0) {
        interrupt_seen_ = now;
      } else if (now - interrupt_seen_ > 3) {
        interrupt_coming = 0;
        interrupt_seen_ = -1;
      }
    }
    // Held frames are tried again when more input arrives, as an interrupt may be in it, or when
    // the queue is below the mark.
    if (client_ >= 0 && input_count_ >= kClientHeader && (arrived || interrupt_coming || typed_count_ < kTypedHoldMark)) {
      handle_frames();
    }
    if (child_changed) {
      // Cleared before waitpid, so that a child ending in between sets it again.
      child_changed = 0;
      if (program_ended(WNOHANG)) {
        drain_after_exit();
        done_ = true;
      }
    }
  }
  // A program that ended at once must still tell the client that started it:
  // wait a little for that first connection.
  if (!ever_attached_) {
    pollfd first{listener_, POLLIN, 0};
    // Counted from the start: a program that ended after 1 second leaves 2.
    double until = started_ + kFirstClientSeconds;
    for (double now = remote::monotonic_seconds(); now < until && client_ < 0; now = remote::monotonic_seconds()) {
      // The added millisecond rounds up; a remainder under 1 ms would otherwise become 0 and make
      // the loop spin.
      int r = poll(&first, 1, static_cast<int>((until - now) * 1000) + 1);
      if (r > 0) accept_client();
      if (r < 0 && errno != EINTR) break;
    }
  }
  // The loop can end on the terminal's close before the program was reaped; its status is then
  // still to be fetched.
  if (exit_status_ < 0) {
    int status = 0;
    pid_t r;
    do {
      r = waitpid(program_, &status, 0);
    } while (r < 0 && errno == EINTR);
    exit_status_ = r == program_ ? (WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status)) : 0;
  }
  // The files go before the "X" frame, so a client that hears of the end does not find this
  // keeper's files.
  remove_files(socket_path_, own_);
  if (client_ >= 0) {
    unsigned char status = static_cast<unsigned char>(exit_status_);
    send_frame(client_, 'X', &status, 1);
    close(client_);
  }
  _exit(0);
}

void SessionServer::run(int listener, int listening, const StartRequest& request, FileIdentity socket) {
  own_.socket = socket;
  int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd >= 0) {
    dup2(null_fd, 0);
    dup2(null_fd, 1);
    dup2(null_fd, 2);
    if (null_fd > 2) close(null_fd);
  }
  // Listening again makes this process the peer the kernel reports to clients.
  listen(listener, 4);
  // Closing the pipe's end lets start_server return; it comes after listen so that a client can
  // connect by then.
  if (listening >= 0) close(listening);
  typed_ = static_cast<unsigned char*>(std::malloc(kTypedSize));
  input_ = static_cast<unsigned char*>(std::malloc(kInputSize));
  output_frame_ = static_cast<unsigned char*>(std::malloc(kServerHeader + kChunk));
  if (!ring_.allocate() || !typed_ || !input_ || !output_frame_) _exit(71);
  if (request.lock_fd >= 0) close(request.lock_fd);
  set_handler(SIGPIPE, SIG_IGN);
  set_handler(SIGHUP, SIG_IGN);
  // Set before forkpty, so that a program that ends at once is noticed.
  set_handler(SIGCHLD, on_child);
  set_handler(SIGUSR1, on_interrupt_coming);
  socket_path_ = request.socket_path;
  report_tag_ = request.report_tag;
  listener_ = listener;
  started_ = remote::monotonic_seconds();
  own_.server = write_server_file(request.socket_path, getpid(), &server_lock_);

  winsize size = request.size;
  int master = -1;
  pid_t program = forkpty(&master, nullptr, nullptr, &size);
  if (program < 0) die("forkpty");
  if (program == 0) {
    close(listener);
    // Ignored signals and the signal mask survive execv, so both are put back for the program.
    const int defaults[] = {SIGHUP, SIGPIPE, SIGCHLD, SIGINT, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU, SIGUSR1};
    for (int s : defaults) set_handler(s, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    termios settings{};
    if (tcgetattr(0, &settings) == 0) {
      settings.c_iflag |= IUTF8;
      tcsetattr(0, TCSANOW, &settings);
    }
    if (request.folder && chdir(request.folder) != 0) {
      // starts in the keeper's folder instead
    }
    // Taken before argv0 replaces the first argument: the file run and the name the program sees
    // may differ.
    const char* path = request.program[0];
    if (request.argv0) request.program[0] = const_cast<char*>(request.argv0);
    execv(path, request.program);
    // Reached when execv failed. Descriptor 1 is the new terminal, so the message comes to the
    // client and the ring like other output.
    char line[1200];
    int n = std::snprintf(line, sizeof line, "vesk-session: can't run %s: %s\r\n", path, std::strerror(errno));
    if (n > 0) {
      remote::write_all(1, line, static_cast<std::size_t>(n) < sizeof line ? static_cast<std::size_t>(n) : sizeof line - 1);
    }
    _exit(127);
  }
  master_ = master;
  program_ = program;
  own_.pid = write_pid_file(request.socket_path, ".pid", program);
  // read_output reads until nothing is left and write_typed writes until the terminal is full;
  // both could block the loop otherwise.
  fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
  fcntl(master, F_SETFD, FD_CLOEXEC);
  loop();
}

void start_server(const StartRequest& request) {
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) die("socket");
  // Only a socket whose keeper is known to have ended goes; anything else at the name stops the bind.
  if (request.stale.inode != 0) remote::remove_judged(request.socket_path, request.stale.device, request.stale.inode);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, request.socket_path, std::strlen(request.socket_path));
  // The socket file has no permissions for group or others from the moment it exists.
  mode_t old_mask = umask(077);
  int bound = bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  umask(old_mask);
  if (bound != 0) die("bind");
  // Made under the attach lock: what is at the name now is the socket just bound.
  const FileIdentity socket = identity_of(request.socket_path);
  if (listen(listener, 4) != 0) die("listen");
  int listening[2] = {-1, -1};
  if (pipe2(listening, O_CLOEXEC) != 0) listening[0] = listening[1] = -1;
  // The middle process starts a new session and exits at once, so the keeper has no controlling
  // terminal, is not a session leader and is not left for this process to reap.
  pid_t middle = fork();
  if (middle < 0) die("fork");
  if (middle == 0) {
    if (listening[0] >= 0) close(listening[0]);
    setsid();
    pid_t grandchild = fork();
    if (grandchild < 0) _exit(1);
    if (grandchild > 0) _exit(0);
    SessionServer server;
    server.run(listener, listening[1], request, socket);
  }
  close(listener);
  // This copy must go too, or the read below would not see the end of file.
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

}  // namespace vesk::session
