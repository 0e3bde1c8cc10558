// control_socket MODE COUNT: COUNT request/answer round trips over a unix
// socket, with the server in a child process.
//   ours-sequential   ControlClient against ControlServer, one request at a time
//   ours-pipelined    every request written at once, answers read as they come
//   echo-sequential   the floor: a minimal C echo pair, one line at a time
//   echo-pipelined    the floor, pipelined
// Exits 1 when an answer is wrong or missing.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "VeskCore/core/control_server.h"
#include "VeskCore/core/control_socket.h"

namespace {

using namespace vesk;

// --- the floor, in plain C ---

int listenAt(const char* path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un address;
  memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  strncpy(address.sun_path, path, sizeof address.sun_path - 1);
  if (fd < 0 || bind(fd, (struct sockaddr*)&address, sizeof address) != 0 || listen(fd, 16) != 0) return -1;
  return fd;
}

int connectTo(const char* path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un address;
  memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  strncpy(address.sun_path, path, sizeof address.sun_path - 1);
  if (fd < 0 || connect(fd, (struct sockaddr*)&address, sizeof address) != 0) return -1;
  return fd;
}

int writeAllBytes(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return -1;
    data += n;
    size -= (size_t)n;
  }
  return 0;
}

// Writes back whatever it reads, one client after the other.
void echoServer(const char* path) {
  int listener = listenAt(path);
  if (listener < 0) _exit(2);
  for (;;) {
    int fd = accept(listener, NULL, NULL);
    char block[65536];
    for (ssize_t n; (n = read(fd, block, sizeof block)) > 0;) {
      if (writeAllBytes(fd, block, (size_t)n) != 0) break;
    }
    close(fd);
  }
}

// --- ours ---

void ourServer(const char* path) {
  ControlServer server(path, [](ControlServer::Request request, ControlServer::Reply reply) {
    reply(ControlResponse::success(std::string(request.id()), JSONValue("pong")));
  });
  if (!server.start()) _exit(2);
  pause();  // until the benchmark kills it
}

bool oursSequential(const std::string& path, long count) {
  auto client = ControlClient::connect(path, 0);
  if (!client) return false;
  for (long i = 0; i < count; ++i) {
    std::string id = std::to_string(i);
    auto answer = client->send(ControlRequest{id, "ping", {}});
    if (!answer || !answer->ok || answer->id != id) return false;
  }
  return true;
}

bool echoSequential(const std::string& path, long count) {
  int fd = connectTo(path.c_str());
  if (fd < 0) return false;
  char block[65536];
  for (long i = 0; i < count; ++i) {
    std::string line = *ControlCoding::encodeLine(ControlRequest{std::to_string(i), "ping", {}});
    if (writeAllBytes(fd, line.data(), line.size()) != 0) return false;
    size_t got = 0;
    while (got < line.size()) {
      ssize_t n = read(fd, block + got, sizeof block - got);
      if (n <= 0) return false;
      got += (size_t)n;
    }
    if (block[got - 1] != '\n') return false;
  }
  close(fd);
  return true;
}

// Both pipelined clients write every request from one thread and count answer lines in another.
bool pipelined(const std::string& path, long count) {
  int fd = connectTo(path.c_str());
  if (fd < 0) return false;
  std::string requests;
  for (long i = 0; i < count; ++i) requests += *ControlCoding::encodeLine(ControlRequest{std::to_string(i), "ping", {}});
  std::thread writer([&] { writeAllBytes(fd, requests.data(), requests.size()); });
  long lines = 0;
  char block[65536];
  while (lines < count) {
    ssize_t n = read(fd, block, sizeof block);
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) lines += block[i] == '\n';
  }
  writer.join();
  close(fd);
  return lines == count;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: control_socket ours-sequential|ours-pipelined|echo-sequential|echo-pipelined COUNT\n");
    return 2;
  }
  std::string mode = argv[1];
  long count = atol(argv[2]);
  bool ours = mode.rfind("ours-", 0) == 0;

  char folder[] = "/tmp/vesk-bench-XXXXXX";
  if (!mkdtemp(folder)) return 2;
  std::string path = std::string(folder) + "/control.sock";

  pid_t server = fork();
  if (server == 0) {
    if (ours) ourServer(path.c_str());
    echoServer(path.c_str());
  }
  while (!ControlClient::isAlive(path)) usleep(1000);

  bool good = mode == "ours-sequential"   ? oursSequential(path, count)
              : mode == "echo-sequential" ? echoSequential(path, count)
                                          : pipelined(path, count);
  kill(server, SIGTERM);  // catchable, so that a profiler of the server writes its counts
  waitpid(server, NULL, 0);
  unlink(path.c_str());
  rmdir(folder);
  if (!good) {
    fprintf(stderr, "control_socket %s: wrong or missing answers\n", mode.c_str());
    return 1;
  }
  return 0;
}
