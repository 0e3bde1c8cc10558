#include "vesk-remote/relay.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vesk-remote/heartbeat.h"
#include "vesk-remote/io.h"
#include "vesk-remote/peer.h"
#include "vesk-remote/spool.h"

namespace vesk::remote {

namespace {

constexpr int kSlots = 64;
constexpr std::size_t kMaxRequest = 16 * 1024 * 1024;
constexpr std::size_t kReadPiece = 64 * 1024;
constexpr long long kMaxHandOver = 1024 * 1024;
constexpr std::size_t kMaxLine = 127;
// The app's own limit on one command's output: a longer answer is refused.
constexpr unsigned long kMaxAnswer = 64UL * 1024 * 1024;
// How long an answer may wait for its client to take a byte (a send time-out
// of 5 s and 2 s more for the connection to become writable) before the
// client is closed; VESK_REMOTE_SEND_SECONDS shortens it for tests.
constexpr double kDefaultSendSeconds = 7;

struct Client {
  int fd = -1;
  unsigned id = 0;
  char* bytes = nullptr;
  std::size_t count = 0;
  bool passedOn = false;
  // The answer, sent as the connection takes it, so that a client that does
  // not read holds up only itself.
  char* answer = nullptr;
  std::size_t answerLength = 0;
  std::size_t answerSent = 0;
  double sendDeadline = 0;  // monotonic seconds; closed when no byte went out by then
};

struct Spool {
  char path[kSpoolPathBuffer];
  bool set = false;
  long long handedOver = 0;
};

Client clients[kSlots];
Spool spools[2];
char piece[kReadPiece];
unsigned nextId = 1;
Heartbeat heartbeat;
double sendSeconds = kDefaultSendSeconds;

void free_slot(Client& client) {
  if (client.fd >= 0) close(client.fd);
  std::free(client.bytes);
  std::free(client.answer);
  client = Client{};
}

// Sends what the connection takes of the client's answer; frees the slot
// once all of it went out or the connection failed.
void send_answer(Client& client) {
  while (client.answerSent < client.answerLength) {
    ssize_t n = send(client.fd, client.answer + client.answerSent, client.answerLength - client.answerSent,
                     MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      client.answerSent += static_cast<std::size_t>(n);
      client.sendDeadline = monotonic_seconds() + sendSeconds;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    break;
  }
  free_slot(client);
}

void write_header(char kind, long long first, unsigned long long length) {
  char header[64];
  int n = std::snprintf(header, sizeof header, "%c %lld %llu\n", kind, first, length);
  out().put(header, static_cast<std::size_t>(n));
}

// The secondary spool belongs to "control.sock" beside the socket when that
// name is a link to this relay's socket.
void set_spool_paths(const char* socketPath) {
  std::snprintf(spools[0].path, kSpoolPathBuffer, "%s.spool", socketPath);
  spools[0].set = true;
  const char* slash = std::strrchr(socketPath, '/');
  if (slash == nullptr) return;
  char link[256];  // the socket path has at most 107 bytes
  int folderLength = static_cast<int>(slash - socketPath);
  std::snprintf(link, sizeof link, "%.*s/control.sock", folderLength, socketPath);
  char target[kSpoolPathBuffer];
  ssize_t n = readlink(link, target, sizeof target - 1);
  if (n < 0) return;
  target[n] = '\0';
  if (std::strcmp(target, slash + 1) == 0 || std::strcmp(target, socketPath) == 0) {
    std::snprintf(spools[1].path, kSpoolPathBuffer, "%s.spool", link);
    spools[1].set = true;
  }
}

// Writes the S record with the whole lines of both spools, if any.
void hand_over_spools() {
  char* collected = nullptr;
  std::size_t collectedCount = 0;
  for (Spool& spool : spools) {
    spool.handedOver = 0;
    if (!spool.set) continue;
    int fd = spool_open(spool.path, O_RDONLY);
    if (fd < 0) continue;
    struct stat status;
    if (fstat(fd, &status) == 0 && status.st_size > 0) {
      std::size_t want = static_cast<std::size_t>(status.st_size < kMaxHandOver ? status.st_size : kMaxHandOver);
      char* grown = static_cast<char*>(std::realloc(collected, collectedCount + want));
      if (grown != nullptr) {
        collected = grown;
        ssize_t got = pread(fd, collected + collectedCount, want, 0);
        std::size_t whole = 0;
        for (ssize_t i = got - 1; i >= 0; --i) {
          if (collected[collectedCount + static_cast<std::size_t>(i)] == '\n') {
            whole = static_cast<std::size_t>(i) + 1;
            break;
          }
        }
        collectedCount += whole;
        spool.handedOver = static_cast<long long>(whole);
      }
    }
    close(fd);
  }
  if (collectedCount > 0) {
    write_header('S', now_ms(), collectedCount);
    out().put(collected, collectedCount);
    out().flush();
  }
  std::free(collected);
}

void drop_handed_over() {
  for (Spool& spool : spools) {
    if (!spool.set || spool.handedOver == 0) continue;
    int fd = spool_open(spool.path, O_RDWR);
    if (fd < 0) continue;
    spool_drop_front(fd, spool.handedOver);
    spool.handedOver = 0;
    close(fd);
  }
}

// Reads one line from standard input byte by byte, so that an answer's body
// stays unread; answers its length, or -1 at end of input or on an error.
long read_line(char* line) {
  std::size_t length = 0;
  while (length < kMaxLine) {
    char c;
    ssize_t n = read(0, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    if (c == '\n') break;
    line[length++] = c;
  }
  line[length] = '\0';
  return static_cast<long>(length);
}

bool read_exactly(char* into, std::size_t count) {
  while (count > 0) {
    ssize_t n = read(0, into, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    into += n;
    count -= static_cast<std::size_t>(n);
  }
  return true;
}

// Reads count bytes of standard input and drops them, a piece at a time.
bool skip_exactly(unsigned long count) {
  while (count > 0) {
    std::size_t want = count < sizeof piece ? static_cast<std::size_t>(count) : sizeof piece;
    if (!read_exactly(piece, want)) return false;
    count -= want;
  }
  return true;
}

// The slot waiting for the answer of id, or null.
Client* waiting_for(unsigned id) {
  for (Client& client : clients) {
    if (client.fd >= 0 && client.id == id && client.answer == nullptr) return &client;
  }
  return nullptr;
}

// Handles one line from the app; answers false when the relay must end.
bool handle_input() {
  char line[kMaxLine + 1];
  long length = read_line(line);
  if (length < 0) return false;
  heartbeat.lastInput = monotonic_seconds();
  if (length == 0) return true;
  if (line[0] == 'K') {
    drop_handed_over();
    return true;
  }
  unsigned id = 0;
  int lengthAt = 0;
  if (std::sscanf(line, "A %u %n", &id, &lengthAt) != 1 || line[lengthAt] < '0' || line[lengthAt] > '9') return false;
  // A length that is not a number of bytes (a sign, too many digits) ends the relay.
  errno = 0;
  unsigned long bodyLength = std::strtoul(line + lengthAt, nullptr, 10);
  if (errno == ERANGE) return false;
  Client* client = waiting_for(id);
  // An answer longer than the app may send (or one no memory can be had
  // for) is refused without holding it: its client is closed unanswered and
  // the body is read past, so that the answers after it stay in step. An
  // answer nobody waits for is read past too.
  char* body = nullptr;
  if (client != nullptr && bodyLength <= kMaxAnswer) body = static_cast<char*>(std::malloc(bodyLength > 0 ? bodyLength : 1));
  if (body == nullptr) {
    if (client != nullptr) free_slot(*client);
    return skip_exactly(bodyLength);
  }
  if (!read_exactly(body, bodyLength)) {
    std::free(body);
    return false;
  }
  client->answer = body;
  client->answerLength = bodyLength;
  client->sendDeadline = monotonic_seconds() + sendSeconds;
  send_answer(*client);
  return true;
}

void accept_client(int listener) {
  int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return;
  // Only commands of our own user may reach the app through us.
  if (!peer_is_own_user(fd)) {
    close(fd);
    return;
  }
  for (Client& client : clients) {
    if (client.fd >= 0) continue;
    client.fd = fd;
    client.id = nextId++;
    client.count = 0;
    client.passedOn = false;
    return;
  }
  close(fd);
}

// Reads from one client; answers false when the relay must end.
bool read_client(Client& client) {
  ssize_t n = read(client.fd, piece, sizeof piece);
  if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return true;
  if (n <= 0) {
    free_slot(client);
    return true;
  }
  if (client.passedOn) return true;
  std::size_t got = static_cast<std::size_t>(n);
  if (client.count + got > kMaxRequest) {
    free_slot(client);
    return true;
  }
  char* grown = static_cast<char*>(std::realloc(client.bytes, client.count + got));
  if (grown == nullptr) {
    free_slot(client);
    return true;
  }
  client.bytes = grown;
  std::memcpy(client.bytes + client.count, piece, got);
  client.count += got;
  if (std::memchr(piece, '\n', got) == nullptr) return true;
  write_header('R', client.id, client.count);
  out().put(client.bytes, client.count);
  client.passedOn = true;
  return out().flush();
}

}  // namespace

int run_relay(int argc, char** argv) {
  if (argc != 2 && argc != 3) return 64;
  if (argc == 3 && std::strcmp(argv[2], "--heartbeat") != 0) return 64;
  const char* socketPath = argv[1];
  std::size_t pathLength = std::strlen(socketPath);
  if (pathLength > kMaxSocketPath) return 64;

  heartbeat_start(heartbeat, argc == 3);
  signal(SIGPIPE, SIG_IGN);

  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return 70;
  unlink(socketPath);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socketPath, pathLength);
  mode_t mask = umask(077);
  int bound = bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  umask(mask);
  if (bound != 0 || listen(listener, 32) != 0) return 70;
  struct stat socketStatus;
  bool haveInode = stat(socketPath, &socketStatus) == 0;
  ino_t inode = haveInode ? socketStatus.st_ino : 0;

  write_header('P', getpid(), 0);
  out().flush();
  set_spool_paths(socketPath);
  hand_over_spools();

  if (const char* seconds = std::getenv("VESK_REMOTE_SEND_SECONDS")) {
    double value = std::strtod(seconds, nullptr);
    if (value > 0) sendSeconds = value;
  }

  pollfd fds[2 + kSlots];
  int slotOf[2 + kSlots];
  while (true) {
    fds[0] = {0, POLLIN, 0};
    fds[1] = {listener, POLLIN, 0};
    int count = 2;
    int wait = heartbeat_wait_ms(heartbeat);
    double now = monotonic_seconds();
    for (int i = 0; i < kSlots; ++i) {
      Client& client = clients[i];
      if (client.fd < 0) continue;
      short events = POLLIN;
      if (client.answer != nullptr) {
        events |= POLLOUT;
        double left = client.sendDeadline - now;
        int leftMs = left <= 0 ? 0 : static_cast<int>(left * 1000) + 1;
        if (wait < 0 || leftMs < wait) wait = leftMs;
      }
      fds[count] = {client.fd, events, 0};
      slotOf[count++] = i;
    }
    int ready = poll(fds, static_cast<nfds_t>(count), wait);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    bool inputReadable = fds[0].revents != 0;
    // Heartbeats that are waiting to be read count as arrived.
    if (!inputReadable && heartbeat_lapsed(heartbeat)) break;
    if (inputReadable && !handle_input()) break;
    if (fds[1].revents & POLLIN) accept_client(listener);
    bool ok = true;
    for (int k = 2; k < count && ok; ++k) {
      short revents = fds[k].revents;
      if (revents == 0) continue;
      Client& client = clients[slotOf[k]];
      if (client.fd != fds[k].fd) continue;
      if (client.answer != nullptr && (revents & (POLLOUT | POLLERR | POLLHUP))) send_answer(client);
      if (client.fd < 0 || !(revents & (POLLIN | POLLERR | POLLHUP))) continue;
      ok = read_client(client);
    }
    if (!ok) break;
    // An answer whose client took nothing of it for too long is dropped.
    now = monotonic_seconds();
    for (Client& client : clients) {
      if (client.fd >= 0 && client.answer != nullptr && now >= client.sendDeadline) free_slot(client);
    }
  }

  struct stat now;
  if (haveInode && stat(socketPath, &now) == 0 && now.st_ino == inode) unlink(socketPath);
  return 0;
}

}  // namespace vesk::remote
