// The process-wide table of server connections, and the connection's face that
// git and the file index use: which connection owns a mirror path, and running
// one shell command on its server. The registry is safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VeskCore/remote/remote_path_map.h"

namespace vesk {

// The result of one command run on a server.
struct RemoteResult {
  std::int32_t status = 0;
  std::string output;  // standard output bytes
  std::string errors;  // standard error bytes
  bool noise = false;  // login noise was removed from the output

  std::string text() const;  // output decoded as UTF-8
  bool operator==(const RemoteResult&) const = default;
};

// One server connection. The transport comes with the SSH connections; until
// then a connection runs nothing.
class RemoteConnection {
 public:
  explicit RemoteConnection(RemotePathMap map) : map_(std::move(map)) {}
  virtual ~RemoteConnection() = default;
  RemoteConnection(const RemoteConnection&) = delete;
  RemoteConnection& operator=(const RemoteConnection&) = delete;

  const RemotePathMap& map() const { return map_; }

  // Runs a shell command on the server, blocking up to `timeout` seconds;
  // nothing when the connection is not ready or the run gave no result.
  virtual std::optional<RemoteResult> run(const std::string& command, const std::optional<std::string>& stdinBytes,
                                          double timeout);

 private:
  RemotePathMap map_;
};

class RemoteRegistry {
 public:
  // The one registry of the process, made on first use, mirroring under the
  // support directory's "Remote.noindex".
  static RemoteRegistry& shared();

  explicit RemoteRegistry(std::string mirrorRoot) : mirrorRoot_(std::move(mirrorRoot)) {}
  RemoteRegistry(const RemoteRegistry&) = delete;
  RemoteRegistry& operator=(const RemoteRegistry&) = delete;

  const std::string& mirrorRoot() const { return mirrorRoot_; }

  // The connection whose mirror folder is the path or holds it, the path
  // having no "." or ".." component; nothing otherwise.
  std::shared_ptr<RemoteConnection> connection(std::string_view local) const;

  // Adds a connection, or replaces the one with the same destination.
  void add(std::shared_ptr<RemoteConnection> connection);
  void remove(std::string_view destination);

 private:
  std::string mirrorRoot_;
  mutable std::mutex lock_;
  std::vector<std::shared_ptr<RemoteConnection>> connections_;
};

}  // namespace vesk
