#include "VeskCore/remote/mux_client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>

#include "VeskCore/core/close_on_exec.h"
#include "VeskCore/remote/command_streams.h"

namespace vesk {

namespace {

// Message types and the protocol version of the master's control socket.
constexpr std::uint32_t kHello = 0x00000001;
constexpr std::uint32_t kNewSession = 0x10000002;
constexpr std::uint32_t kPermissionDenied = 0x80000002;
constexpr std::uint32_t kFailure = 0x80000003;
constexpr std::uint32_t kExitMessage = 0x80000004;
constexpr std::uint32_t kSessionOpened = 0x80000006;
constexpr std::uint32_t kVersion = 4;
constexpr std::uint32_t kNoEscape = 0xffffffff;
// The master's messages are a few bytes; anything longer is not one of them.
constexpr std::uint32_t kPacketLimit = 256 * 1024;

void putU32(std::string& out, std::uint32_t value) {
  for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<char>((value >> shift) & 0xff));
}

void putString(std::string& out, std::string_view text) {
  putU32(out, static_cast<std::uint32_t>(text.size()));
  out.append(text);
}

std::string packet(const std::string& payload) {
  std::string out;
  putU32(out, static_cast<std::uint32_t>(payload.size()));
  out += payload;
  return out;
}

// Reads big-endian numbers and strings from a packet.
struct Reader {
  std::string_view data;
  bool ok = true;

  std::uint32_t u32() {
    if (data.size() < 4) {
      ok = false;
      return 0;
    }
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(data[static_cast<std::size_t>(i)]);
    data.remove_prefix(4);
    return value;
  }
  std::string string() {
    std::uint32_t length = u32();
    if (!ok || data.size() < length) {
      ok = false;
      return {};
    }
    std::string out(data.substr(0, length));
    data.remove_prefix(length);
    return out;
  }
};

// The control connection: packets out, packets in as they complete.
class Control {
 public:
  explicit Control(UniqueFd fd) : fd_(std::move(fd)) {}
  int fd() const { return fd_.get(); }
  bool closed() const { return closed_; }
  void close() { fd_.reset(); }

  bool send(const std::string& payload) { return static_cast<bool>(sendAll(fd_.get(), packet(payload))); }

