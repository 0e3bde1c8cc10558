/*
 * Runs a real sshd on a loopback port, with keys, configuration and log in a folder of its own,
 * and writes the matching client configuration. The constructor makes the keys, picks the port,
 * writes the files that depend on both and starts the server; a failure is kept in startError_
 * instead of being thrown. Each command a client sends goes through a wrapper script, which reads
 * the shell, PATH and greeting from small files, so the setters act on the next command without a
 * restart. Stopping kills the sessions as well as the listener, and the server can then start
 * again on the same port.
 */
#include "support/ssh_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "VeskCore/core/process_run.h"
#include "support/expected_error.h"
#include "support/process_guard.h"

namespace vesk::test {

namespace {

// Replaces what the file held; the mode is set outright afterwards, so the umask has no say in it.
void writeText(const std::filesystem::path& path, const std::string& text, std::filesystem::perms mode) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  std::filesystem::permissions(path, mode);
}

// A file that can't be opened reads as empty, as the log does before it exists.
std::string readText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A file of /proc, which may go away while it is read; empty then.
std::string readProcFile(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return {};
  std::string out;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd.get(), buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
  return out;
}

// Calls `visit` with each process id and its /proc folder; processes may end meanwhile.
template <typename Visit>
void forEachProcess(Visit visit) {
  // Errors go into the code instead of being thrown, and one during the walk ends it with what was
  // visited so far.
  std::error_code error;
  std::filesystem::directory_iterator it("/proc", error), end;
  for (; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    visit(static_cast<pid_t>(std::stoi(name)), it->path());
  }
}

// Writes the private key at the path and the public one beside it with .pub added. An empty
// passphrase leaves the key unencrypted.
bool makeKey(const std::filesystem::path& path, const std::string& passphrase) {
  ProcessCommand command;
  command.executable = "/usr/bin/ssh-keygen";
  command.arguments = {"-q", "-t", "ed25519", "-N", passphrase, "-C", "vesk-test", "-f", path.string()};
  auto result = ProcessRun::wait(command);
  return result && result->succeeded();
}

// Parent of each process, from /proc.
std::map<pid_t, pid_t> parents() {
  std::map<pid_t, pid_t> out;
  forEachProcess([&](pid_t pid, const std::filesystem::path& folder) {
    std::string stat = readProcFile(folder / "stat");
    // The name in parentheses may itself hold spaces and parentheses, so the last one counts. In
    // "7 (a) b) S 1" it is at 7, and the parent id starts at 7 + 4 = 11.
    std::size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 4 > stat.size()) return;
    // After ") S " comes the parent id.
    out[pid] = static_cast<pid_t>(std::atoi(stat.c_str() + close + 4));
  });
  return out;
}

// The processes below `root`, nearest first.
std::vector<pid_t> descendants(pid_t root) {
  auto table = parents();
  std::vector<pid_t> found{root};
  // The list is both the result and the queue: children found are appended and get their own turn
  // later. It is walked by index because appending may move its elements.
  for (std::size_t i = 0; i < found.size(); ++i) {
    for (const auto& [pid, parent] : table) {
      if (parent == found[i]) found.push_back(pid);
    }
  }
  found.erase(found.begin());
  return found;
}

// The forced command: a greeting, PATH and the shell come from files beside
// it. What runs there carries the test run's mark, which sshd's clean
// environment would drop, so that it ends with the run.
std::string wrapperScript(const std::filesystem::path& folder) {
  // The path is put between single quotes in the script, so it must hold none itself.
  const std::string dir = folder.string();
  const char* mark = std::getenv(kRunMark);
  const std::string marking =
      mark ? std::string(kRunMark) + "='" + mark + "'\nexport " + kRunMark + "\n" : std::string();
  // A missing or empty file fails the -s test and leaves the default: no greeting, /bin/sh, the
  // PATH sshd gave. sshd puts the client's own command in SSH_ORIGINAL_COMMAND, and exec makes the
  // shell's exit status that of the session.
  return "#!/bin/sh\n" + marking +
         "dir='" + dir + "'\n"
         "[ -s \"$dir/greeting\" ] && cat \"$dir/greeting\"\n"
         "shell=/bin/sh\n"
         "[ -s \"$dir/shell\" ] && read -r shell < \"$dir/shell\"\n"
         "[ -s \"$dir/path\" ] && read -r PATH < \"$dir/path\" && export PATH\n"
         "HOME=\"$dir/home\" SHELL=\"$shell\"\n"
         "export HOME SHELL\n"
         "cd \"$HOME\" || exit 1\n"
         "exec \"$shell\" -c \"$SSH_ORIGINAL_COMMAND\"\n";
}

}  // namespace

