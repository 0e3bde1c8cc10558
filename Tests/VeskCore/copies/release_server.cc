/*
 * Starts a Python web server as a child process and gives tests its addresses and the list of
 * paths it was asked for. The constructor returns only after the child has printed its port, so an
 * address can be used at once. The log file is the only channel back from the child after that.
 * Dropping the object kills the child.
 */
#include "release_server.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "VeskCore/copies/tool.h"
#include "support/expected_error.h"

namespace vesk::test {

namespace fs = std::filesystem;

TestCertificate TestCertificate::make(const fs::path& folder) {
  fs::create_directories(folder);
  TestCertificate made{folder / "server.pem", folder / "server.key"};
  auto run = Tool::run("/usr/bin/openssl",
                       {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "1",
                        "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost", "-keyout",
                        made.key.string(), "-out", made.certificate.string()});
  if (!run.ok()) throw std::runtime_error("openssl failed: " + run.output);
  return made;
}

// root_ is initialised before log_, which reads it after the move. A root of /t/served logs to
// /t/served.log, outside the served folder.
ReleaseServer::ReleaseServer(fs::path root, const std::optional<TestCertificate>& tls)
    : root_(std::move(root)), log_(root_.string() + ".log"), scheme_(tls ? "https" : "http") {
  fs::create_directories(root_);
  ProcessCommand command;
  command.executable = "/usr/bin/python3";
  command.arguments = {VESK_TEST_FIXTURES "/updates/release_server.py", root_.string(), "--log", log_.string()};
  if (tls) {
    command.arguments.insert(command.arguments.end(), {"--tls", tls->certificate.string(), tls->key.string()});
  }
  auto child = ChildProcess::spawn(command, ChildStreams{.output = ChildStream::pipe()});
  if (!child) throw std::runtime_error("can't start the release server: " + test::errorOf(child).description());
  UniqueFd output = child->takeOutput();
  child_.emplace(std::move(*child));
  // The first line is the port.
  std::string line;
  char c = 0;
  while (line.size() < 16) {
    pollfd wait{output.get(), POLLIN, 0};
    // Each byte may take up to 30 seconds. A timeout, an error, the end of output or a newline
    // ends the loop, so "8123" and a newline give port 8123, and silence leaves the line empty and
    // the port 0.
    if (::poll(&wait, 1, 30000) <= 0 || ::read(output.get(), &c, 1) != 1 || c == '\n') break;
    line += c;
  }
  port_ = line.empty() ? 0 : std::stoi(line);
  if (port_ <= 0) throw std::runtime_error("the release server gave no port");
}

ReleaseServer::~ReleaseServer() {
  if (child_) {
    child_->signal(SIGKILL);
    // Collects the killed child so it doesn't linger as a zombie.
    child_->wait();
  }
}

std::string ReleaseServer::url(const std::string& path) const {
  return scheme_ + "://127.0.0.1:" + std::to_string(port_) + path;
}

std::string ReleaseServer::redirect(const std::string& to) const {
  std::string escaped;
  for (char c : to) {
    // The cast matters: isalnum is undefined for a negative char, as bytes above 127 can be.
    bool plain = std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      escaped += c;
    } else {
      char hex[4];
      // A colon becomes %3A: three characters and the terminator fill the buffer. Escaping keeps a
      // ? or & in the target from being read as part of the outer query.
      std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(c));
      escaped += hex;
    }
  }
  return url("/redirect?to=" + escaped);
}

std::vector<std::string> ReleaseServer::requests() const {
  std::vector<std::string> paths;
  // Read afresh on each call; a log that can't be opened yields an empty list.
  std::ifstream in(log_);
  for (std::string line; std::getline(in, line);) paths.push_back(line);
  return paths;
}

}  // namespace vesk::test
