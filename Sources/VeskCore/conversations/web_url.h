// Web addresses read by libcurl's URL parser: whether a text is one, and its
// scheme, host and path, as the title rules and the model endpoints need them.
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

  // Nothing when the text is not an absolute address ("scheme://..."); any
  // scheme is read.
  static std::optional<WebURL> parse(std::string_view text);

  // The path's last component, trailing slashes ignored; "/" for the root.
  std::string lastPathComponent() const;

  // Whether the host is this machine: localhost, 127.0.0.0/8 or ::1.
  bool isLoopback() const;
};

}  // namespace vesk