// Binding to port 0 makes the system choose a free port, which is then read back. The socket is
// closed before returning, so the port is free but not reserved. Returns 0 on failure.
int freeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

SshServer::SshServer(SshServerOptions options) : options_(std::move(options)) {
  const auto& dir = folder_.path();
  std::filesystem::create_directories(dir / "home");
  // sshd wants its privilege separation folder, which only a running service makes.
  std::error_code ignored;
  std::filesystem::create_directories("/run/sshd", ignored);
  // The "other" pairs serve the refusals: a host key the server doesn't have and a client key the
  // client doesn't offer.
  if (!makeKey(dir / "host_key", "") || !makeKey(dir / "other_host_key", "") ||
      !makeKey(dir / "client_key", options_.clientKeyPassphrase) || !makeKey(dir / "other_client_key", "")) {
    startError_ = "ssh-keygen failed";
    return;
  }
  port_ = freeLoopbackPort();
  writeText(dir / "wrapper", wrapperScript(dir), std::filesystem::perms(0755));
  // With the other key authorized, the client's own key is refused.
  const std::string authorized = readText(dir / (options_.authorizeKey ? "client_key.pub" : "other_client_key.pub"));
  writeText(dir / "authorized_keys", authorized, std::filesystem::perms(0600));
  std::string knownHosts;
  // Three cases: an empty file makes the host unknown, the server's key makes it known, and the
  // other key makes it look like a changed host.
  if (!options_.emptyKnownHosts) {
    knownHosts = "[127.0.0.1]:" + std::to_string(port_) + " " +
                 readText(dir / (options_.knownHostKey ? "host_key.pub" : "other_host_key.pub"));
  }
  writeText(dir / "known_hosts", knownHosts, std::filesystem::perms(0600));
  writeConfig();
  start();
}

SshServer::~SshServer() { stop(); }

void SshServer::writeConfig() {
  const std::string dir = folder_.path().string();
  // StrictModes is off because sshd would otherwise check the owner and mode of the key file and
  // the folders above it. Root may log in, by key only, which is the user the client configuration
  // names.
  writeText(folder_ / "sshd_config",
            "Port " + std::to_string(port_) + "\n"
            "ListenAddress 127.0.0.1\n"
            "HostKey " + dir + "/host_key\n"
            "PidFile none\n"
            "StrictModes no\n"
            "AuthorizedKeysFile " + dir + "/authorized_keys\n"
            "PubkeyAuthentication yes\n"
            "PasswordAuthentication no\n"
            "KbdInteractiveAuthentication no\n"
            "UsePAM no\n"
            "PermitRootLogin prohibit-password\n"
            "MaxSessions " + std::to_string(options_.maxSessions) + "\n"
            "ForceCommand " + dir + "/wrapper\n"
            "PrintMotd no\n"
            "PrintLastLog no\n"
            // A second-level bash reads no ~/.bashrc of the machine's account.
            "SetEnv SHLVL=1\n",
            std::filesystem::perms(0600));
  // Only the key and the known hosts of this folder count: no agent offers another key, no
  // machine-wide host list is read, and ssh doesn't add host keys the server announces.
  writeText(folder_ / "ssh_config",
            std::string("Host ") + destination + "\n"
            "  HostName 127.0.0.1\n"
            "  Port " + std::to_string(port_) + "\n"
            "  User root\n"
            "  IdentityFile " + dir + "/client_key\n"
            "  IdentitiesOnly yes\n"
            "  IdentityAgent none\n"
            "  UserKnownHostsFile " + dir + "/known_hosts\n"
            "  GlobalKnownHostsFile /dev/null\n"
            "  StrictHostKeyChecking " + options_.strictHostKeyChecking + "\n"
            "  UpdateHostKeys no\n"
            "  CheckHostIP no\n",
            std::filesystem::perms(0600));
}

