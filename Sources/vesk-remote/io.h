// Small I/O helpers shared by every job of vesk-remote and by the session
// keeper: whole writes, unix-socket connects, a buffered record stream on
// standard output, number reading and clocks. One thread only.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vesk::remote {

// Writes every byte, retrying interrupted writes and waiting up to 2000 ms
// for a full descriptor to drain. Answers 0, or -1 on any other failure.
int write_all(int fd, const void* bytes, std::size_t count);

// A unix stream socket connected to path, or -1 with errno from the failed
// step (a path too long for the address gives ENAMETOOLONG).
int connect_to(const char* path);

// Like connect_to, but a connect still pending after timeout_ms fails with
// ETIMEDOUT instead of waiting on (a live socket whose queue is full).
int connect_within(const char* path, int timeout_ms);

// rename that never replaces a file at the new name: 0, or -1 with errno
// (EEXIST for a name in use; EINVAL or ENOSYS where the storage or kernel
// cannot).
int rename_no_replace(const char* from, const char* to);

// Removes the file at path only when it is the one judged (its device and
// inode): it is first renamed to a name of this process's own in the same
// folder, checked there, and put back when another file had taken the name
// meanwhile. Answers true when it was removed.
bool remove_judged(const char* path, unsigned long long device, unsigned long long inode);
// The same through a name the caller chose: aside is tried for the renamed
// file (and must be free); answers false with EEXIST, changing nothing, when
// it is taken, and with ESTALE when another file held the name.
bool remove_judged_through(const char* path, const char* aside, unsigned long long device, unsigned long long inode);

// The longest socket path the address can hold.
constexpr std::size_t kMaxSocketPath = 107;

// A standard stream through one fixed buffer; records are appended and the
// buffer is written out when full or on flush().
class Output {
 public:
  explicit Output(int fd = 1) : fd_(fd) {}
  void put(const void* bytes, std::size_t count);
  void put(const char* text);
  void put(char c);
  void putNumber(long long value);
  // Answers false when any write since the start failed.
  bool flush();
  bool failed() const { return failed_; }

 private:
  static constexpr std::size_t kSize = 1 << 18;
  int fd_;
  char buffer_[kSize];
  std::size_t used_ = 0;
  bool failed_ = false;
};

// The one standard-output stream of the process.
Output& out();
// The one standard-error stream of the process, for records told beside
// bytes that go unchanged to standard output.
Output& errors_out();

// Copies at most `most` bytes of fd, from its offset, to standard output.
// Answers false when a read or a write failed.
bool send_start(int fd, long long most);

// A decimal 64-bit integer: leading white space and one sign allowed,
// trailing text ignored, no digits read as 0, out-of-range values saturate.
long long read_number(const char* text);
// A whole decimal number of at most 15 digits; -1 for anything else.
long long whole_number(const char* text);

// Milliseconds since the epoch from the real-time clock.
long long now_ms();
// Seconds of the monotonic clock.
double monotonic_seconds();
// Milliseconds since the epoch of a status time (seconds and nanoseconds).
inline long long time_ms(long long seconds, long long nanoseconds) {
  return seconds * 1000 + nanoseconds / 1000000;
}

// Builds parent "/" name into buffer (capacity bytes); "/" as parent gives
// "/" and the name. Answers the length, or 0 when the path would be
// capacity bytes or longer.
std::size_t join_path(char* buffer, std::size_t capacity, const char* parent, const char* name);

}  // namespace vesk::remote
