// The two messages of the control socket and their one-line coding. Plain
// values; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "VeskCore/core/json_value.h"

namespace vesk {

// One request to the app: the sender's id, the command name and its named arguments.
struct ControlRequest {
  std::string id;
  std::string cmd;
  JSONValue::Object args;

  bool operator==(const ControlRequest&) const = default;
};

// The app's answer to one request; the server's own error answers have an empty id.
struct ControlResponse {
  std::string id;
  bool ok = false;
  std::optional<JSONValue> result;
  std::optional<std::string> error;

  static ControlResponse success(std::string id, JSONValue result) {
    return ControlResponse{std::move(id), true, std::move(result), std::nullopt};
  }
  static ControlResponse failure(std::string id, std::string message) {
    return ControlResponse{std::move(id), false, std::nullopt, std::move(message)};
  }

  bool operator==(const ControlResponse&) const = default;
};

// One message per line: compact JSON with sorted keys and unescaped slashes,
// then one newline byte.
namespace ControlCoding {

// The line for a request, a response or any value; fails for NaN or infinity inside.
tl::expected<std::string, JSONError> encodeLine(const ControlRequest& request);
tl::expected<std::string, JSONError> encodeLine(const ControlResponse& response);
tl::expected<std::string, JSONError> encodeLine(const JSONValue& value);

// The exact length of a response's line, its newline included, counted
// without making it; fails as encodeLine fails. writeLine writes that line
// into room of that length (for a response lineSize accepted) and answers
// its end.
tl::expected<std::size_t, JSONError> lineSize(const ControlResponse& response);
char* writeLine(const ControlResponse& response, char* room);
// The most a response's line can take, known without reading its strings'
// bytes, for one whose result is none or a string (always encodable); none
// for any other result.
std::optional<std::size_t> mostLineSize(const ControlResponse& response);

// The JSON object form of each message, as written on a line.
JSONValue jsonObject(const ControlRequest& request);
JSONValue jsonObject(const ControlResponse& response);

// A member's refusals as every reader of a message words them: missing, or
// not of the kind expected ("a string", "a dictionary").
JSONError keyNotFound(std::string_view key);
JSONError wrongKind(std::string_view key, std::string_view expected);

// A request line of the plain form clients write, read with no tree: one
// object of "cmd" and at most "id" and "args", each once, with nothing
// between its tokens, the id and command strings of ASCII without escapes
// or bytes below 0x20 (the id may be null, for none), the arguments {} or
// null. Views of the line; nothing for any other line, which decodeRequest
// reads alike through the full reader.
struct PlainRequest {
  std::string_view id;
  std::string_view cmd;
};
std::optional<PlainRequest> plainRequest(std::string_view line);

// Reads one line (without its newline); fails with the reader's error, a
// missing "cmd" (or "id" and "ok" of a response) or a member of the wrong kind.
tl::expected<ControlRequest, JSONError> decodeRequest(std::string_view line);
tl::expected<ControlResponse, JSONError> decodeResponse(std::string_view line);

}  // namespace ControlCoding

}  // namespace vesk
