#include "VeskCore/language_servers/lsp_framer.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include <fmt/format.h>

namespace vesk {

namespace {

constexpr std::string_view kSeparator = "\r\n\r\n";
constexpr std::string_view kLengthName = "content-length:";

// The UTF-8 length of the horizontal blank (space, tab or another Unicode
// space separator) that ends at `end`, or 0.
std::size_t blankBefore(std::string_view s, std::size_t end) {
  if (end == 0) return 0;
  auto c = static_cast<unsigned char>(s[end - 1]);
  if (c == ' ' || c == '\t') return 1;
  auto ends = [&](std::string_view tail) { return end >= tail.size() && s.substr(end - tail.size(), tail.size()) == tail; };
  if (ends("\xC2\xA0")) return 2;                                          // no-break space
  if (ends("\xE1\x9A\x80") || ends("\xE2\x80\xAF") || ends("\xE2\x81\x9F") || ends("\xE3\x80\x80")) return 3;
  if (end >= 3 && s.substr(end - 3, 2) == "\xE2\x80" && c >= 0x80 && c <= 0x8A) return 3;  // U+2000 to U+200A
  return 0;
}

// The same for a blank that starts at `at`.
std::size_t blankAt(std::string_view s, std::size_t at) {
  if (at >= s.size()) return 0;
  auto c = static_cast<unsigned char>(s[at]);
  if (c == ' ' || c == '\t') return 1;
  auto starts = [&](std::string_view head) { return s.substr(at, head.size()) == head; };
  if (starts("\xC2\xA0")) return 2;
  if (starts("\xE1\x9A\x80") || starts("\xE2\x80\xAF") || starts("\xE2\x81\x9F") || starts("\xE3\x80\x80")) return 3;
  if (starts("\xE2\x80") && at + 2 < s.size()) {
    auto last = static_cast<unsigned char>(s[at + 2]);
    if (last >= 0x80 && last <= 0x8A) return 3;
  }
  return 0;
}

// A whole decimal integer with an optional sign, within 64 bits.
std::optional<std::int64_t> wholeNumber(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Read as unsigned so that the most negative value still fits.
  std::uint64_t magnitude = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!negative) {
    if (magnitude > max) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > max + 1) return std::nullopt;
  if (magnitude == max + 1) return std::numeric_limits<std::int64_t>::min();
  return -static_cast<std::int64_t>(magnitude);
}

bool isLengthLine(std::string_view line) {
  if (line.size() < kLengthName.size()) return false;
  for (std::size_t i = 0; i < kLengthName.size(); ++i) {
    char c = line[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kLengthName[i]) return false;
  }
  return true;
}

}  // namespace

std::string LSPFramingError::description() const {
  switch (kind) {
    case Kind::headerTooLong:
      return fmt::format("The language server sent a message header longer than {} bytes.", limit);
    case Kind::bodyTooLarge:
      return fmt::format("The language server announced a message of {} bytes, more than the {} bytes allowed.", size,
                         limit);
  }
  return "The language server sent a message that could not be read.";
}

std::optional<std::int64_t> LSPFramer::contentLength(std::string_view header) {
  // Lines end only at CR LF; the last length line decides, valid or not.
  bool seen = false;
  std::optional<std::int64_t> value;
  std::size_t at = 0;
  while (at <= header.size()) {
    std::size_t end = header.find("\r\n", at);
    if (end == std::string_view::npos) end = header.size();
    std::string_view line = header.substr(at, end - at);
    if (isLengthLine(line)) {
      seen = true;
      std::string_view rest = line.substr(kLengthName.size());
      while (std::size_t n = blankAt(rest, 0)) rest.remove_prefix(n);
      while (std::size_t n = blankBefore(rest, rest.size())) rest.remove_suffix(n);
      value = wholeNumber(rest);
    }
    at = end + 2;
  }
  if (!seen) return std::nullopt;
  return value;
}

std::vector<std::string> LSPFramer::feed(std::string_view bytes) {
  std::vector<std::string> bodies;
  if (failure_) return bodies;
  // A large body that is arriving goes straight into its own string.
  if (large_) {
    const std::size_t take = std::min(bytes.size(), largeSize_ - large_->size());
    large_->append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    if (large_->size() < largeSize_) return bodies;
    bodies.push_back(std::move(*large_));
    large_.reset();
    largeHeader_ = 0;
  }
  buffer_.append(bytes);
  std::string_view all(buffer_);
  for (;;) {
    std::size_t separator = all.find(kSeparator, start_);
    if (separator == std::string_view::npos) {
      // Three bytes of a separator may already be here.
      std::size_t held = all.size() - start_;
      if (held > limits_.maxHeaderBytes + kSeparator.size() - 1) {
        failure_ = LSPFramingError{LSPFramingError::Kind::headerTooLong, static_cast<std::int64_t>(held),
                                   static_cast<std::int64_t>(limits_.maxHeaderBytes)};
      }
      break;
    }
    std::size_t headerLength = separator - start_;
    if (headerLength > limits_.maxHeaderBytes) {
      failure_ = LSPFramingError{LSPFramingError::Kind::headerTooLong, static_cast<std::int64_t>(headerLength),
                                 static_cast<std::int64_t>(limits_.maxHeaderBytes)};
      break;
    }
    auto length = contentLength(all.substr(start_, headerLength));
    std::size_t bodyStart = separator + kSeparator.size();
    if (!length || *length < 0) {
      start_ = bodyStart;
      continue;
    }
    if (*length > limits_.maxBodyBytes) {
      failure_ = LSPFramingError{LSPFramingError::Kind::bodyTooLarge, *length, limits_.maxBodyBytes};
      break;
    }
    const auto size = static_cast<std::size_t>(*length);
    if (all.size() - bodyStart < size) {
      if (size > kKeptCapacity) {
        // Made once at its full size: no growth by doubling, no copy when it is handed on.
        large_.emplace();
        large_->reserve(size);
        large_->append(all.substr(bodyStart));
        largeSize_ = size;
        largeHeader_ = bodyStart - start_;
        start_ = all.size();
      }
      break;  // a small body's header is read again once more has come
    }
    bodies.emplace_back(all.substr(bodyStart, size));
    start_ = bodyStart + size;
  }
  if (failure_) {
    buffer_.clear();
    buffer_.shrink_to_fit();
    large_.reset();
    start_ = 0;
    return bodies;
  }
  if (start_ == buffer_.size()) {
    buffer_.clear();
  } else if (start_ > 0) {
    buffer_.erase(0, start_);
  }
  start_ = 0;
  // What one large burst made the buffer grow to is not kept for the client's life.
  if (buffer_.capacity() > 2 * kKeptCapacity && buffer_.size() <= kKeptCapacity) buffer_.shrink_to_fit();
  return bodies;
}

std::size_t LSPFramer::frameInPlace(std::string& message) {
  const std::size_t body = message.size() >= kHeaderRoom ? message.size() - kHeaderRoom : 0;
  const std::string header = fmt::format("Content-Length: {}\r\n\r\n", body);
  const std::size_t start = kHeaderRoom - header.size();
  std::copy(header.begin(), header.end(), message.begin() + static_cast<std::ptrdiff_t>(start));
  return start;
}

std::string LSPFramer::frame(std::string_view body) {
  std::string out = fmt::format("Content-Length: {}\r\n\r\n", body.size());
  out.append(body);
  return out;
}

}  // namespace vesk