  // One descriptor with one byte, as the master expects each of the three.
  bool sendDescriptor(int descriptor) {
    char byte = 0;
    iovec vector{&byte, 1};
    alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = space;
    message.msg_controllen = sizeof space;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &descriptor, sizeof(int));
    ssize_t sent;
    do {
      sent = ::sendmsg(fd_.get(), &message, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent == 1;
  }

  // Reads what is there; false on end of stream or error.
  bool readAvailable() {
    std::array<char, 4096> buffer;
    ssize_t n = ::recv(fd_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    pending_.append(buffer.data(), static_cast<std::size_t>(n));
    return true;
  }

  // The next whole packet's payload; empty when none is complete. A packet
  // too long to be the master's ends the conversation.
  std::optional<std::string> next() {
    if (pending_.size() < 4) return std::nullopt;
    Reader length{pending_};
    std::uint32_t size = length.u32();
    if (size > kPacketLimit) {
      closed_ = true;
      return std::nullopt;
    }
    if (pending_.size() < 4 + static_cast<std::size_t>(size)) return std::nullopt;
    std::string payload = pending_.substr(4, size);
    pending_.erase(0, 4 + static_cast<std::size_t>(size));
    return payload;
  }

  // Waits until `deadline` for a whole packet.
  std::optional<std::string> waitForPacket(CommandClock::time_point deadline) {
    while (true) {
      if (auto payload = next()) return payload;
      if (closed_) return std::nullopt;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - CommandClock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd poll{fd_.get(), POLLIN, 0};
      if (::poll(&poll, 1, static_cast<int>(std::min<long long>(left + 1, 1000000))) > 0) readAvailable();
    }
  }

 private:
  UniqueFd fd_;
  std::string pending_;
  bool closed_ = false;
};

// A failure in ssh's words: status 255.
RemoteProcessOutcome failure(std::string errors) {
  RemoteProcessOutcome outcome;
  outcome.result.status = 255;
  outcome.result.errors = std::move(errors);
  outcome.errorsSeen = outcome.result.errors;
  return outcome;
}

std::string newSession(const std::string& command) {
  std::string out;
  putU32(out, kNewSession);
  putU32(out, 1);      // request id
  putString(out, "");  // reserved
  putU32(out, 0);      // no terminal
  putU32(out, 0);      // no X11 forwarding
  putU32(out, 0);      // no agent forwarding
  putU32(out, 0);      // a command, not a subsystem
  putU32(out, kNoEscape);
  putString(out, "");  // terminal type
  putString(out, command);
  return out;
}

}  // namespace

std::optional<RemoteProcessOutcome> runMuxCommand(const MuxCommandRequest& request, const RemoteProcessLimits& limits) {
  const auto deadline = commandDeadline(CommandClock::now(), request.timeout);
  UniqueFd socketFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socketFd) return std::nullopt;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (request.controlPath.size() >= sizeof address.sun_path) {
    return failure("Control socket connect(" + request.controlPath + "): path too long\n");
  }
  std::memcpy(address.sun_path, request.controlPath.c_str(), request.controlPath.size() + 1);
  int connected;
  do {
    connected = ::connect(socketFd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  } while (connected < 0 && errno == EINTR);
  if (connected < 0) {
    return failure("Control socket connect(" + request.controlPath + "): " + std::strerror(errno) + "\n");
  }
  Control control(std::move(socketFd));

  // Both sides say hello with their protocol version.
  std::string hello;
  putU32(hello, kHello);
  putU32(hello, kVersion);
  if (!control.send(hello)) return failure("mux_client_hello_exchange: write packet: Broken pipe\n");
  auto theirs = control.waitForPacket(deadline);
  if (!theirs) {
    if (!control.closed()) return RemoteProcessOutcome{timedOutResult(), true, {}};
    return failure("mux_client_hello_exchange: read packet failed\n");
  }
  Reader helloReader{*theirs};
  if (helloReader.u32() != kHello || helloReader.u32() != kVersion || !helloReader.ok) {
    return failure("mux_client_hello_exchange: unsupported multiplexing protocol\n");
  }

  // The command's streams: the master gets our pipes' far ends (or a file, or /dev/null).
  UniqueFd file;
  const bool hasFile = request.outputFd >= 0 || request.outputFile;
  if (request.outputFd >= 0) {
    file = UniqueFd(::fcntl(request.outputFd, F_DUPFD_CLOEXEC, 3));
  } else if (request.outputFile) {
    file = makeOutputFile(*request.outputFile);
  }
  const bool toFile = hasFile && request.marked;
  auto errorPipe = notInherited();
  if (!errorPipe) return std::nullopt;
  UniqueFd ourOutput, theirOutput, ourInput, theirInput;
  if (!hasFile || request.marked) {
    auto outputPipe = notInherited();
    if (!outputPipe) return std::nullopt;
    ourOutput = std::move(outputPipe->read);
    theirOutput = std::move(outputPipe->write);
  } else {
    theirOutput = file ? std::move(file) : UniqueFd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  }
  if (request.input || request.inputFile) {
    auto inputPipe = notInherited();
    if (!inputPipe) return std::nullopt;
    ourInput = std::move(inputPipe->write);
    theirInput = std::move(inputPipe->read);
  } else {
    theirInput = UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  }
  if (!theirInput || !theirOutput) return std::nullopt;

  if (!control.send(newSession(request.command)) || !control.sendDescriptor(theirInput.get()) ||
      !control.sendDescriptor(theirOutput.get()) || !control.sendDescriptor(errorPipe->write.get())) {
    return failure("mux_client_request_session: send fds failed\n");
  }
  // The master holds its own copies now; ours would keep the pipes open.
  theirInput.reset();
  theirOutput.reset();
  errorPipe->write.reset();

  CommandStreams streams(std::move(ourInput), request.input, std::move(ourOutput), std::move(errorPipe->read),
                         toFile ? std::move(file) : UniqueFd(), toFile, request.inputFile, request.answerLimit,
                         toFile && request.digestOutput, toFile && request.flushOutput);

  // The session runs until the master tells its exit status or closes the control connection.
  std::optional<int> status;
  bool ended = false;
  std::string refusal;
  while (!ended && CommandClock::now() < deadline) {
    if (streams.overflowed()) {
      // Closing the control connection ends the session at the master.
      control.close();
      RemoteProcessOutcome outcome{answerTooLongResult(), false, streams.errorsSoFar(), streams.fileFailed(),
                                   streams.inputCut()};
      outcome.answerTooLong = true;
      return outcome;
    }
    if (!streams.pump(control.fd(), deadline)) continue;
    control.readAvailable();
    while (auto payload = control.next()) {
      Reader reader{*payload};
      const std::uint32_t type = reader.u32();
      if (type == kExitMessage) {
        reader.u32();  // session id
        std::uint32_t value = reader.u32();
        if (reader.ok) status = static_cast<int>(value);
        ended = true;
      } else if (type == kFailure || type == kPermissionDenied) {
        reader.u32();  // request id
        std::string reason = reader.string();
        refusal = std::string("mux_client_request_session: ") +
                  (type == kFailure ? "session request failed: " : "permission denied: ") + reason + "\n";
        ended = true;
      }
      // The session's opening and a failed terminal need nothing from us.
    }
    if (control.closed()) ended = true;
  }

  if (!ended) {
    // Closing the control connection ends the session at the master.
    control.close();
    return RemoteProcessOutcome{timedOutResult(), true, streams.errorsSoFar(), streams.fileFailed(),
                                streams.inputCut()};
  }
  if (!refusal.empty()) return failure(refusal);

  streams.closeInput();
  const auto readersDeadline =
      commandDeadline(CommandClock::now(), toFile ? limits.fileReaderWait : limits.readerWait);
  while (!streams.readersDone() && CommandClock::now() < readersDeadline) streams.pump(-1, readersDeadline);
  if (toFile && !streams.outputDone()) {
    return RemoteProcessOutcome{timedOutResult(), false, streams.errorsSoFar(), streams.fileFailed(),
                                streams.inputCut()};
  }

  RemoteProcessOutcome outcome;
  if (streams.overflowed()) {
    outcome.result = answerTooLongResult();
    outcome.answerTooLong = true;
    outcome.errorsSeen = streams.errorsSoFar();
    return outcome;
  }
  // Closed without a status: the master or the session is gone, as ssh tells it.
  outcome.result = streams.result(status ? *status : 255, request.marked);
  outcome.errorsSeen = outcome.result.errors;
  outcome.outputFileFailed = streams.fileFailed();
  outcome.inputCut = streams.inputCut();
  outcome.inputDigest = streams.inputDigest();
  outcome.outputDigest = streams.outputDigest();
  return outcome;
}

}  // namespace vesk
