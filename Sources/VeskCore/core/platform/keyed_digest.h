// A keyed digest of bytes: AES-128 GMAC under a key of the caller's. Some
// five times faster than SHA-256 on processors with AES and carry-less
// multiply instructions, and bytes chosen without the key match other
// bytes' tag only by chance (about one in 2^100 for a GiB). Any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vesk::platform {

using DigestKey = std::array<std::uint8_t, 16>;
using KeyedTag = std::array<std::uint8_t, 16>;

// A key from the system's random source; nothing when it gives none.
std::optional<DigestKey> newDigestKey();

// A keyed digest taken piece by piece, from bytes as they pass. One thread at a time.
class KeyedDigestStream {
 public:
  explicit KeyedDigestStream(const DigestKey& key);
  ~KeyedDigestStream();
  KeyedDigestStream(const KeyedDigestStream&) = delete;
  KeyedDigestStream& operator=(const KeyedDigestStream&) = delete;
  // Adds the bytes that come next.
  void update(std::string_view bytes);
  // The tag of all the bytes added; nothing when the library failed. Ends the stream.
  std::optional<KeyedTag> finish();

 private:
  void* context_;
  bool failed_ = false;
};

// The tag of everything an open file holds, read from its start by offset
// (the descriptor's own offset stays); nothing when a read fails.
std::optional<KeyedTag> keyedDigestOfFile(int fd, const DigestKey& key);

}  // namespace vesk::platform
