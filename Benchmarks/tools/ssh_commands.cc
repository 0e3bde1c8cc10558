// Opens one server connection (configuration from VESK_SSH_CONFIG) and runs
// `true` N times over its master, one after another, each through the whole
// command road (slot, wrapping, marker, result). Prints the seconds the
// commands took. Usage: ssh_commands N DESTINATION CONTROL_PATH MIRROR [SERVER_TEMP]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "VeskCore/remote/remote_connection.h"

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: ssh_commands N DESTINATION CONTROL_PATH MIRROR\n");
    return 2;
  }
  const long count = std::atol(argv[1]);
  vesk::RemoteConnectionOptions options;
  options.destination = argv[2];
  options.controlPath = argv[3];
  options.localRoot = argv[4];
  if (argc > 5) options.serverTemp = argv[5];
  auto connection = vesk::RemoteConnection::create(options);
  connection->connect(true);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!connection->state().isReady() && connection->state().kind() != vesk::RemoteState::Kind::failed &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!connection->state().isReady()) {
    std::fprintf(stderr, "ssh_commands: not connected: %s\n", connection->state().message().c_str());
    connection->endForQuit();
    return 1;
  }
  const auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < count; ++i) {
    auto result = connection->run("true", std::nullopt, 20);
    if (!result || result->status != 0) {
      std::fprintf(stderr, "ssh_commands: command %ld failed: %s\n", i, result ? result->errorText().c_str() : "none");
      connection->endForQuit();
      return 1;
    }
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  std::printf("%.4f\n", took.count());
  connection->endForQuit();
  return 0;
}
