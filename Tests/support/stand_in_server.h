// A server standing in for an SSH server, for the libraries below the SSH
// connections: its paths are this machine's own, each command runs in a
// shell of its own here (standard output and standard error kept apart, as
// an SSH session keeps them), and its remote program is the built
// vesk-remote. Its mirror is mirrorRoot/stand-in, so the mirror path of a
// server path P is mirrorRoot + "/stand-in" + P.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VeskCore/core/remote_servers.h"
#include "support/program_run.h"

namespace vesk::test {

class StandInServer : public RemoteServer, public RemoteServers {
 public:
  // `base` is the server's own folder: the program is linked into base/bin.
  StandInServer(const std::filesystem::path& mirrorRoot, const std::filesystem::path& base)
      : map_{"stand-in", (mirrorRoot / "stand-in").string()}, mirrorRoot_(mirrorRoot.string()), base_(base.string()) {
    std::filesystem::create_directories(base / "bin");
    std::error_code ignored;
    std::filesystem::remove(base / "bin/vesk-remote", ignored);
    std::filesystem::create_symlink(builtProgram("vesk-remote"), base / "bin/vesk-remote");
  }

  // The mirror path of a server path.
  std::string mirrored(const std::filesystem::path& serverPath) const { return map_.local(serverPath.string()); }

  // Every command run so far.
  std::vector<std::string> commands() {
    std::lock_guard<std::mutex> hold(lock_);
    return commands_;
  }

  const RemotePathMap& map() const override { return map_; }
  std::optional<std::string> baseDirectory() const override { return base_; }
  std::optional<std::string> programPath() const override { return base_ + "/bin/vesk-remote"; }

  std::optional<RemoteResult> run(const std::string& command, const std::optional<std::string>& stdinBytes,
                                  double timeout) override {
    {
      std::lock_guard<std::mutex> hold(lock_);
      commands_.push_back(command);
    }
    ProgramOptions options;
    options.input = stdinBytes.value_or("");
    options.timeout = std::chrono::milliseconds(static_cast<long long>(timeout * 1000));
    ProgramResult ran = runProgram("/bin/sh", {"-c", command}, options);
    if (ran.timedOut) return RemoteResult{124, {}, "Timed out.", false};
    return RemoteResult{ran.exitCode, std::move(ran.out), std::move(ran.err), false};
  }

  std::string mirrorRoot() const override { return mirrorRoot_; }
  std::shared_ptr<RemoteServer> connection(std::string_view local) const override {
    const std::string& root = map_.localRoot;
    if (RemotePathMap::climbs(local)) return nullptr;
    if (local != root && !(local.starts_with(root) && local.size() > root.size() && local[root.size()] == '/')) {
      return nullptr;
    }
    // Not owned: the server outlives every run the test makes.
    return std::shared_ptr<RemoteServer>(std::shared_ptr<RemoteServer>{}, const_cast<StandInServer*>(this));
  }

 private:
  RemotePathMap map_;
  std::string mirrorRoot_;
  std::string base_;
  std::mutex lock_;
  std::vector<std::string> commands_;
};

}  // namespace vesk::test
