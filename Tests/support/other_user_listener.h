// A unix socket listener of another user, for the tests of a client that
// must talk only to its own user's app: a forked child that drops to the
// user nobody, listens at a path, accepts one connection and reports how
// many bytes it got before the client went. Needs root (tests skip
// otherwise); the socket's folder is opened to everyone for the child.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

namespace vesk::test {

class OtherUserListener {
 public:
  // Listens at path as nobody; ready() tells whether it does.
  explicit OtherUserListener(const std::string& path) {
    ::chmod(std::filesystem::path(path).parent_path().c_str(), 0777);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    int pipes[2];
    if (::pipe2(pipes, O_CLOEXEC) != 0) return;
    child_ = ::fork();
    if (child_ == 0) {
      // Only plain system calls from here on.
      ::close(pipes[0]);
      ::alarm(120);  // a hung run ends
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
      const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (listener < 0 || ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
          ::listen(listener, 4) != 0) {
        ::_exit(3);
      }
      const char ready = 'r';
      if (::write(pipes[1], &ready, 1) != 1) ::_exit(4);
      const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) ::_exit(5);
      unsigned long long got = 0;
      char block[4096];
      for (ssize_t n; (n = ::read(client, block, sizeof block)) > 0;) got += static_cast<unsigned long long>(n);
      (void)!::write(pipes[1], &got, sizeof got);
      ::_exit(0);
    }
    ::close(pipes[1]);
    report_ = pipes[0];
    char ready = 0;
    pollfd p{report_, POLLIN, 0};
    ready_ = child_ > 0 && ::poll(&p, 1, 60000) == 1 && ::read(report_, &ready, 1) == 1 && ready == 'r';
  }

  ~OtherUserListener() {
    if (child_ > 0) {
      ::kill(child_, SIGKILL);
      ::waitpid(child_, nullptr, 0);
    }
    if (report_ >= 0) ::close(report_);
  }
  OtherUserListener(const OtherUserListener&) = delete;
  OtherUserListener& operator=(const OtherUserListener&) = delete;

  bool ready() const { return ready_; }

  // The bytes the one connection brought before its client closed it;
  // nothing when the child ended otherwise.
  std::optional<unsigned long long> bytesReceived() {
    unsigned long long got = 0;
    pollfd p{report_, POLLIN, 0};
    if (::poll(&p, 1, 60000) != 1 || ::read(report_, &got, sizeof got) != sizeof got) return std::nullopt;
    return got;
  }

 private:
  pid_t child_ = -1;
  int report_ = -1;
  bool ready_ = false;
};

}  // namespace vesk::test
