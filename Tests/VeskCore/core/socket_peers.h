// Raw unix socket peers for the control socket tests: a client that drives a
// server byte by byte, and a one-connection server scripted by the test.
#pragma once

#include <malloc.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <linux/sockios.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "VeskCore/core/control_message.h"
#include "VeskCore/core/control_server.h"
#include "VeskCore/core/control_socket.h"
#include "VeskCore/core/unique_fd.h"
#include "support/eventually.h"

namespace vesk::test {

using namespace std::chrono_literals;

inline int waitMillis(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// A listening socket at path, made without the server under test.
inline UniqueFd listenRaw(const std::string& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto address = makeControlAddress(path);
  if (!fd || !address || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
      ::listen(fd.get(), 16) != 0) {
    return UniqueFd();
  }
  return fd;
}

class RawConnection {
 public:
  explicit RawConnection(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    auto address = makeControlAddress(path);
    if (!address || ::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) fd_.reset();
  }

  bool valid() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }

  bool send(std::string_view bytes) { return sendAll(fd_.get(), bytes).has_value(); }
  void shutdownWrite() { ::shutdown(fd_.get(), SHUT_WR); }

  // Waits until the server has read everything sent so far.
  bool waitDrained(std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int queued = 0;
      if (::ioctl(fd_.get(), SIOCOUTQ, &queued) != 0) return false;
      if (queued == 0) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(2ms);
    }
  }

  // The next line without its newline; nullopt at end of file or at the limit
  // (only a bound against a hang: a loaded machine may take long to send).
  std::optional<std::string> readLine(std::chrono::milliseconds limit = 60s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // Only the bytes come since the last look: a long line is scanned once.
      if (auto newline = buffer_.find('\n', scanned_); newline != std::string::npos) {
        std::string line = buffer_.substr(0, newline);
        buffer_.erase(0, newline + 1);
        scanned_ = 0;
        return line;
      }
      scanned_ = buffer_.size();
      if (!fill(deadline)) return std::nullopt;
    }
  }

  // Whether the server closed the connection within the limit (what arrives
  // before is kept, and counted in received()).
  bool waitClosed(std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (fill(deadline)) {
    }
    return eof_;
  }

  // Whether the server hung up within the limit, without reading anything.
  bool waitHangUp(std::chrono::milliseconds limit) {
    pollfd p{fd_.get(), POLLRDHUP, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) == 1 && (p.revents & (POLLHUP | POLLRDHUP));
  }

  std::size_t received() const { return received_; }

  // Room for `bytes` more, its pages touched now, so that a long answer is
  // then read with no wait for fresh memory (a stall limit counts it).
  void makeRoom(std::size_t bytes) {
    const std::size_t kept = buffer_.size();
    buffer_.resize(kept + bytes);
    buffer_.resize(kept);
  }

  // Reads until `bytes` more have come (kept for readLine); false at end of
  // file or at the limit.
  bool receive(std::size_t bytes, std::chrono::milliseconds limit = 60s) {
    const std::size_t until = received_ + bytes;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (received_ < until) {
      if (!fill(deadline)) return false;
    }
    return true;
  }

 private:
  // Reads once; false at end of file or at the deadline.
  bool fill(std::chrono::steady_clock::time_point deadline) {
    if (eof_) return false;
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, waitMillis(deadline)) != 1) return false;
    char block[65536];
    ssize_t n = ::read(fd_.get(), block, sizeof block);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    received_ += static_cast<std::size_t>(n);
    buffer_.append(block, static_cast<std::size_t>(n));
    return true;
  }

  UniqueFd fd_;
  std::string buffer_;
  std::size_t scanned_ = 0;  // bytes of buffer_ known to hold no newline
  std::size_t received_ = 0;
  bool eof_ = false;
};

