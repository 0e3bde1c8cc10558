// The process-wide table of server connections, keyed by destination. It
// answers which connection owns a mirror path and how such a path is shown,
// and it is what the app passes down as the RemoteServers of the libraries
// below. Safe from any thread.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "VeskCore/core/remote_servers.h"
#include "VeskCore/remote/remote_connection.h"

namespace vesk {

class RemoteRegistry : public RemoteServers {
 public:
  // The one registry of the app, made on first use with the mirror root of
  // that moment. Only the app's top level reaches for it; libraries below are
  // handed a RemoteServers.
  static RemoteRegistry& shared();

  explicit RemoteRegistry(std::string mirrorRoot) : mirrorRoot_(std::move(mirrorRoot)) {}
  RemoteRegistry(const RemoteRegistry&) = delete;
  RemoteRegistry& operator=(const RemoteRegistry&) = delete;

  std::string mirrorRoot() const override { return mirrorRoot_; }

  // Files the connection under its destination, replacing one filed there.
  void registerConnection(std::shared_ptr<RemoteConnection> connection);
  // Removes the destination's entry; an unknown destination is ignored.
  void unregister(std::string_view destination);
  // The connection filed under the destination, or nothing.
  std::shared_ptr<RemoteConnection> connectionTo(std::string_view destination) const;

  // The connection whose mirror folder is the path or holds it, the path
  // having no "." or ".." component; nothing otherwise.
  std::shared_ptr<RemoteConnection> connectionForLocal(std::string_view local) const;
  std::shared_ptr<RemoteServer> connection(std::string_view local) const override { return connectionForLocal(local); }

  // Whether the path lies below the mirror root (the root itself does not).
  bool isRemote(std::string_view local) const;
  // How a local path is shown: the server path for a path of a mirror, else unchanged.
  std::string displayPath(std::string_view local) const;

 private:
  const std::string mirrorRoot_;
  mutable std::mutex lock_;
  std::map<std::string, std::shared_ptr<RemoteConnection>, std::less<>> connections_;
};

}  // namespace vesk
