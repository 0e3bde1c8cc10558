// Cutting a language server's output into whole message bodies, and putting
// the header in front of each body the client sends: a header block, an empty
// line and a body of exactly the announced number of bytes. Bytes only, no
// JSON. A framer belongs to one owner that feeds it from one thread at a time;
// frame() is pure and any thread may call it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

// What a server may send before it is taken for broken: a header block that
// never ends, or a body too large to hold, would otherwise grow the buffer
// without bound.
struct LSPFramerLimits {
  std::size_t maxHeaderBytes = 64 * 1024;            // bytes before the empty line
  std::int64_t maxBodyBytes = 256LL * 1024 * 1024;   // an announced length above this fails
};

// Why a framer gave up on its stream; description() is the sentence shown.
struct LSPFramingError {
  enum class Kind { headerTooLong, bodyTooLarge };
  Kind kind = Kind::headerTooLong;
  std::int64_t size = 0;  // the header bytes seen, or the announced length
  std::int64_t limit = 0;

  std::string description() const;
  bool operator==(const LSPFramingError&) const = default;
};

class LSPFramer {
 public:
  explicit LSPFramer(LSPFramerLimits limits = {}) : limits_(limits) {}

  // Appends bytes and answers every body that is now complete, in order of
  // arrival, each exactly once. A header block without a usable
  // Content-Length (none, not a whole decimal number, negative) is dropped
  // with its separator. Past a limit the framer fails for good: it answers
  // the bodies completed before that point, holds nothing more and every
  // later call answers nothing; failure() then says why.
  std::vector<std::string> feed(std::string_view bytes);

  const std::optional<LSPFramingError>& failure() const { return failure_; }
  // Bytes held and not yet returned.
  std::size_t buffered() const {
    return buffer_.size() - start_ + (large_ ? largeHeader_ + large_->size() : 0);
  }
  // Bytes of memory held for them. A body larger than kKeptCapacity is kept in
  // a string of exactly its size while it arrives and is handed on as it is;
  // past such bursts the framer holds no more than a few times kKeptCapacity.
  std::size_t capacity() const { return buffer_.capacity() + (large_ ? large_->capacity() : 0); }
  static constexpr std::size_t kKeptCapacity = 64 * 1024;

  // "Content-Length: " and the body's length in bytes, CR LF CR LF, the body.
  static std::string frame(std::string_view body);
  // The same without copying the body: `message` holds kHeaderRoom bytes of
  // room and then the body; the header is written at the end of the room.
  // Answers where the framed message starts in `message`.
  static constexpr std::size_t kHeaderRoom = 40;
  static std::size_t frameInPlace(std::string& message);

  // The value of a header block's deciding length line: the last line whose
  // name is "content-length" in any case, directly followed by ":". Absent
  // when there is none or its value is not an optional sign and decimal
  // digits within 64 bits once blanks are trimmed.
  static std::optional<std::int64_t> contentLength(std::string_view header);

 private:
  LSPFramerLimits limits_;
  std::string buffer_;
  std::size_t start_ = 0;  // bytes of buffer_ already consumed
  // A large body still arriving, its announced size and the length of its
  // header (already consumed).
  std::optional<std::string> large_;
  std::size_t largeSize_ = 0;
  std::size_t largeHeader_ = 0;
  std::optional<LSPFramingError> failure_;
};

}  // namespace vesk
