// What the mirror keeps to know its own bytes again: a keyed digest (and an
// earlier version's SHA-256), judged against files that differ from the
// digested bytes in every way that matters, and texts that are no digest.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cctype>
#include <string>

#include "VeskCore/core/platform/keyed_digest.h"
#include "VeskCore/core/platform/sha256.h"
#include "VeskCore/core/unique_fd.h"
#include "VeskCore/remote/mirror_files.h"

namespace vesk {
namespace mirror_digest_test {
namespace {

// An open file holding `bytes`, in memory.
UniqueFd fileOf(const std::string& bytes) {
  UniqueFd fd(::memfd_create("digested", MFD_CLOEXEC));
  if (!fd) return fd;
  for (std::size_t at = 0; at < bytes.size();) {
    ssize_t n = ::write(fd.get(), bytes.data() + at, bytes.size() - at);
    if (n <= 0) return UniqueFd();
    at += static_cast<std::size_t>(n);
  }
  return fd;
}

bool holds(const std::string& bytes, const std::string& digest) {
  UniqueFd fd = fileOf(bytes);
  return fd && MirrorFiles::holds(fd.get(), digest);
}

std::string streamed(const std::string& bytes, std::size_t step) {
  MirrorFiles::DigestStream stream;
  for (std::size_t at = 0; at < bytes.size(); at += step) stream.update(std::string_view(bytes).substr(at, step));
  return stream.finish().value_or("");
}

TEST(MirrorDigest, OnlyTheBytesDigestedAreHeld) {
  std::string base(3 * (1 << 20) + 17, '\0');
  for (std::size_t i = 0; i < base.size(); ++i) base[i] = static_cast<char>((i * 131) >> 3);
  auto flipped = [&](std::size_t at) {
    std::string other = base;
    other[at] = static_cast<char>(other[at] ^ 1);
    return other;
  };
  // Digests of the same bytes taken every way the mirror takes them.
  UniqueFd baseFile = fileOf(base);
  ASSERT_TRUE(baseFile);
  const std::string digests[] = {streamed(base, base.size()), streamed(base, 4093), streamed(base, 1),
                                 MirrorFiles::digestOf(baseFile.get()).value_or(""),
                                 platform::hexDigest(platform::sha256(base))};
  struct Case {
    const char* name;
    std::string bytes;
    bool held;
  };
  const Case cases[] = {
      {"the same bytes", base, true},
      {"a bit changed at the start", flipped(0), false},
      {"a bit changed in the middle", flipped(base.size() / 2), false},
      {"a bit changed in the last byte", flipped(base.size() - 1), false},
      {"one byte more", base + '\0', false},
      {"one byte less", base.substr(0, base.size() - 1), false},
      {"nothing", "", false},
      {"two halves swapped", base.substr(base.size() / 2) + base.substr(0, base.size() / 2), false},
  };
  for (const auto& digest : digests) {
    ASSERT_TRUE(MirrorFiles::isDigest(digest)) << digest;
    for (const auto& c : cases) EXPECT_EQ(holds(c.bytes, digest), c.held) << c.name << " against " << digest;
  }
  // A digest is under a key of its own: the same bytes never give the same text twice.
  EXPECT_NE(digests[0], digests[1]);
  EXPECT_NE(digests[0], digests[3]);
  // Digesting a file reads it by offset and leaves the descriptor's own where it was.
  EXPECT_EQ(::lseek(baseFile.get(), 0, SEEK_CUR), static_cast<off_t>(base.size()));
}

TEST(MirrorDigest, TheKeyedFormIsAESGMAC) {
  // GCM's published first test case (zero key and nonce, nothing else), and
  // a tag with associated data computed by another implementation.
  const std::string zeroKey(32, '0');
  EXPECT_TRUE(holds("", "gmac:" + zeroKey + ":58e2fccefa7e3061367f1d57a4e7455a"));
  EXPECT_TRUE(holds("The quick brown fox jumps over the lazy dog",
                    "gmac:000102030405060708090a0b0c0d0e0f:dedd941e747f86b2df9d4dadce5c6d27"));
  EXPECT_FALSE(holds("The quick brown fox jumps over the lazy dog.",
                     "gmac:000102030405060708090a0b0c0d0e0f:dedd941e747f86b2df9d4dadce5c6d27"));
}

TEST(MirrorDigest, TextsThatAreNoDigestMatchNothing) {
  const std::string bytes = "held bytes\n";
  const std::string keyed = streamed(bytes, 3);
  const std::string key = keyed.substr(5, 32), tag = keyed.substr(38);
  ASSERT_TRUE(holds(bytes, "gmac:" + key + ":" + tag));
  std::string sha = platform::hexDigest(platform::sha256(bytes));
  std::string shaUpper = sha;
  for (char& c : shaUpper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string texts[] = {
      "",
      "gmac:",
      "gmac::",
      "gmac:" + key,
      "gmac:" + key + ":",
      "gmac:" + key + tag,
      "gmac:" + key + ":" + tag + "0",
      "gmac:" + key.substr(1) + ":0" + tag,
      "gmac:" + key + ":" + tag.substr(0, 31) + "g",
      "GMAC:" + key + ":" + tag,
      " gmac:" + key + ":" + tag,
      "gmac:" + key + ":" + tag + "\n",
      "sha256:" + sha,
      shaUpper,
      sha.substr(1),
      sha + "0",
      std::string(64, 'x'),
  };
  for (const auto& text : texts) {
    EXPECT_FALSE(MirrorFiles::isDigest(text)) << text;
    EXPECT_FALSE(holds(bytes, text)) << text;
  }
  // Hex is lower-case only, in both forms.
  const std::string fox = "The quick brown fox jumps over the lazy dog";
  EXPECT_FALSE(holds(fox, "gmac:000102030405060708090A0B0C0D0E0F:DEDD941E747F86B2DF9D4DADCE5C6D27"));
  EXPECT_FALSE(holds(fox, "gmac:000102030405060708090a0b0c0d0e0f:DEDD941E747F86B2DF9D4DADCE5C6D27"));
}

TEST(MirrorDigest, AFileThatCannotBeReadHoldsNothing) {
  const std::string digest = streamed("", 1);
  ASSERT_TRUE(holds("", digest));
  UniqueFd writeOnly(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(writeOnly);
  EXPECT_FALSE(MirrorFiles::holds(writeOnly.get(), digest));
  EXPECT_FALSE(MirrorFiles::holds(-1, digest));
}

}  // namespace
}  // namespace mirror_digest_test
}  // namespace vesk
