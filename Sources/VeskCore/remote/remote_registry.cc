#include "VeskCore/remote/remote_registry.h"

#include <algorithm>

#include "VeskCore/core/vesk_paths.h"

namespace vesk {

std::optional<RemoteResult> RemoteConnection::run(const std::string&, const std::optional<std::string>&, double) {
  return std::nullopt;
}

RemoteRegistry& RemoteRegistry::shared() {
  static RemoteRegistry* registry = new RemoteRegistry((VeskPaths::supportDirectory() / "Remote.noindex").string());
  return *registry;
}

std::shared_ptr<RemoteServer> RemoteRegistry::connection(std::string_view local) const {
  if (!local.starts_with(mirrorRoot_)) return nullptr;
  if (RemotePathMap::climbs(local)) return nullptr;
  std::lock_guard<std::mutex> guard(lock_);
  for (const auto& c : connections_) {
    const std::string& root = c->map().localRoot;
    if (local == root || (local.size() > root.size() && local.starts_with(root) && local[root.size()] == '/')) {
      return c;
    }
  }
  return nullptr;
}

void RemoteRegistry::add(std::shared_ptr<RemoteConnection> connection) {
  std::lock_guard<std::mutex> guard(lock_);
  auto same = std::find_if(connections_.begin(), connections_.end(), [&](const auto& c) {
    return c->map().destination == connection->map().destination;
  });
  if (same != connections_.end()) {
    *same = std::move(connection);
  } else {
    connections_.push_back(std::move(connection));
  }
}

void RemoteRegistry::remove(std::string_view destination) {
  std::lock_guard<std::mutex> guard(lock_);
  std::erase_if(connections_, [&](const auto& c) { return c->map().destination == destination; });
}

}  // namespace vesk
