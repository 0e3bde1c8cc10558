// The attach client's pipe: puts its terminal into raw mode, sends typed
// input, window sizes and requests as client frames, and writes the
// session's output to standard output until the session ends, the
// connection is lost or standard input ends. One thread; SIGWINCH only sets
// a flag that the poll loop reads.
#pragma once

#include <sys/ioctl.h>
#include <sys/types.h>

#include <cstddef>

#include "vesk-remote/session/codec.h"

namespace vesk::session {

// The terminal size of standard input or output; false when neither has one
// with rows.
bool terminal_size(winsize* size);

class AttachClient {
 public:
  // socket: connected to the session; peer: its process id from the kernel.
  AttachClient(int socket, pid_t peer) : socket_(socket), peer_(peer) {}
  ~AttachClient();
  AttachClient(const AttachClient&) = delete;
  AttachClient& operator=(const AttachClient&) = delete;

  // Relays until the end; exits the process with the client's exit code.
  [[noreturn]] void run();

 private:
  void queue_frame(unsigned char type, const unsigned char* bytes, std::size_t count);
  std::size_t outgoing_free() const;
  void drop_queued_input();
  bool queue_holds_more() const;
  void queue_typed_input(const unsigned char* bytes, std::size_t count);
  void send_typed(const unsigned char* bytes, std::size_t count);
  void flush_held_input();
  void write_outgoing();
  void read_typed();
  int handle_server_frames();

  int socket_ = -1;
  pid_t peer_ = 0;
  int server_protocol_ = 0;
  long server_pid_ = 0;
  double input_hold_ = -1;  // input waits until then; below 0 until "R" came
  bool writing_possible_ = true;
  bool got_ready_ = false;

  unsigned char* outgoing_ = nullptr;  // client frames waiting for the socket
  std::size_t outgoing_head_ = 0, outgoing_end_ = 0, outgoing_written_ = 0;
  unsigned char* incoming_ = nullptr;  // server frames waiting to be handled
  std::size_t incoming_count_ = 0;
  unsigned char* gathered_ = nullptr;  // output of a run of frames, written at once
  unsigned char* typed_buffer_ = nullptr;

  // A possible start of the forget sequence, waiting for the rest.
  unsigned char held_[kForgetLength] = {};
  std::size_t held_count_ = 0;
  double held_until_ = 0;
};

}  // namespace vesk::session
