// A real OpenSSH server on 127.0.0.1 with the built remote program offered
// for upload, connections to it with short delays, and a second ssh client
// that runs commands there as a person in a terminal would.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "VeskCore/remote/remote_connection.h"
#include "support/eventually.h"
#include "support/program_run.h"
#include "support/ssh_server.h"
#include "support/temp_dir.h"

namespace vesk::test {

class RemoteServerTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Short delays; the order of things is the real one.
  static RemoteTimings quickTimings();

  // A connection to the server (not yet connected), offering the builds of helpers().
  std::shared_ptr<RemoteConnection> connection(RemoteTimings timings = quickTimings(), std::string machineTag = "test");
  // The same, connected and ready (a failure to get there fails the test).
  std::shared_ptr<RemoteConnection> ready(RemoteTimings timings = quickTimings(), std::string machineTag = "test");

  // The folder of builds offered for upload: VERSION and the x86_64 program.
  std::filesystem::path helpers() const { return folder_ / "helpers"; }
  std::string version() const;
  // The server's shared temporary folder for these tests (in place of /tmp).
  std::filesystem::path serverTemp() const { return folder_ / "tmp"; }
  std::filesystem::path home() const { return server_->home(); }

  // Runs a command on the server through a second ssh client of its own.
  ProgramResult onServer(const std::string& command, std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // An executable script in the test folder.
  std::string script(const std::string& name, const std::string& text);

  // Changes the options of the connections made from now on.
  std::function<void(RemoteConnectionOptions&)> adjustOptions_;

  TempDir folder_;
  std::unique_ptr<SshServer> server_;
  std::unique_ptr<ScopedEnv> config_;
  std::vector<std::shared_ptr<RemoteConnection>> connections_;
};

}  // namespace vesk::test
