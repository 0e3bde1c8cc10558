// Servers for tests of the libraries below the SSH connections: a table of
// connections that record the commands they are given and answer a set result.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VeskCore/core/remote_servers.h"

namespace vesk::test {

class RecordingServer : public RemoteServer {
 public:
  explicit RecordingServer(RemotePathMap map) : map_(std::move(map)) {}
  const RemotePathMap& map() const override { return map_; }
  std::optional<RemoteResult> run(const std::string& command, const std::optional<std::string>& stdinBytes,
                                  double timeout) override {
    std::lock_guard<std::mutex> guard(lock_);  // callers may run commands from several threads
    commands.push_back(command);
    inputs.push_back(stdinBytes);
    timeouts.push_back(timeout);
    if (respond) return respond(command);
    return answer;
  }
  void learn(const std::string& serverPath) override {
    std::lock_guard<std::mutex> guard(lock_);
    learned.push_back(serverPath);
  }
  std::optional<std::string> baseDirectory() const override { return base; }
  // Kept in the base folder's "bin" here.
  std::optional<std::string> programPath() const override {
    if (!base) return std::nullopt;
    return *base + "/bin/vesk-remote";
  }

  std::vector<std::string> commands;
  std::vector<std::optional<std::string>> inputs;
  std::vector<double> timeouts;
  std::vector<std::string> learned;  // the server paths it was asked to learn
  std::optional<RemoteResult> answer;  // absent: the server is not ready
  // When set, answers each command in place of `answer`.
  std::function<std::optional<RemoteResult>(const std::string& command)> respond;
  std::optional<std::string> base;  // the base folder on the server, once known

 private:
  RemotePathMap map_;
  std::mutex lock_;
};

class FakeServers : public RemoteServers {
 public:
  explicit FakeServers(std::string mirrorRoot) : mirrorRoot_(std::move(mirrorRoot)) {}

  // A server named `destination` mirrored at mirrorRoot/destination.
  std::shared_ptr<RecordingServer> add(const std::string& destination) {
    auto server = std::make_shared<RecordingServer>(RemotePathMap{destination, mirrorRoot_ + "/" + destination});
    servers_.push_back(server);
    return server;
  }

  std::string mirrorRoot() const override { return mirrorRoot_; }

  std::shared_ptr<RemoteServer> connection(std::string_view local) const override {
    if (!local.starts_with(mirrorRoot_) || RemotePathMap::climbs(local)) return nullptr;
    for (const auto& server : servers_) {
      const std::string& root = server->map().localRoot;
      if (local == root || (local.starts_with(root) && local.size() > root.size() && local[root.size()] == '/')) {
        return server;
      }
    }
    return nullptr;
  }

 private:
  std::string mirrorRoot_;
  std::vector<std::shared_ptr<RecordingServer>> servers_;
};

}  // namespace vesk::test
