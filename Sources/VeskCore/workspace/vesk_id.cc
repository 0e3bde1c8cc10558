/*
 * Builds identifiers by mapping random 64-bit words onto the alphabet. make fetches six words at
 * once and passes each to symbolIndex, drawing a replacement for a word it refuses. The calls
 * share no mutable state.
 */
#include "VeskCore/workspace/vesk_id.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace vesk::VeskID {

namespace {

__extension__ using Wide = unsigned __int128;

constexpr std::uint64_t kSymbols = kAlphabet.size();
constexpr std::uint64_t kRejectBelow = (UINT64_MAX % kSymbols + 1) % kSymbols;  // 2^64 mod 31 = 16
static_assert(kSymbols == 31 && kRejectBelow == 16);

// Fills the buffer from the kernel's random source; /dev/urandom only when
// getrandom itself is missing. Identifiers cannot be made without randomness.
void randomBytes(void* buffer, std::size_t size) {
  auto* out = static_cast<unsigned char*>(buffer);
  std::size_t got = 0;
  while (got < size) {
    ssize_t n = getrandom(out + got, size - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
      break;
    }
  }
  if (got == size) return;
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  while (fd >= 0 && got < size) {
    ssize_t n = read(fd, out + got, size - got);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  if (fd >= 0) close(fd);
  // Ends the process rather than hand back a buffer that is partly unfilled.
  if (got != size) std::abort();
}

}  // namespace

std::optional<int> symbolIndex(std::uint64_t word) {
  Wide product = static_cast<Wide>(word) * kSymbols;
  // Refusing 16 of the 2^64 words leaves a count divisible by 31, so each index is equally likely.
  // Word 0 gives a low half of 0 and is refused; word 1 gives 31 and maps to index 0.
  if (static_cast<std::uint64_t>(product) < kRejectBelow) return std::nullopt;
  return static_cast<int>(product >> 64);
}

std::string make(std::string_view prefix) {
  std::string id;
  id.reserve(prefix.size() + 7);
  id.append(prefix);
  id += '-';
  std::uint64_t words[6];
  randomBytes(words, sizeof words);
  for (std::uint64_t word : words) {
    std::optional<int> index = symbolIndex(word);
    while (!index) {
      randomBytes(&word, sizeof word);
      index = symbolIndex(word);
    }
    id += kAlphabet[static_cast<std::size_t>(*index)];
  }
  return id;
}

}  // namespace vesk::VeskID
