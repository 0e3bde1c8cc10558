// SHA-256 digests through OpenSSL. Any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vesk::platform {

using SHA256Digest = std::array<std::uint8_t, 32>;

// The 32-byte SHA-256 digest of bytes.
SHA256Digest sha256(std::string_view bytes);

// The digest of everything an open file holds, read from its start by
// offset (the descriptor's own offset stays); nothing when a read fails.
std::optional<SHA256Digest> sha256OfFile(int fd);

// A digest taken piece by piece, from bytes as they pass. One thread at a time.
class SHA256Stream {
 public:
  SHA256Stream();
  ~SHA256Stream();
  SHA256Stream(const SHA256Stream&) = delete;
  SHA256Stream& operator=(const SHA256Stream&) = delete;
  // Adds the bytes that come next.
  void update(std::string_view bytes);
  // The digest of all the bytes added; nothing when the library failed.
  // Ends the stream.
  std::optional<SHA256Digest> finish();

 private:
  void* context_;
  bool failed_ = false;
};

// Lower-case hexadecimal of the first `count` bytes of a digest (all when count is over 32).
std::string hexDigest(const SHA256Digest& digest, std::size_t count = 32);
// Lower-case hexadecimal of any bytes.
std::string hexBytes(std::span<const std::uint8_t> bytes);
// The bytes of lower-case hexadecimal as hexBytes writes it; nothing for any other text.
std::optional<std::string> bytesOfHex(std::string_view hex);

}  // namespace vesk::platform
