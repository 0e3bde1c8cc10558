// The replay ring: the newest program output of a session, sent to each
// client that attaches, without a shell's partial-line marks and, once the
// ring is full, from a line start after the terminal modes.
#pragma once

#include <cstddef>

#include "vesk-remote/session/modes.h"

namespace vesk::session {

constexpr std::size_t kRingSize = 4194304;

class Ring {
 public:
  Ring() = default;
  ~Ring();
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;

  // Takes the ring's memory; false when it cannot be had.
  bool allocate();

  // Keeps the newest kRingSize bytes of everything appended.
  void append(const unsigned char* bytes, std::size_t count);
  unsigned char at(std::size_t index) const { return bytes_[(start_ + index) % kRingSize]; }
  std::size_t count() const { return count_; }
  void clear();

  // Sends the replay as "D" frames to a new connection, preceded by the
  // text that restores the modes when the ring is full, and then the "R"
  // frame. False when a send failed.
  bool replay_to(int fd, const ModeTracker& modes);

 private:
  // The length of a partial-line mark run (the mark, spaces, CR SP CR)
  // starting at index, or 0 when none starts there.
  std::size_t partial_mark_at(std::size_t index) const;

  unsigned char* bytes_ = nullptr;
  unsigned char* frame_ = nullptr;  // one frame's payload while replaying
  std::size_t start_ = 0;
  std::size_t count_ = 0;
};

}  // namespace vesk::session
