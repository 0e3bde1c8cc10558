// The session server: a detached process that runs one program on a
// pseudo-terminal, keeps its newest output for replays, and serves one
// attached client at a time over the session socket. One thread; its signal
// handlers only set flags that the poll loop reads.
#pragma once

#include <sys/ioctl.h>
#include <sys/types.h>

#include <cstddef>

#include "vesk-remote/session/files.h"
#include "vesk-remote/session/modes.h"
#include "vesk-remote/session/replay.h"

namespace vesk::session {

// What a new session runs, and where.
struct StartRequest {
  const char* socket_path = nullptr;
  const char* folder = nullptr;      // the program's folder, or none
  const char* argv0 = nullptr;       // the name the program gets, or its path
  const char* report_tag = nullptr;  // the state report's tag; none sends no reports
  char** program = nullptr;          // path, arguments, null
  winsize size{};
  int lock_fd = -1;  // the attach lock, closed by the server
  FileIdentity stale{};  // a socket left by a keeper that surely ended, removed before the bind
};


// Binds the socket and forks the detached server; returns once the server
// listens in its own name (so that the kernel reports the server as the peer
// of every connection) or has died. Failures of the first steps end the
// process through die().
void start_server(const StartRequest& request);

class SessionServer {
 public:
  SessionServer() = default;
  ~SessionServer();
  SessionServer(const SessionServer&) = delete;
  SessionServer& operator=(const SessionServer&) = delete;

  // Runs in the detached process: listens, starts the program and serves
  // until the program ends or a client ends the session. Never returns.
  // socket is the bound socket file's identity.
  [[noreturn]] void run(int listener, int listening, const StartRequest& request, FileIdentity socket);

 private:
  [[noreturn]] void loop();
  [[noreturn]] void end_session();
  void close_client();
  void accept_client();
  void report_state(bool force);
  void take_output(std::size_t count);
  void read_output();
  void write_typed();
  void queue_typed(const unsigned char* bytes, std::size_t count);
  long interrupt_at(const unsigned char* bytes, std::size_t count) const;
  void flush_terminal_input();
  void interrupt_rule(const unsigned char* bytes, std::size_t count);
  void set_size(unsigned rows, unsigned columns);
  bool program_ended(int flags);
  void handle_control(unsigned char type, const unsigned char* payload, unsigned length);
  void handle_frames();
  void drain_after_exit();

  const char* socket_path_ = nullptr;
  OwnFiles own_;  // the session files this server made
  int server_lock_ = -1;  // the ".server" file's lock, held for the server's life
  const char* report_tag_ = nullptr;
  int listener_ = -1;
  int master_ = -1;
  int client_ = -1;
  pid_t program_ = -1;
  int exit_status_ = -1;
  bool done_ = false;

  Ring ring_;
  unsigned char* typed_ = nullptr;  // typed input the terminal has not taken
  std::size_t typed_start_ = 0, typed_count_ = 0;
  unsigned char* input_ = nullptr;  // client frames not yet handled
  std::size_t input_count_ = 0;
  unsigned char* output_frame_ = nullptr;  // header and payload of one "D" frame

  ModeTracker modes_;
  StateReport report_;
  double last_periodic_ = -1;
  double interrupt_seen_ = -1;
  double started_ = 0;
  bool ever_attached_ = false;
};

}  // namespace vesk::session
