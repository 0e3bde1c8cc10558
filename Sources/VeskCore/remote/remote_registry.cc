/*
 * Keeps a locked map from destination to connection and resolves local paths against it. Every
 * access to the map holds lock_, and lookups hand out a shared_ptr copy, so a connection stays
 * alive for its caller even after it is unregistered or replaced. A path is tested against the
 * mirror root first, then against each connection's own local root, and displayPath builds on that
 * search.
 */
#include "VeskCore/remote/remote_registry.h"

#include "VeskCore/core/remote_path_map.h"

namespace vesk {

RemoteRegistry& RemoteRegistry::shared() {
  // Never deleted, so code still running during process exit finds it alive.
  static RemoteRegistry* registry = new RemoteRegistry(RemoteMirror::root());
  return *registry;
}

void RemoteRegistry::registerConnection(std::shared_ptr<RemoteConnection> connection) {
  if (!connection) return;
  std::lock_guard guard(lock_);
  connections_[connection->destination()] = std::move(connection);
}

void RemoteRegistry::unregister(std::string_view destination) {
  std::lock_guard guard(lock_);
  auto found = connections_.find(destination);
  if (found != connections_.end()) connections_.erase(found);
}

std::shared_ptr<RemoteConnection> RemoteRegistry::connectionTo(std::string_view destination) const {
  std::lock_guard guard(lock_);
  auto found = connections_.find(destination);
  return found == connections_.end() ? nullptr : found->second;
}

std::shared_ptr<RemoteConnection> RemoteRegistry::connectionForLocal(std::string_view local) const {
  if (!local.starts_with(mirrorRoot_)) return nullptr;
  if (RemotePathMap::climbs(local)) return nullptr;
  std::lock_guard guard(lock_);
  for (const auto& [destination, connection] : connections_) {
    const std::string& root = connection->map().localRoot;
    // The slash test keeps sibling folders apart: with root /m/a, /m/a/x matches but /m/ab does
    // not.
    if (local == root || (local.size() > root.size() && local.starts_with(root) && local[root.size()] == '/')) {
      return connection;
    }
  }
  return nullptr;
}

bool RemoteRegistry::isRemote(std::string_view local) const {
  return local.size() > mirrorRoot_.size() && local.starts_with(mirrorRoot_) && local[mirrorRoot_.size()] == '/';
}

std::string RemoteRegistry::displayPath(std::string_view local) const {
  auto connection = connectionForLocal(local);
  if (!connection) return std::string(local);
  if (auto server = connection->map().remote(local)) return *server;
  return std::string(local);
}

}  // namespace vesk
