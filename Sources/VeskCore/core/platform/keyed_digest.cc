/*
 * Computes a GMAC tag by feeding bytes to AES-128-GCM as associated data, with no text to encrypt.
 * A stream is set up with its key, takes any number of updates in order, and ends with one finish.
 * A failure in any step is kept in a flag that turns later updates into no-ops and makes finish
 * return nothing, so callers need to test only the final result.
 */
#include "VeskCore/core/platform/keyed_digest.h"

#include <openssl/evp.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>

#include "VeskCore/core/platform/file_pieces.h"

namespace vesk::platform {

namespace {

// Fetched once: the provider look-up is the costly part of a cipher's start.
const EVP_CIPHER* gcm() {
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  return cipher;
}

// Every key is new, so one fixed nonce is sound.
constexpr std::array<unsigned char, 12> kNonce{};

// GCM takes at most INT_MAX bytes a call.
constexpr std::size_t kStep = std::size_t{1} << 30;

}  // namespace

std::optional<DigestKey> newDigestKey() {
  DigestKey key{};
  std::size_t got = 0;
  while (got < key.size()) {
    // getrandom may be interrupted or give fewer bytes than asked, so the loop goes on from what
    // it has.
    ssize_t n = ::getrandom(key.data() + got, key.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    got += static_cast<std::size_t>(n);
  }
  return key;
}

KeyedDigestStream::KeyedDigestStream(const DigestKey& key) : context_(EVP_CIPHER_CTX_new()) {
  auto* context = static_cast<EVP_CIPHER_CTX*>(context_);
  // The order matters: context and cipher are tested for null before the initialization uses them.
  failed_ = context == nullptr || gcm() == nullptr ||
            EVP_EncryptInit_ex2(context, gcm(), key.data(), kNonce.data(), nullptr) != 1;
}

KeyedDigestStream::~KeyedDigestStream() { EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(context_)); }

void KeyedDigestStream::update(std::string_view bytes) {
  // The bytes are the cipher's associated data: authenticated, never encrypted.
  while (!failed_ && !bytes.empty()) {
    // Keeps the count within an int: 2.5 GiB goes in as 1, 1 and 0.5 GiB.
    const std::size_t count = std::min(bytes.size(), kStep);
    int written = 0;
    failed_ = EVP_EncryptUpdate(static_cast<EVP_CIPHER_CTX*>(context_), nullptr, &written,
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(count)) != 1;
    bytes.remove_prefix(count);
  }
}

std::optional<KeyedTag> KeyedDigestStream::finish() {
  auto* context = static_cast<EVP_CIPHER_CTX*>(context_);
  KeyedTag tag{};
  unsigned char none[16];
  int written = 0;
  // The tag can be read only after the final call, which writes no output here as nothing was
  // encrypted.
  const bool ok = !failed_ && EVP_EncryptFinal_ex(context, none, &written) == 1 &&
                  EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag.size()), tag.data()) == 1;
  failed_ = true;  // ended
  if (!ok) return std::nullopt;
  return tag;
}

std::optional<KeyedTag> keyedDigestOfFile(int fd, const DigestKey& key) {
  KeyedDigestStream stream(key);
  // A failed update does not stop the reading; it shows up as an empty result from finish.
  if (!readPieces(fd, [&](std::string_view piece) { stream.update(piece); })) return std::nullopt;
  return stream.finish();
}

}  // namespace vesk::platform
