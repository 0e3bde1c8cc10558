// Terminal modes and the state report. The mode tracker follows the private
// modes and the keyboard protocol level a program sets in its output, so that
// a replay that starts part-way can put them back first. The state report is
// an OSC 6973 text with the foreground process's folder and command line.
#pragma once

#include <cstddef>

namespace vesk::session {

struct ModeTracker {
  // Follows the program's output, in pieces of any size.
  void scan(const unsigned char* bytes, std::size_t count);
  // The text that puts the tracked modes back; answers its length (< 512).
  // out must hold 512 bytes.
  std::size_t restoring_text(char* out) const;
  void act(unsigned char final);

  signed char mode_state[17] = {};  // per tracked mode: 1 set, -1 reset, 0 not seen
  int kitty_level = -1;             // the keyboard protocol level pushed, or -1
  int parse_state = 0;
  char csi[32] = {};
  int csi_length = 0;
};

// Appends bytes with controls, space, "%", ";" and DEL written as %XX; stops
// before position + 4 reaches room. Answers the new position.
std::size_t put_encoded(char* out, std::size_t room, std::size_t position, const unsigned char* bytes,
                        std::size_t count);

// Reads up to capacity bytes of a small /proc file of the process; answers
// the count (0 on failure).
std::size_t read_proc(long id, const char* leaf, char* out, std::size_t capacity);

// The foreground process group of the terminal, or the program.
long foreground_of(int master, long program);

// Whether a shell (by the first word of its command line) is in front.
bool shell_in_front(int master, long program);

// The state report of a session, and the last one sent.
class StateReport {
 public:
  // Builds "\e]6973;n=<tag>;cwd=<folder>;fg=<id>;shell=<id>;cmd=<command>" and
  // BEL. Answers its length, or 0 when there is nothing to send: the text
  // does not fit, or (unless force) it is the same as the last one sent.
  std::size_t build(const char* tag, int master, long program, bool force);
  const char* text() const { return message_; }

 private:
  char encoded_[6000] = {};
  char message_[8192] = {};
  char last_[8192] = {};
};

}  // namespace vesk::session
