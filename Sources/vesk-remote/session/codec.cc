/*
 * Writes a server frame as header and payload, and finds how much of a forget sequence may have
 * begun at the end of some bytes.
 */
#include "vesk-remote/session/codec.h"

#include <cstring>

#include "vesk-remote/io.h"

namespace vesk::session {

int send_frame(int fd, unsigned char type, const void* payload, std::size_t length) {
  unsigned char header[kServerHeader];
  header[0] = type;
  put_u32(header + 1, static_cast<std::uint32_t>(length));
  if (remote::write_all(fd, header, kServerHeader) != 0) return -1;
  if (length > 0 && remote::write_all(fd, payload, length) != 0) return -1;
  return 0;
}

std::size_t forget_prefix_at_end(const unsigned char* bytes, std::size_t count) {
  std::size_t longest = count < kForgetLength - 1 ? count : kForgetLength - 1;
  // Longest first, and at most 14 bytes, one short of the whole sequence: "ab\x1b_v" answers 3.
  for (std::size_t k = longest; k > 0; --k) {
    if (std::memcmp(bytes + count - k, kForget, k) == 0) return k;
  }
  return 0;
}

}  // namespace vesk::session
