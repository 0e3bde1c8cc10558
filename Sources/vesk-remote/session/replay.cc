/*
 * Keeps the newest output in a circular buffer and plays it back to a new connection. append
 * overwrites the oldest bytes once the ring is full; at, partial_mark_at and replay_to count from
 * the oldest byte kept, not from the start of the memory. allocate must have succeeded before
 * append or replay_to is used.
 */
#include "vesk-remote/session/replay.h"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "vesk-remote/session/codec.h"

namespace vesk::session {

namespace {

// A shell's mark for a line that did not end: dropped from replays.
constexpr char kPartialLineMark[] = "\x1b[1m\x1b[7m%\x1b[27m\x1b[1m\x1b[0m";
constexpr std::size_t kPartialLineMarkLength = sizeof kPartialLineMark - 1;

}  // namespace

Ring::~Ring() {
  std::free(bytes_);
  std::free(frame_);
}

bool Ring::allocate() {
  if (!bytes_) bytes_ = static_cast<unsigned char*>(std::malloc(kRingSize));
  if (!frame_) frame_ = static_cast<unsigned char*>(std::malloc(kChunk));
  return bytes_ && frame_;
}

__attribute__((noipa)) void Ring::append(const unsigned char* bytes, std::size_t count) {
  if (count >= kRingSize) {
    bytes += count - kRingSize;
    count = kRingSize;
    start_ = 0;
    count_ = 0;
  }
  std::size_t end = (start_ + count_) % kRingSize;
  std::size_t first = count < kRingSize - end ? count : kRingSize - end;
  std::memcpy(bytes_ + end, bytes, first);
  if (count > first) std::memcpy(bytes_, bytes + first, count - first);
  count_ += count;
  // With start_ 0 and 4194300 bytes held, appending 10 puts 4 at the end of the memory and 6 at
  // its front; count_ reaches 4194310, so start_ moves to 6 and the six oldest bytes are gone.
  if (count_ > kRingSize) {
    start_ = (start_ + count_ - kRingSize) % kRingSize;
    count_ = kRingSize;
  }
}

void Ring::clear() {
  start_ = 0;
  count_ = 0;
}

// The whole run must be in the ring: 22 bytes of mark, 79 spaces and CR SP CR give 104. A run cut
// off by the ring's end counts as none.
std::size_t Ring::partial_mark_at(std::size_t index) const {
  if (count_ - index < kPartialLineMarkLength + 3) return 0;
  for (std::size_t i = 0; i < kPartialLineMarkLength; ++i) {
    if (at(index + i) != static_cast<unsigned char>(kPartialLineMark[i])) return 0;
  }
  std::size_t j = index + kPartialLineMarkLength;
  while (j < count_ && at(j) == ' ') ++j;
  if (count_ - j < 3 || at(j) != '\r' || at(j + 1) != ' ' || at(j + 2) != '\r') return 0;
  return j + 3 - index;
}

bool Ring::replay_to(int fd, const ModeTracker& modes) {
  std::size_t start = 0;
  if (count_ == kRingSize) {
    // A full ring may begin inside a line or an escape sequence, so the start moves past the first
    // line feed among the oldest 4096 bytes.
    start = 4097;
    for (std::size_t i = 0; i < 4096; ++i) {
      if (at(i) == '\n') {
        start = i + 1;
        break;
      }
    }
    char restoring[512];
    std::size_t length = modes.restoring_text(restoring);
    if (length > 0 && send_frame(fd, 'D', restoring, length) != 0) return false;
  }
  unsigned char* frame = frame_;
  std::size_t used = 0;
  for (std::size_t i = start; i < count_;) {
    unsigned char byte = at(i);
    if (byte == 0x1b) {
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
  // The first byte tells whether the ring held anything.
  ready[0] = count_ > 0 ? 1 : 0;
  ready[1] = kProtocol;
  put_u32(ready + 2, static_cast<std::uint32_t>(getpid()));
  return send_frame(fd, 'R', ready, sizeof ready) == 0;
}

}  // namespace vesk::session
