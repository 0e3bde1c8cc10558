// Extra master connections for terminals, one per numbered slot beside the
// main master, and the ssh argument lists of terminals that ride on them.
#include <cmath>
#include <filesystem>
#include <map>

#include "VeskCore/core/environment.h"
#include "VeskCore/remote/remote_connection.h"
#include "VeskCore/remote/remote_shell.h"

namespace vesk {

namespace {

bool fileExists(const std::string& path) {
  std::error_code error;
  return std::filesystem::exists(std::filesystem::symlink_status(path, error));
}

// The extra masters that endTerminalConnections asks to exit.
constexpr int kLastEndedSlot = 8;

}  // namespace

std::string RemoteConnection::terminalControlPath(int slot) const {
  if (slot < 1) return options_.controlPath;
  return options_.controlPath + "-t" + std::to_string(slot);
}

std::vector<std::string> RemoteConnection::terminalArguments(const std::string& script, int slot) const {
  std::vector<std::string> out = clientArguments(true);
  if (slot >= 1) {
    for (std::size_t i = 0; i + 1 < out.size(); ++i) {
      if (out[i] == "-S") {
        out[i + 1] = terminalControlPath(slot);
        break;
      }
    }
  }
  out.push_back(options_.destination);
  out.push_back(RemoteShell::wrap(script, false));
  return out;
}

std::optional<RemoteResult> RemoteConnection::runSsh(std::vector<std::string> arguments, double timeout) const {
  if (!isUsableDestination(options_.destination)) return std::nullopt;
  RemoteProcessRequest request;
  request.executable = sshExecutable;
  request.arguments = configArguments();
  request.arguments.insert(request.arguments.end(), std::make_move_iterator(arguments.begin()),
                           std::make_move_iterator(arguments.end()));
  request.timeout = timeout;
  return runProcess(request, options_.timings.process);
}

bool RemoteConnection::terminalConnectionAnswers(int slot) const {
  if (slot == 0) return true;
  if (slot < 0) return false;
  const std::string path = terminalControlPath(slot);
  if (!fileExists(path)) return false;
  // A client that may not connect on its own: only a live master runs the command.
  auto result = runSsh({"-S", path, "-o", "ControlMaster=no", "-o", "ProxyCommand=/usr/bin/false", "-o",
                        "RemoteCommand=none", "-o", "RequestTTY=no", "-o", "BatchMode=yes", "-o", "LogLevel=ERROR",
                        options_.destination, "true"},
                       options_.timings.terminalCheckTimeout);
  return result && result->status == 0;
}

bool RemoteConnection::ensureTerminalConnection(int slot) {
  if (slot < 1) return true;
  if (!isUsableDestination(options_.destination)) return false;
  // Two terminals of one slot never start two masters.
  std::lock_guard guard(terminalConnectionLocks_[static_cast<std::size_t>(std::min(slot, 9))]);
  if (terminalConnectionAnswers(slot)) return true;

  // A socket whose master no longer answers is asked to go, then removed.
  const std::string path = terminalControlPath(slot);
  if (fileExists(path)) {
    runSsh({"-S", path, "-O", "exit", options_.destination}, options_.timings.terminalCheckTimeout);
  }
  std::error_code ignored;
  std::filesystem::remove(path, ignored);

  RemoteProcessRequest request;
  request.executable = sshExecutable;
  if (options_.askpass) {
    auto environment = processEnvironment();
    environment["SSH_ASKPASS"] = *options_.askpass;
    environment["SSH_ASKPASS_REQUIRE"] = "force";
    if (environment["DISPLAY"].empty()) environment["DISPLAY"] = ":0";
    environment["VESK_ASKPASS_HOST"] = host();
    if (options_.controlSocket) environment["VESK_SOCKET"] = *options_.controlSocket;
    request.environment = std::move(environment);
  }
  request.arguments = configArguments();
  // With -f ssh returns once authenticated and the master stays in the background.
  const std::vector<std::string> rest = {
      "-M", "-N", "-f",
      "-S", path,
      "-o", "ControlPersist=60",
      "-o", "RemoteCommand=none",
      "-o", "ServerAliveInterval=10",
      "-o", "ServerAliveCountMax=3",
      "-o", "ConnectTimeout=" + std::to_string(static_cast<long long>(std::ceil(options_.timings.connectTimeout))),
      "-o", "LogLevel=ERROR",
      "-o", "ForwardX11=no",
      "-o", "ClearAllForwardings=yes",
      options_.destination,
  };
  request.arguments.insert(request.arguments.end(), rest.begin(), rest.end());
  request.timeout = options_.timings.terminalStartTimeout;
  auto result = runProcess(request, options_.timings.process);
  return result && result->status == 0;
}

void RemoteConnection::endTerminalConnections() {
  for (int slot = 1; slot <= kLastEndedSlot; ++slot) {
    const std::string path = terminalControlPath(slot);
    if (!fileExists(path)) continue;
    runSsh({"-S", path, "-O", "exit", options_.destination}, options_.timings.terminalCheckTimeout);
  }
}

}  // namespace vesk
