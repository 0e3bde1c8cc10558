// What the libraries below the SSH connections may ask of servers: which
// server owns a folder of the local mirror, and running one shell command
// there. The remote library implements it and callers pass it down; a caller
// that passes none keeps every run on this machine. Implementations are safe
// from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "VeskCore/core/remote_path_map.h"

namespace vesk {

// The result of one command run on a server.
struct RemoteResult {
  std::int32_t status = 0;
  std::string output;  // standard output bytes
  std::string errors;  // standard error bytes
  bool noise = false;  // login noise was removed from the output

  std::string text() const;       // output decoded as UTF-8, invalid bytes replaced
  std::string errorText() const;  // errors decoded the same way, not trimmed
  bool succeeded() const { return status == 0; }
  bool operator==(const RemoteResult&) const = default;
};

// One server connection, as seen from below.
class RemoteServer {
 public:
  virtual ~RemoteServer() = default;

  // The map between the server's paths and its mirror; fixed for its life.
  virtual const RemotePathMap& map() const = 0;

  // Runs a shell command on the server with optional standard input, blocking
  // up to `timeout` seconds; nothing when the connection is not ready or the
  // run gave no result.
  virtual std::optional<RemoteResult> run(const std::string& command, const std::optional<std::string>& stdinBytes,
                                          double timeout) = 0;

  // Asks the server about one server path, so that the mirror records it and
  // its mirror path becomes known here; the answer is not needed. A server
  // without a mirror to teach does nothing.
  virtual void learn(const std::string& serverPath) { (void)serverPath; }
  // The connection's base folder on the server (a server path); nothing
  // until the connection has learned it.
  virtual std::optional<std::string> baseDirectory() const { return std::nullopt; }
  // The connection's own build of the remote program on the server (a
  // server path); nothing until it is installed.
  virtual std::optional<std::string> programPath() const { return std::nullopt; }
};

// The table of server connections, as seen from below.
class RemoteServers {
 public:
  virtual ~RemoteServers() = default;

  // The local folder under which every server's mirror lies.
  virtual std::string mirrorRoot() const = 0;

  // The server whose mirror folder is `local` or holds it, the path having no
  // "." or ".." component; nothing otherwise.
  virtual std::shared_ptr<RemoteServer> connection(std::string_view local) const = 0;

  // Whether `local` is the mirror root or lies below it.
  bool inMirror(std::string_view local) const;
};

}  // namespace vesk
