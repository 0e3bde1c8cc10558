// OpenSSL's own SHA-256 rather than its EVP layer: the same code for the
// blocks, without the provider look-up whose first use costs a process
// about 2 ms and every digest a fetch. (Deprecated in OpenSSL 3, still there.)
#define OPENSSL_SUPPRESS_DEPRECATED
#include "VeskCore/core/platform/sha256.h"

#include <openssl/sha.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

namespace vesk::platform {

SHA256Digest sha256(std::string_view bytes) {
  // Not SHA256(): in OpenSSL 3 it goes through the EVP layer.
  SHA256_CTX context;
  SHA256_Init(&context);
  SHA256_Update(&context, bytes.data(), bytes.size());
  SHA256Digest digest{};
  SHA256_Final(digest.data(), &context);
  return digest;
}

std::optional<SHA256Digest> sha256OfFile(int fd) {
  SHA256_CTX context;
  if (SHA256_Init(&context) != 1) return std::nullopt;
  std::vector<char> buffer(1 << 16);
  for (off_t at = 0;;) {
    ssize_t count = ::pread(fd, buffer.data(), buffer.size(), at);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return std::nullopt;
    if (count == 0) break;
    if (SHA256_Update(&context, buffer.data(), static_cast<std::size_t>(count)) != 1) return std::nullopt;
    at += count;
  }
  SHA256Digest digest{};
  if (SHA256_Final(digest.data(), &context) != 1) return std::nullopt;
  return digest;
}

SHA256Stream::SHA256Stream() : context_(new (std::nothrow) SHA256_CTX) {
  failed_ = context_ == nullptr || SHA256_Init(static_cast<SHA256_CTX*>(context_)) != 1;
}

SHA256Stream::~SHA256Stream() { delete static_cast<SHA256_CTX*>(context_); }

void SHA256Stream::update(std::string_view bytes) {
  if (failed_ || bytes.empty()) return;
  failed_ = SHA256_Update(static_cast<SHA256_CTX*>(context_), bytes.data(), bytes.size()) != 1;
}

std::optional<SHA256Digest> SHA256Stream::finish() {
  SHA256Digest digest{};
  if (failed_ || SHA256_Final(digest.data(), static_cast<SHA256_CTX*>(context_)) != 1) {
    failed_ = true;
    return std::nullopt;
  }
  failed_ = true;  // ended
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
