// The process-wide table of server connections. It answers which connection
// owns a mirror path, and it is what the app passes down as the
// RemoteServers of the libraries below. Safe from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VeskCore/core/remote_servers.h"

namespace vesk {

// One server connection. The transport comes with the SSH connections; until
// then a connection runs nothing.
class RemoteConnection : public RemoteServer {
 public:
  explicit RemoteConnection(RemotePathMap map) : map_(std::move(map)) {}
  RemoteConnection(const RemoteConnection&) = delete;
  RemoteConnection& operator=(const RemoteConnection&) = delete;

  const RemotePathMap& map() const override { return map_; }

  // Runs a shell command on the server, blocking up to `timeout` seconds;
  // nothing when the connection is not ready or the run gave no result.
  std::optional<RemoteResult> run(const std::string& command, const std::optional<std::string>& stdinBytes,
                                  double timeout) override;

 private:
  RemotePathMap map_;
};

class RemoteRegistry : public RemoteServers {
 public:
  // The one registry of the app, made on first use, mirroring under the
  // support directory's "Remote.noindex". Only the app's top level reaches
  // for it; libraries below are handed a RemoteServers.
  static RemoteRegistry& shared();

  explicit RemoteRegistry(std::string mirrorRoot) : mirrorRoot_(std::move(mirrorRoot)) {}
  RemoteRegistry(const RemoteRegistry&) = delete;
  RemoteRegistry& operator=(const RemoteRegistry&) = delete;

  std::string mirrorRoot() const override { return mirrorRoot_; }

  // The connection whose mirror folder is the path or holds it, the path
  // having no "." or ".." component; nothing otherwise.
  std::shared_ptr<RemoteServer> connection(std::string_view local) const override;

  // Adds a connection, or replaces the one with the same destination.
  void add(std::shared_ptr<RemoteConnection> connection);
  void remove(std::string_view destination);

 private:
  std::string mirrorRoot_;
  mutable std::mutex lock_;
  std::vector<std::shared_ptr<RemoteConnection>> connections_;
};

}  // namespace vesk
