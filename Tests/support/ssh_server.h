// A real OpenSSH server on 127.0.0.1 for tests: keys made for the test, a
// fixture known_hosts, and a forced command that can print a greeting, trim
// PATH and run each command with a chosen shell, in a home folder of its own.
// Stopped, with every process it started, when the object goes.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "VeskCore/core/child_process.h"
#include "support/temp_dir.h"

namespace vesk::test {

struct SshServerOptions {
  int maxSessions = 10;
  bool authorizeKey = true;                   // false: the client key is not accepted
  bool knownHostKey = true;                   // false: known_hosts holds another key for the server
  bool emptyKnownHosts = false;               // known_hosts holds nothing
  std::string strictHostKeyChecking = "yes";  // the client configuration's value
  std::string clientKeyPassphrase;            // non-empty: the client key is encrypted with it
};

class SshServer {
 public:
  explicit SshServer(SshServerOptions options = {});
  ~SshServer();
  SshServer(const SshServer&) = delete;
  SshServer& operator=(const SshServer&) = delete;

  // Whether sshd is listening; a failed start says why in startError().
  bool running() const;
  const std::string& startError() const { return startError_; }

  // The destination naming this server in the client configuration.
  static constexpr const char* destination = "vesk-test";
  int port() const { return port_; }
  // The client configuration, for VESK_SSH_CONFIG.
  std::filesystem::path clientConfig() const { return folder_ / "ssh_config"; }
  // The folder of this server's files.
  const std::filesystem::path& folder() const { return folder_.path(); }
  // The home folder commands run in.
  std::filesystem::path home() const { return folder_ / "home"; }

  // What the forced command does before each command: these take effect for
  // the next session, without a restart. An empty text undoes each.
  void setShell(const std::string& shell);        // the shell that runs the command (default /bin/sh)
  void setGreeting(const std::string& greeting);  // printed first, as login files do
  void setPath(const std::string& path);          // PATH for the command

  // Stops sshd and every process it started (sessions included), and starts
  // it again on the same port.
  void stop();
  bool start();

  // Processes of this machine whose command line contains the text.
  static std::vector<pid_t> processesWith(const std::string& text);

 private:
  void writeConfig();

  SshServerOptions options_;
  TempDir folder_;
  int port_ = 0;
  std::optional<ChildProcess> sshd_;
  std::string startError_;
};

// A port of 127.0.0.1 that nothing listens on (at the moment of asking).
int freeLoopbackPort();

}  // namespace vesk::test
