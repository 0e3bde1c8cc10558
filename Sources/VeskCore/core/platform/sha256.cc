#include "VeskCore/core/platform/sha256.h"

#include <openssl/evp.h>

#include <algorithm>

namespace vesk::platform {

SHA256Digest sha256(std::string_view bytes) {
  SHA256Digest digest{};
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return digest;
}

std::string hexDigest(const SHA256Digest& digest, std::size_t count) {
  static constexpr char kHex[] = "0123456789abcdef";
  count = std::min(count, digest.size());
  std::string out;
  out.reserve(count * 2);
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  return out;
}

}  // namespace vesk::platform
