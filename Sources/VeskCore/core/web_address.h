// The parts of a web address that the outside-browser rules and the web
// previews look at. Stateless; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vesk {

struct WebAddress {
  std::string scheme;  // as written
  std::string host;    // as written, without user information, port or IPv6 brackets; empty when none
  std::string path;    // percent-decoded; empty when none

  // Nothing when the text has no scheme ("letters:" at its start).
  static std::optional<WebAddress> parse(std::string_view text);
};

// The path as an absolute file URL: made absolute against the current
// folder, percent-encoded as a URL path, with a trailing "/" when it names an
// existing folder ("file:///tmp/a%20b/").
std::string fileURL(std::string_view path);

// Every "%" and two hexadecimal digits as its byte; nothing when a "%" lacks
// its two digits.
std::optional<std::string> percentDecodedStrictly(std::string_view text);

// Without white space and line breaks at either end.
std::string_view trimmedOfWhiteSpace(std::string_view text);

}  // namespace vesk
