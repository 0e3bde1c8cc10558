// Drivers for session keeper tests: a client that speaks the session socket's
// frames, the attach client run with pipes, and the attach client run inside
// tmux. All wait with deadlines so that a broken keeper fails instead of hanging.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace vesk::test {

using namespace std::chrono_literals;

struct Frame {
  char type = 0;
  std::string payload;
};

// One connection to a session socket, speaking the client's side of the frames.
class FrameClient {
 public:
  // Connects (retrying for a while); check connected().
  explicit FrameClient(const std::filesystem::path& socket, std::chrono::milliseconds patience = 3000ms);
  ~FrameClient();
  FrameClient(const FrameClient&) = delete;
  FrameClient& operator=(const FrameClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  void send(char type, const std::string& payload = {});
  void sendSize(unsigned rows, unsigned columns);

  // The next server frame, or nothing at end of stream or time-out.
  std::optional<Frame> next(std::chrono::milliseconds timeout = 20000ms);
  // Frames up to and including "R" (the replay and any mode frame before it).
  std::vector<Frame> attach(std::chrono::milliseconds timeout = 20000ms);
  // Gathers "D" output until it holds text; answers all output gathered.
  std::string readUntil(const std::string& text, std::chrono::milliseconds timeout = 20000ms);
  // Output gathered so far in this connection's life (from "D" frames read).
  const std::string& output() const { return output_; }
  // The "X" frame's status, reading until it or the end of stream comes.
  std::optional<int> exitStatus(std::chrono::milliseconds timeout = 20000ms);
  // True when the server closes the connection within the time.
  bool closedWithin(std::chrono::milliseconds timeout);

 private:
  int fd_ = -1;
  std::string buffer_;
  std::string output_;
  bool ended_ = false;
};

// Concatenated payloads of the "D" frames.
std::string outputOf(const std::vector<Frame>& frames);

// A session socket in a private temporary folder, with helpers around it.
struct SessionPlace {
  TempDir dir;
  std::filesystem::path socket = dir / "s";
  std::string file(const char* suffix) const { return socket.string() + suffix; }
  // Starts a session with the attach client (standard input at its end, so the
  // client leaves at once); answers the client's exit code.
  int start(const std::vector<std::string>& program, const std::vector<std::string>& options = {}) const;
  long serverId() const;
  long programId() const;
  // Ends the session if it is still there.
  ~SessionPlace();
};

// The attach client run with pipes for standard input and output.
class AttachProcess {
 public:
  // Runs vesk-session (or the program given) with the words.
  explicit AttachProcess(const std::vector<std::string>& args, const std::filesystem::path& program = {});
  ~AttachProcess();
  AttachProcess(const AttachProcess&) = delete;
  AttachProcess& operator=(const AttachProcess&) = delete;

  pid_t pid() const { return pid_; }
  void type(const std::string& bytes);
  void closeInput();
  std::string readUntil(const std::string& text, std::chrono::milliseconds timeout = 20000ms);
  // The exit code (128 + signal when killed), or nothing on time-out.
  std::optional<int> wait(std::chrono::milliseconds timeout = 20000ms);

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string output_;
  std::optional<int> status_;
};

// A private tmux server whose panes run the attach client.
class Tmux {
 public:
  Tmux();
  ~Tmux();
  Tmux(const Tmux&) = delete;
  Tmux& operator=(const Tmux&) = delete;

  // Runs tmux with the words; answers its exit code and output.
  std::string run(const std::vector<std::string>& words, int* exitCode = nullptr);
  // A detached session named name running argv directly, at the size given.
  void open(const std::string& name, const std::vector<std::string>& argv, int columns = 100, int rows = 30);
  void keys(const std::string& name, const std::vector<std::string>& keys);
  void literal(const std::string& name, const std::string& text);
  std::string screen(const std::string& name);
  bool waitForScreen(const std::string& name, const std::string& text, std::chrono::milliseconds timeout = 8000ms);

 private:
  TempDir dir_;
  std::string socket_;
};

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout);
// Whether the process runs: one that ended and waits to be reaped does not.
bool processExists(long id);

}  // namespace vesk::test
