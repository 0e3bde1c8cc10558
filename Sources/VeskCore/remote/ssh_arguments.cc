// The ssh argument lists of a connection, the sentences for a master that
// ended, and the ending of masters left by earlier runs.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>

#include <fmt/format.h>

#include "VeskCore/core/environment.h"
#include "VeskCore/core/text_rules.h"
#include "VeskCore/core/utf8_text.h"
#include "VeskCore/remote/remote_connection.h"
#include "VeskCore/remote/remote_shell.h"
#include "VeskCore/remote/ssh_config_file.h"

namespace vesk {

namespace {

std::string lowercase(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool has(const std::string& lower, std::string_view part) { return lower.find(part) != std::string::npos; }

std::string withoutScheme(std::string_view destination) {
  if (destination.starts_with("ssh://")) destination.remove_prefix(6);
  return std::string(destination);
}

// ssh takes whole seconds; rounding up turns 0.5 into 1, not 0.
std::string seconds(double value) { return fmt::format("{}", static_cast<long long>(std::ceil(value))); }

}  // namespace

std::string RemoteConnection::host() const { return withoutScheme(options_.destination); }

// With -F, ssh reads this file in place of the user's and the system's configuration.
std::vector<std::string> RemoteConnection::configArguments() const {
  // Set but empty counts as unset.
  if (auto config = environmentValue("VESK_SSH_CONFIG")) return {"-F", *config};
  return {};
}

// The master runs no remote command and listens on the control path for the clients.
// ControlPersist=no keeps it from moving to the background, so its process lasts as long as the
// connection. Three unanswered probes 10 seconds apart end a dead link after about 30 seconds.
std::vector<std::string> RemoteConnection::masterArguments(bool quiet) const {
  std::vector<std::string> out;
  if (quiet) out = {"-o", "BatchMode=yes"};
  for (auto& word : configArguments()) out.push_back(std::move(word));
  const std::vector<std::string> rest = {
      "-M", "-N",
      "-S", options_.controlPath,
      "-o", "ControlPersist=no",
      "-o", "RemoteCommand=none",
      "-o", "ServerAliveInterval=10",
      "-o", "ServerAliveCountMax=3",
      "-o", "ConnectTimeout=" + seconds(options_.timings.connectTimeout),
      "-o", "TCPKeepAlive=yes",
      "-o", "ExitOnForwardFailure=no",
      "-o", "LogLevel=ERROR",
      "-o", "ForwardX11=no",
      "-o", "PermitLocalCommand=no",
      options_.destination,
  };
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

// Options for a command over the master's socket; the caller appends the destination and then the
// command. If no master listens there, ssh may open a connection of its own, and BatchMode keeps
// that one from asking for a password. RemoteCommand=none matters because ssh refuses a command
// when the configuration names one too.
std::vector<std::string> RemoteConnection::clientArguments(bool tty) const {
  std::vector<std::string> out = configArguments();
  const std::vector<std::string> rest = {
      "-S", options_.controlPath,
      "-o", "ControlMaster=no",
      "-o", "RemoteCommand=none",
      "-o", tty ? "RequestTTY=force" : "RequestTTY=no",
      "-o", "LogLevel=ERROR",
      "-o", "BatchMode=yes",
  };
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

// The script goes unmarked, so what login files print stays in the output.
std::vector<std::string> RemoteConnection::commandArguments(const std::string& script) const {
  std::vector<std::string> out = clientArguments(false);
  out.push_back(options_.destination);
  out.push_back(RemoteShell::wrap(script, false));
  return out;
}

bool RemoteConnection::isUsableDestination(std::string_view destination) {
  return SSHConfigFile::isUsableDestination(destination);
}

std::string RemoteConnection::explain(std::string_view errors, std::string_view destination) {
  const std::string host = withoutScheme(destination);
  // The first phrase that fits wins, so the order of the tests decides when the text holds
  // several.
  const std::string lower = lowercase(errors);
  if (has(lower, "could not resolve hostname")) return host + " isn't a host this Mac can find.";
  if (has(lower, "permission denied")) return host + " didn't accept your key or password.";
  if (has(lower, "connection refused")) return host + " refused the connection. SSH may not be running there.";
  if (has(lower, "timed out")) return host + " didn't answer.";
  if (has(lower, "host key verification failed")) {
    return host + "'s identity couldn't be confirmed, so Vesk didn't connect.";
  }
  if (has(lower, "no route to host") || has(lower, "network is unreachable")) {
    return "This Mac can't reach " + host + " from this network.";
  }
  // Otherwise ssh's own last words, as it wrote them.
  std::string_view rest = errors;
  std::string_view last;
  while (!rest.empty()) {
    std::size_t end = rest.find_first_of("\r\n");
    std::string_view line = rest.substr(0, end);
    if (line.find_first_not_of(" \t\f\v") != std::string_view::npos) last = line;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  if (!last.empty()) return utf8::repaired(last);
  return host + " closed the connection.";
}

// ssh prints these words when no further session is granted on a live connection, for example at
// the server's MaxSessions limit.
bool RemoteConnection::isSessionRefusal(std::string_view errors) {
  const std::string lower = lowercase(errors);
  return has(lower, "session open refused") || has(lower, "session request failed") ||
         has(lower, "too many sessions");
}

double RemoteConnection::retryDelay(std::int64_t attempt, const RemoteTimings& timings) {
  if (attempt < 1) attempt = 1;
  double delay = timings.retryFirst;
  // With a first wait of 2 and a cap of 30, attempts 1 to 5 wait 2, 4, 8, 16 and 30 seconds.
  // Stopping at the cap keeps a huge attempt number from overflowing the delay.
  for (std::int64_t i = 1; i < attempt && delay < timings.retryCap; ++i) delay *= 2;
  return std::min(delay, timings.retryCap);
}

void RemoteConnection::endLeftovers(const std::string& folder, const std::set<std::string>& keeping, double timeout) {
  std::error_code error;
  std::filesystem::directory_iterator entries(folder, error);
  if (error) return;
  // Names are gathered first because the loop below deletes from the folder being listed.
  std::vector<std::string> names;
  for (const auto& entry : entries) names.push_back(entry.path().filename().string());
  for (const auto& name : names) {
    if (!name.starts_with("s-") || keeping.contains(name)) continue;
    const std::string path = folder + "/" + name;
    RemoteProcessRequest request;
    request.executable = sshExecutable;
    // "leftover" only fills the place of the destination ssh asks for; the socket picks the
    // master.
    request.arguments = {"-S", path, "-O", "exit", "leftover"};
    request.timeout = timeout;
    runProcess(request);
    // Removed only after the request, which needs the socket; one whose master is already gone is
    // cleared too.
    std::filesystem::remove(path, error);
  }
}

}  // namespace vesk