// Also starts the server again after stop(), with the same port, keys and configuration. Does
// nothing when it already runs.
bool SshServer::start() {
  if (running()) return true;
  const auto log = folder_ / "sshd.log";
  ProcessCommand command;
  command.executable = "/usr/sbin/sshd";
  // -D keeps sshd in the foreground, so the child spawned is the listener itself and can be
  // watched and signalled; -e sends its log to standard error, which goes to the file.
  command.arguments = {"-D", "-e", "-f", (folder_ / "sshd_config").string()};
  UniqueFd logFile(::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  // The log is appended to across starts. If an earlier start left 300 bytes, the search below
  // begins at 300 and can't take the old listening line for the new one.
  const std::size_t earlier = readText(log).size();
  ChildStreams streams;
  streams.errors = logFile ? ChildStream::descriptor(logFile.get()) : ChildStream::null();
  auto child = ChildProcess::spawn(command, streams);
  if (!child) {
    startError_ = test::errorOf(child).description();
    return false;
  }
  sshd_ = std::move(*child);
  // Listening once it says so (in this start's part of the log); a bad configuration ends it first.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  const std::string said = "Server listening on 127.0.0.1 port " + std::to_string(port_);
  while (std::chrono::steady_clock::now() < deadline) {
    if (readText(log).find(said, earlier) != std::string::npos) return true;
    if (sshd_->hasEnded()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Holds the whole log, that of earlier starts included.
  startError_ = "sshd did not start: " + readText(log);
  stop();
  return false;
}

bool SshServer::running() const { return sshd_ && !sshd_->hasEnded(); }

void SshServer::stop() {
  if (!sshd_) return;
  // Connections and their sessions are children of the listener, in sessions of their own.
  if (!sshd_->hasEnded()) {
    // Found and killed before the listener ends: once it is gone its children get another parent
    // and can't be traced from it.
    for (pid_t pid : descendants(sshd_->pid())) ::kill(pid, SIGKILL);
    sshd_->signal(SIGTERM);
    sshd_->wait();
  }
  // Lets a later start() spawn a new server.
  sshd_.reset();
}

// Looks at every process of the machine, not just the server's. Arguments are joined by spaces, so
// "sleep 30" finds a program run with 30 as its own argument.
std::vector<pid_t> SshServer::processesWith(const std::string& text) {
  std::vector<pid_t> out;
  forEachProcess([&](pid_t pid, const std::filesystem::path& folder) {
    std::string line = readProcFile(folder / "cmdline");
    for (char& c : line) {
      if (c == '\0') c = ' ';
    }
    if (line.find(text) != std::string::npos) out.push_back(pid);
  });
  return out;
}

// One line each, read by the wrapper with `read`.
void SshServer::setShell(const std::string& shell) {
  writeText(folder_ / "shell", shell.empty() ? "" : shell + "\n", std::filesystem::perms(0644));
}

// Kept as given, with no newline added; the wrapper prints it ahead of the command's own output.
void SshServer::setGreeting(const std::string& greeting) {
  writeText(folder_ / "greeting", greeting, std::filesystem::perms(0644));
}

void SshServer::setPath(const std::string& path) {
  // The newline matters: read fails on a line without one, and the wrapper would then skip the
  // export after it.
  writeText(folder_ / "path", path.empty() ? "" : path + "\n", std::filesystem::perms(0644));
}

}  // namespace vesk::test
