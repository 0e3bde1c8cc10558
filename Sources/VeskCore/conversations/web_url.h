// Web addresses read by libcurl's URL parser: whether a text is one, and its
// scheme, host and path, as the title rules and the model endpoints need
// them; a path put in its place; the user information kept out of sight.
// Stateless; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vesk {

struct WebURL {
  std::string text;    // the address as the parser writes it back
  std::string scheme;  // lower case
  std::string host;    // percent-encoded; IPv6 addresses in brackets; empty when none
  std::string path;    // percent-decoded; "/" when the address names none
  std::string rawPath;  // the path as the parser keeps it, percent-encoded

  // Nothing when the text is not an absolute address ("scheme://..."); any
  // scheme is read.
  static std::optional<WebURL> parse(std::string_view text);

  // The path's last component, trailing slashes ignored; "/" for the root.
  std::string lastPathComponent() const;

  // Whether the host is this machine: localhost, 127.0.0.0/8 or ::1.
  bool isLoopback() const;

  // The address with another path (percent-encoded, starting with "/"), its
  // query kept and its fragment dropped; nothing when that does not parse.
  std::optional<std::string> withPath(std::string_view encodedPath) const;

  // An address as it may be shown: a user name and password in it become
  // "<redacted>". Any other text comes back as it is.
  static std::string redactingUserInfo(std::string_view address);

  // The user name and password written in an address ("user:secret"), or
  // nothing when it names none.
  static std::optional<std::string_view> userInfo(std::string_view address);
};

}  // namespace vesk
