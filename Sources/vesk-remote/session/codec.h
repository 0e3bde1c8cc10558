// The session socket's frames. Server frames: a type byte, the payload length
// as a 32-bit big-endian number, the payload. Client frames: a type byte, a
// 16-bit big-endian length, the payload. Also the forget sequence that the
// terminal view types to have the session forget its replay.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vesk::session {

// The protocol version the server gives in its "R" frame.
constexpr int kProtocol = 1;
// Header sizes of server and client frames.
constexpr std::size_t kServerHeader = 5;
constexpr std::size_t kClientHeader = 3;
// The payload of one output frame.
constexpr std::size_t kChunk = 65536;

inline void put_u16(unsigned char* p, unsigned value) {
  p[0] = static_cast<unsigned char>(value >> 8);
  p[1] = static_cast<unsigned char>(value);
}

inline void put_u32(unsigned char* p, std::uint32_t value) {
  p[0] = static_cast<unsigned char>(value >> 24);
  p[1] = static_cast<unsigned char>(value >> 16);
  p[2] = static_cast<unsigned char>(value >> 8);
  p[3] = static_cast<unsigned char>(value);
}

inline unsigned get_u16(const unsigned char* p) { return static_cast<unsigned>(p[0]) << 8 | p[1]; }

inline std::uint32_t get_u32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

// Writes one server frame, header then payload, each with write_all.
// Answers 0, or -1 when a write failed.
int send_frame(int fd, unsigned char type, const void* payload, std::size_t length);

// "\e_vesk:forget\e\\": typed into the client, it becomes a "C" frame.
constexpr char kForget[] = "\x1b_vesk:forget\x1b\\";
constexpr std::size_t kForgetLength = sizeof kForget - 1;

// The length of the longest end of bytes that begins the forget sequence.
std::size_t forget_prefix_at_end(const unsigned char* bytes, std::size_t count);

}  // namespace vesk::session
