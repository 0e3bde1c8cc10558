/*
 * Hashes each known text in one call, through a stream and from a file descriptor, and compares
 * all three hex results with the same expected digest.
 */
#include "VeskCore/core/platform/sha256.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace vesk {
namespace sha256_test {
namespace {

// Published SHA-256 vectors, whole and across block boundaries, one-shot,
// streamed in uneven pieces and read from a file: every way gives the same digest.
TEST(SHA256, KnownDigestsEveryWay) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* hex;
  } cases[] = {
      {"Empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"Abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"TwoBlocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"AMillionAs", std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  test::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::hexDigest(platform::sha256(c.bytes)), c.hex);
    platform::SHA256Stream stream;
    // Piece sizes run 1, 4, 13, 40 and so on, so the cuts fall off the 64-byte block edges. The
    // 56-byte case is fed as 1, 4, 13 and then the last 38, because substr stops at the end of the
    // text. Empty input skips the loop, so finish is also tested with no update before it.
    for (std::size_t at = 0, piece = 1; at < c.bytes.size(); at += piece, piece = piece * 3 + 1) {
      stream.update(std::string_view(c.bytes).substr(at, piece));
    }
    const auto streamed = stream.finish();
    ASSERT_TRUE(streamed);
    EXPECT_EQ(platform::hexDigest(*streamed), c.hex);
    EXPECT_FALSE(stream.finish());  // ended
    const auto path = dir.write(std::string(c.name) + ".bin", c.bytes);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const auto read = platform::sha256OfFile(fd);
    ::close(fd);
    ASSERT_TRUE(read);
    EXPECT_EQ(platform::hexDigest(*read), c.hex);
  }
  // The second argument counts digest bytes, not hex digits: 4 bytes give the 8 digits ba7816bf.
  EXPECT_EQ(platform::hexDigest(platform::sha256("abc"), 4), "ba7816bf");
}

}  // namespace
}  // namespace sha256_test
}  // namespace vesk
