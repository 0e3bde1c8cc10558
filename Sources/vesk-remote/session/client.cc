/*
 * One poll loop carries bytes both ways between the terminal and the session socket. Typed bytes
 * pass through read_typed, send_typed and the outgoing queue, which write_outgoing drains; socket
 * bytes collect in incoming_, where handle_server_frames takes complete frames off the front. The
 * queue holds whole frames between outgoing_head_ and outgoing_end_, and outgoing_written_ counts
 * the bytes of the first one already sent. Neither input nor a window size goes out before the
 * first "R" frame lifts input_hold_ from below 0. The loop is left through exit, so that the saved
 * terminal settings are put back.
 */
#include "vesk-remote/session/client.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "vesk-remote/io.h"
#include "vesk-remote/session/system.h"

namespace vesk::session {

namespace {

constexpr std::size_t kOutgoingSize = 16777216;  // client frames waiting for the socket
// Holds the largest output frame, kChunk plus kServerHeader = 65541 bytes; a longer frame could
// not be completed here.
constexpr std::size_t kIncomingSize = 65544;     // server frames waiting to be handled
constexpr std::size_t kStdinChunk = 32768;
// One read queues at most 14 held bytes, 32768 new ones and a header of 3, 32785 in all, because a
// forget sequence shrinks from 15 bytes to 3.
constexpr std::size_t kStdinRoom = 65552;  // queue room needed before reading input
// How long a possible start of the forget sequence, at the end of a read,
// waits for the rest: briefly for a lone escape (a key of its own), longer
// once more of it came.
constexpr double kLoneEscapeHoldSeconds = 0.05;
constexpr double kForgetHoldSeconds = 0.5;

// Set by the SIGWINCH handler, read by the loop.
volatile sig_atomic_t size_changed = 0;
void on_resize(int) { size_changed = 1; }

// The terminal's settings before raw mode, put back at exit (exit handlers
// take no argument, so these live here).
termios saved_terminal;
bool have_saved_terminal = false;
void restore_terminal() {
  if (have_saved_terminal) tcsetattr(0, TCSANOW, &saved_terminal);
}

}  // namespace

// Standard output is asked second, so a client with piped input can still find its terminal's
// size.
bool terminal_size(winsize* size) {
  if (ioctl(0, TIOCGWINSZ, size) == 0 && size->ws_row > 0) return true;
  return ioctl(1, TIOCGWINSZ, size) == 0 && size->ws_row > 0;
}

AttachClient::~AttachClient() {
  std::free(outgoing_);
  std::free(incoming_);
  std::free(gathered_);
  std::free(typed_buffer_);
}

// When the tail is too short, the queue moves to the front of the buffer; outgoing_written_ counts
// from the head and stays right. The caller must make sure that the frame fits outgoing_free(),
// and count must fit 16 bits.
void AttachClient::queue_frame(unsigned char type, const unsigned char* bytes, std::size_t count) {
  if (outgoing_end_ + kClientHeader + count > kOutgoingSize) {
    std::memmove(outgoing_, outgoing_ + outgoing_head_, outgoing_end_ - outgoing_head_);
    outgoing_end_ -= outgoing_head_;
    outgoing_head_ = 0;
  }
  unsigned char* p = outgoing_ + outgoing_end_;
  p[0] = type;
  put_u16(p + 1, static_cast<unsigned>(count));
  if (count > 0) std::memcpy(p + kClientHeader, bytes, count);
  outgoing_end_ += kClientHeader + count;
}

std::size_t AttachClient::outgoing_free() const { return kOutgoingSize - (outgoing_end_ - outgoing_head_); }

// Drops queued typed input, except a frame already partly written.
void AttachClient::drop_queued_input() {
  std::size_t read_at = outgoing_head_, write_at = outgoing_head_;
  bool first = true;
  while (read_at < outgoing_end_) {
    std::size_t length = kClientHeader + get_u16(outgoing_ + read_at + 1);
    // The server has part of the first frame already, and dropping the rest would make it take
    // later frames for its payload. "W" and "C" frames stay, in their order.
    bool keep = outgoing_[read_at] != 'D' || (first && outgoing_written_ > 0);
    if (keep) {
      if (write_at != read_at) std::memmove(outgoing_ + write_at, outgoing_ + read_at, length);
      write_at += length;
    }
    first = false;
    read_at += length;
  }
  outgoing_end_ = write_at;
  if (outgoing_head_ == outgoing_end_) outgoing_head_ = outgoing_end_ = outgoing_written_ = 0;
}

// More queued than a partly written first frame.
bool AttachClient::queue_holds_more() const {
  if (outgoing_head_ == outgoing_end_) return false;
  if (outgoing_written_ == 0) return true;
  std::size_t first = kClientHeader + get_u16(outgoing_ + outgoing_head_ + 1);
  return outgoing_end_ - outgoing_head_ > first;
}

// Queues typed bytes: "D" frames, with each forget sequence as a "C" frame.
void AttachClient::queue_typed_input(const unsigned char* bytes, std::size_t count) {
  std::size_t from = 0;
  if (count >= kForgetLength) {
    for (std::size_t i = 0; i + kForgetLength <= count;) {
      if (bytes[i] == 0x1b && std::memcmp(bytes + i, kForget, kForgetLength) == 0) {
        // For "ab", the sequence and "c" this queues "D" with 2 bytes, an empty "C", then "D" with
        // 1, so the order typed is kept.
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

// A Ctrl-C (0x03) would wait behind queued input, so that input is dropped first; dropping after
// queueing would lose the Ctrl-C itself. SIGUSR1 ends a process that has no handler for it, so it
// is sent only once an "R" frame gave protocol 1 or later and a process id. The signal goes to the
// kernel's peer id, not to the id in the frame.
void AttachClient::send_typed(const unsigned char* bytes, std::size_t count) {
  if (std::memchr(bytes, 0x03, count) && queue_holds_more()) {
    if (server_protocol_ >= 1 && server_pid_ > 0 && peer_ > 0 && peer_ != getpid()) kill(peer_, SIGUSR1);
    drop_queued_input();
  }
  queue_typed_input(bytes, count);
}

void AttachClient::flush_held_input() {
  if (held_count_ == 0) return;
  if (writing_possible_) send_typed(held_, held_count_);
  held_count_ = 0;
}

// Writes queued frames until done or the socket is full.
void AttachClient::write_outgoing() {
  while (writing_possible_ && outgoing_head_ < outgoing_end_) {
    std::size_t start = outgoing_head_ + outgoing_written_;
    ssize_t n = send(socket_, outgoing_ + start, outgoing_end_ - start, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
      // A failed send stops writing for good, but the loop goes on reading, so output and the exit
      // code still on their way can arrive.
      writing_possible_ = false;
      outgoing_head_ = outgoing_end_ = outgoing_written_ = 0;
      return;
    }
    std::size_t written = static_cast<std::size_t>(n);
    // One send may end inside a frame: with frames of 7 and 13 bytes and 10 sent, the head moves
    // by 7 and outgoing_written_ becomes 3.
    while (written > 0) {
      std::size_t length = kClientHeader + get_u16(outgoing_ + outgoing_head_ + 1);
      std::size_t rest = length - outgoing_written_;
      if (written >= rest) {
        written -= rest;
        outgoing_head_ += length;
        outgoing_written_ = 0;
      } else {
        outgoing_written_ += written;
        written = 0;
      }
    }
    if (outgoing_head_ == outgoing_end_) outgoing_head_ = outgoing_end_ = 0;
  }
}

// Handles the complete server frames received; answers an exit code, or -1 to go on.
int AttachClient::handle_server_frames() {
  std::size_t position = 0;
  std::size_t gathered_count = 0;
  int result = -1;
  auto flush_gathered = [&]() -> bool {
    if (gathered_count == 0) return true;
    bool ok = remote::write_all(1, gathered_, gathered_count) == 0;
    gathered_count = 0;
    return ok;
  };
  while (incoming_count_ - position >= kServerHeader) {
    unsigned char type = incoming_[position];
    std::uint32_t length = get_u32(incoming_ + position + 1);
    if (incoming_count_ - position - kServerHeader < length) break;
    const unsigned char* payload = incoming_ + position + kServerHeader;
    position += kServerHeader + length;
    if (type == 'D') {
      // A lone frame goes out from where it lies; a run of them is gathered.
      bool next_is_output = incoming_count_ - position >= kServerHeader && incoming_[position] == 'D' &&
                            incoming_count_ - position - kServerHeader >= get_u32(incoming_ + position + 1);
      if (gathered_count == 0 && !next_is_output) {
        if (length > 0 && remote::write_all(1, payload, length) != 0) {
          result = 0;
          break;
        }
        continue;
      }
      // This fits, as gathered_ is as large as incoming_, where the payloads lie.
      std::memcpy(gathered_ + gathered_count, payload, length);
      gathered_count += length;
      continue;
    }
    if (type != 'R' && type != 'X') continue;
    if (!flush_gathered()) {
      result = 0;
      break;
    }
    if (type == 'X') {
      result = length > 0 ? payload[0] : 0;
      break;
    }
    if (length == 0) {
      server_protocol_ = 0;
      server_pid_ = 0;
      input_hold_ = 0;
    } else {
      // A nonzero first byte makes read_typed drop what is typed in the next 0.15 seconds.
      input_hold_ = payload[0] ? remote::monotonic_seconds() + 0.15 : 0;
      if (length == 1) {
        server_protocol_ = 0;
        server_pid_ = 0;
      } else {
        server_protocol_ = payload[1];
        server_pid_ = length >= 6 ? static_cast<long>(get_u32(payload + 2)) : 0;
      }
    }
    if (!got_ready_) {
      got_ready_ = true;
      // The first "R" also asks the loop for a window size frame, as a resize signal may not come
      // at all.
      size_changed = 1;
    }
  }
  if (result < 0 && !flush_gathered()) result = 0;
  if (position > 0) {
    // The rest of a frame moves to the front; run() relies on a header lying at incoming_[0].
    std::memmove(incoming_, incoming_ + position, incoming_count_ - position);
    incoming_count_ -= position;
  }
  return result;
}

// Reads typed input and queues it, holding back a possible start of the
// forget sequence at its end.
void AttachClient::read_typed() {
  unsigned char* buffer = typed_buffer_;
  // Held bytes go before the new ones, so a sequence split over two reads is found whole.
  std::memcpy(buffer, held_, held_count_);
  ssize_t n = read(0, buffer + held_count_, kStdinChunk);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;  // nothing this time
  if (n <= 0) exit(0);
  std::size_t total = held_count_ + static_cast<std::size_t>(n);
  held_count_ = 0;
  if (remote::monotonic_seconds() >= input_hold_ && writing_possible_) {
    // After "ls\x1b_ve" the last 4 bytes are held for 0.5 seconds and "ls" is sent at once.
    std::size_t keep = forget_prefix_at_end(buffer, total);
    if (keep > 0) {
      std::memcpy(held_, buffer + total - keep, keep);
      held_count_ = keep;
      held_until_ = remote::monotonic_seconds() + (keep == 1 ? kLoneEscapeHoldSeconds : kForgetHoldSeconds);
    }
    if (total > keep) send_typed(buffer, total - keep);
  }
}

void AttachClient::run() {
  outgoing_ = static_cast<unsigned char*>(std::malloc(kOutgoingSize));
  incoming_ = static_cast<unsigned char*>(std::malloc(kIncomingSize));
  gathered_ = static_cast<unsigned char*>(std::malloc(kIncomingSize));
  typed_buffer_ = static_cast<unsigned char*>(std::malloc(kStdinChunk + kForgetLength));
  if (!outgoing_ || !incoming_ || !gathered_ || !typed_buffer_) {
    errno = ENOMEM;
    die("memory");
  }
  // A closed standard output then shows as a failed write, which ends the client with 0, instead
  // of killing it with the terminal still raw.
  set_handler(SIGPIPE, SIG_IGN);
  int buffer = 262144;
  setsockopt(socket_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  set_handler(SIGWINCH, on_resize);
  if (isatty(0) && tcgetattr(0, &saved_terminal) == 0) {
    have_saved_terminal = true;
    atexit(restore_terminal);
    termios raw = saved_terminal;
    cfmakeraw(&raw);
    tcsetattr(0, TCSANOW, &raw);
  }
  // A full socket must not block the loop, or session output would stop being read.
  fcntl(socket_, F_SETFL, fcntl(socket_, F_GETFL) | O_NONBLOCK);

  for (;;) {
    if (size_changed && input_hold_ >= 0 && outgoing_free() >= 7) {
      // Cleared before the size is read: a resize in between sets it again, while clearing
      // afterwards would lose it.
      size_changed = 0;
      winsize size{};
      if (writing_possible_ && terminal_size(&size)) {
        unsigned char payload[4];
        put_u16(payload, size.ws_row);
        put_u16(payload + 2, size.ws_col);
        queue_frame('W', payload, 4);
      }
    }
    double now = remote::monotonic_seconds();
    if (held_count_ > 0 && now >= held_until_) flush_held_input();
    write_outgoing();

    pollfd fds[2];
    fds[0] = {socket_, static_cast<short>(POLLIN | (outgoing_head_ < outgoing_end_ ? POLLOUT : 0)), 0};
    nfds_t count = 1;
    if (input_hold_ >= 0 && outgoing_free() >= kStdinRoom) fds[count++] = {0, POLLIN, 0};
    int timeout = 200;
    if (held_count_ > 0) {
      // Rounded up, so poll does not wake just before the deadline: 30.5 ms left gives 31.
      int wait = static_cast<int>((held_until_ - now) * 1000) + 1;
      if (wait < timeout) timeout = wait < 0 ? 0 : wait;
    }
    int ready = poll(fds, count, timeout);
    if (ready < 0) {
      // A resize signal lands here, and starting over sends the new size.
      if (errno == EINTR) continue;
      exit(0);
    }
    if (count > 1 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) read_typed();
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      // While a large frame is coming, read only up to its end, so that the
      // bytes after it need not be moved to the front afterwards.
      std::size_t room = kIncomingSize - incoming_count_;
      if (incoming_count_ >= kServerHeader) {
        // With 10000 bytes here of a frame of 60005, room becomes 50005 instead of 55544.
        std::size_t frame = kServerHeader + static_cast<std::size_t>(get_u32(incoming_ + 1));
        if (frame <= kIncomingSize && frame > incoming_count_ + 4096) room = frame - incoming_count_;
      }
      ssize_t n = read(socket_, incoming_ + incoming_count_, room);
      // 254 tells that the connection was lost before an "X" frame gave the exit code.
      if (n == 0) exit(254);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) exit(254);
      if (n > 0) {
        incoming_count_ += static_cast<std::size_t>(n);
        int result = handle_server_frames();
        if (result >= 0) exit(result);
      }
    }
  }
}

}  // namespace vesk::session
