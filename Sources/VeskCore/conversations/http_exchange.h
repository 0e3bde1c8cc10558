// One HTTP request and its answer: the request as a plain value (what the
// title requests are built as) and sending it with libcurl, TLS verification
// on, no redirects, plain http only to this machine, the answer's size
// bounded. send() blocks the calling thread until the answer or the time-out;
// any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace vesk {

struct HTTPRequest {
  std::string url;
  std::string method = "POST";
  std::vector<std::pair<std::string, std::string>> headers;  // in the order sent
  std::optional<std::string> body;
  std::chrono::milliseconds timeout{30000};

  // The value of a header, by name in any case; nothing when absent.
  const std::string* header(std::string_view name) const;
  // Sets a header, replacing one of the same name.
  void setHeader(std::string name, std::string value);

  // The request as text for logs and errors: method, address, headers and
  // body, with the values of credential headers (Authorization, x-api-key)
  // and a user name and password in the address shown as "<redacted>".
  std::string printed() const;

  bool operator==(const HTTPRequest&) const = default;
};

struct HTTPResponse {
  long status = 0;
  std::string body;
};

struct HTTPExchangeFailure {
  enum class Kind {
    refused,    // not sent: the address or a header is not allowed
    transport,  // no answer: name lookup, connection, TLS, time-out
    tooLarge,   // the answer was longer than allowed
  };
  Kind kind = Kind::transport;
  std::string message;

  const std::string& description() const { return message; }
};

struct HTTPExchangeOptions {
  std::size_t maximumResponseBytes = std::size_t{4} << 20;
};

namespace HTTPExchange {

// Whether a request may be sent: an http or https address with a host,
// plain http only to localhost, 127.0.0.0/8 or ::1, and no line breaks in
// headers. Nothing when it may; else why not.
std::optional<std::string> refusal(const HTTPRequest& request);

// Sends the request and answers the status and body, whatever the status.
// Fails when it is refused, no answer comes, or the answer is too long.
tl::expected<HTTPResponse, HTTPExchangeFailure> send(const HTTPRequest& request,
                                                     const HTTPExchangeOptions& options = {});

// The standard reason phrase of a status ("Internal Server Error"), or the
// phrase of its class for a status without one.
std::string reasonPhrase(long status);

}  // namespace HTTPExchange

}  // namespace vesk
