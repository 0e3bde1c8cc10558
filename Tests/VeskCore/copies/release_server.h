// A real HTTP or HTTPS server on 127.0.0.1 serving a folder, for the feed and
// download tests: Tests/fixtures/updates/release_server.py run as a child,
// stopped when dropped. For HTTPS, a certificate for 127.0.0.1 made by the
// openssl program, which the client trusts when its options name it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "VeskCore/core/child_process.h"

namespace vesk::test {

// A self-signed certificate and its key for 127.0.0.1 and localhost.
struct TestCertificate {
  std::filesystem::path certificate;
  std::filesystem::path key;

  // Made by openssl in `folder`.
  static TestCertificate make(const std::filesystem::path& folder);
};

class ReleaseServer {
 public:
  // Serves `root`; over TLS with the certificate when given. Requests are
  // logged to root/../<root name>.log.
  explicit ReleaseServer(std::filesystem::path root, const std::optional<TestCertificate>& tls = std::nullopt);
  ~ReleaseServer();
  ReleaseServer(const ReleaseServer&) = delete;
  ReleaseServer& operator=(const ReleaseServer&) = delete;

  // "http://127.0.0.1:<port><path>" (or https).
  std::string url(const std::string& path) const;
  // An address that redirects to `to`.
  std::string redirect(const std::string& to) const;
  // The paths asked for so far.
  std::vector<std::string> requests() const;

 private:
  std::filesystem::path root_;
  std::filesystem::path log_;
  std::string scheme_;
  int port_ = 0;
  std::optional<ChildProcess> child_;
};

}  // namespace vesk::test
