// The app's side of a command typed on a server: the request line the
// server-side `vesk` sends, the reply bytes it prints, the status requests
// ("hook" and "notify") that wait in the server's spool, and where a relayed
// command stands on this machine. Pure values and functions; any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "VeskCore/core/json_value.h"
#include "VeskCore/core/remote_path_map.h"

namespace vesk {

namespace RemoteRelayMessage {

// One request line, decoded. Keys other than these ("at" included) are ignored.
struct Request {
  std::vector<std::string> argv;
  std::optional<std::string> cwd;
  std::optional<std::string> item;
  std::optional<std::string> workspace;
  std::optional<std::string> entrypoint;
  std::optional<std::vector<std::string>> ancestors;
  std::optional<std::string> standardInput;  // the "stdin" key

  // The request of a JSON object: fails when "argv" is missing or not a list
  // of texts, or when an optional key holds a value of another kind.
  static tl::expected<Request, JSONError> decode(const JSONValue& value);
  // The same from the line's bytes; only the bytes before the first line
  // feed are read (a request line holds none).
  static tl::expected<Request, JSONError> decode(std::string_view line);

  bool operator==(const Request&) const = default;
};

// The answer printed by the server-side command.
struct Reply {
  std::int32_t code = 0;  // the command's exit status
  std::string output;     // for standard output
  std::string errors;     // for standard error

  // The code in decimal, a line feed, the output, and only when there are
  // errors the byte 0x1E and the errors.
  std::string encoded() const;

  bool operator==(const Reply&) const = default;
};

// Where a relayed command stands here: every server path it names is read as
// a path of the server's mirror, so nothing it names lies outside the mirror.
struct RelayedPlace {
  std::string cwd;                   // the request's folder in the mirror (the server's home's without one)
  std::optional<std::string> home;   // the server's home, a server path
  std::function<std::string(const std::string&)> translate;  // server path to mirror path
};

// The place of a request on a server whose mirror `map` describes.
RelayedPlace relayedPlace(const Request& request, const RemotePathMap& map, const std::optional<std::string>& home);

}  // namespace RemoteRelayMessage

namespace RemoteSpool {

// A status request's item ("" without one) and its "at" time (ms), when it has one.
struct Status {
  std::string item;
  std::optional<std::int64_t> at;
  bool operator==(const Status&) const = default;
};

// A spooled request chosen for delivery, with its spool time (ms).
struct Spooled {
  std::int64_t time = 0;
  std::string request;  // the request line without its line feed
  bool operator==(const Spooled&) const = default;
};

// The status of a request line whose argv starts with "hook" or "notify";
// nothing for any other request or for bytes that are not a JSON object.
std::optional<Status> status(std::string_view request);
std::optional<std::string> statusItem(std::string_view request);

// The spooled requests still worth delivering: per item the newest line,
// unless it is more than 24 hours older than `serverNow` or `lastLive`
// holds the item with a time at least as new; oldest first.
std::vector<Spooled> choose(std::string_view spool, std::int64_t serverNow,
                            const std::map<std::string, std::int64_t>& lastLive);

}  // namespace RemoteSpool

}  // namespace vesk