// Accepts one connection at path and runs the script on it in a thread of its own.
class OneConnectionServer {
 public:
  OneConnectionServer(const std::string& path, std::function<void(int fd)> script) : listener_(listenRaw(path)) {
    thread_ = std::thread([this, script = std::move(script)] {
      UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (connection) script(connection.get());
    });
  }
  ~OneConnectionServer() { thread_.join(); }
  bool listening() const { return listener_.valid(); }

 private:
  UniqueFd listener_;
  std::thread thread_;
};

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' count of the bytes allocated now (their own header is not installed).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

// Bytes the process has allocated now, every thread's: the sanitizers'
// count, else the allocator's. Not its resident pages: the allocator and
// the thread library keep freed pages and stacks for reuse.
inline std::size_t heapInUse() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const auto info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

#if defined(__SANITIZE_ADDRESS__)
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*mallocHook)(const volatile void*, std::size_t),
                                                          void (*freeHook)(const volatile void*));
#endif

// Bytes this thread has asked of the heap in all, besides what a
// CountingMemory took for its server: what a server made outside its
// memory while this thread ran it.
inline thread_local std::size_t heapAskedHere = 0;
inline thread_local bool inCountingMemory = false;

// Starts counting heapAskedHere (once for the process); false where the
// heap can't be watched (a build without the address sanitizer).
inline bool countHeapAsks() {
#if defined(__SANITIZE_ADDRESS__)
  static const bool counting = __sanitizer_install_malloc_and_free_hooks(
                                   [](const volatile void*, std::size_t bytes) {
                                     if (!inCountingMemory) heapAskedHere += bytes;
                                   },
                                   [](const volatile void*) {}) != 0;
  return counting;
#else
  return false;
#endif
}

// A control server's upstream memory for tests: counts what is taken and
// given back, and the most taken at once, exactly.
class CountingMemory : public std::pmr::memory_resource {
 public:
  std::atomic<std::size_t> live{0};
  std::atomic<std::size_t> peak{0};

  // Starts the peak again from what is taken now.
  void resetPeak() { peak = live.load(); }

 private:
  void* do_allocate(std::size_t bytes, std::size_t alignment) override {
    const std::size_t now = live.fetch_add(bytes) + bytes;
    for (std::size_t seen = peak.load(); now > seen && !peak.compare_exchange_weak(seen, now);) {
    }
    inCountingMemory = true;
    void* p = nullptr;
    try {
      p = std::pmr::new_delete_resource()->allocate(bytes, alignment);
    } catch (...) {
      inCountingMemory = false;
      live.fetch_sub(bytes);
      throw;
    }
    inCountingMemory = false;
    return p;
  }
  void do_deallocate(void* p, std::size_t bytes, std::size_t alignment) override {
    std::pmr::new_delete_resource()->deallocate(p, bytes, alignment);
    live.fetch_sub(bytes);
  }
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }
};

// A request's whole-number argument; 0 when it has none.
inline std::int64_t intArg(const ControlServer::Request& request, std::string_view key) {
  auto arg = request.arg(key);
  return arg ? arg->intValue().value_or(0) : 0;
}

// A request line as a client writes it.
inline std::string requestLine(const std::string& id, const std::string& cmd = "ping", JSONValue::Object args = {}) {
  return *ControlCoding::encodeLine(ControlRequest{id, cmd, std::move(args)});
}

// The answer a line holds; an answer with id "<none>" or "<bad>" when there is none.
inline ControlResponse decoded(const std::optional<std::string>& line) {
  if (!line) return ControlResponse{"<none>", false, std::nullopt, std::string("no line")};
  auto response = ControlCoding::decodeResponse(*line);
  if (!response) return ControlResponse{"<bad>", false, std::nullopt, *line};
  return *response;
}

// Whether the condition comes true within the limit.
inline bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5s) {
  return eventually(condition, limit);
}

// Reads one line from fd (blocking); empty at end of file.
inline std::string readLineFrom(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

}  // namespace vesk::test
