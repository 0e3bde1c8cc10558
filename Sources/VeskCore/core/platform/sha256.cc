// OpenSSL's own SHA-256 rather than its EVP layer: the same code for the
// blocks, without the provider look-up whose first use costs a process
// about 2 ms and every digest a fetch. (Deprecated in OpenSSL 3, still there.)
#define OPENSSL_SUPPRESS_DEPRECATED
#include "VeskCore/core/platform/sha256.h"

#include <openssl/sha.h>

#include <algorithm>
#include <memory>

#include "VeskCore/core/platform/file_pieces.h"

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
  SHA256Stream stream;
  if (!readPieces(fd, [&](std::string_view piece) { stream.update(piece); })) return std::nullopt;
  return stream.finish();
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
  return hexBytes(std::span<const std::uint8_t>(digest).first(std::min(count, digest.size())));
}

std::optional<std::string> bytesOfHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = digit(hex[i]), low = digit(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
  }
  return out;
}

std::string hexBytes(std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t byte : bytes) {
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0xF]);
  }
  return out;
}

}  // namespace vesk::platform
