// The state of a server connection as the person sees it. A value; any thread.
#pragma once

#include <cstdint>
#include <string>

namespace vesk {

class RemoteState {
 public:
  enum class Kind { idle, connecting, ready, reconnecting, failed };

  static RemoteState idle() { return RemoteState(Kind::idle); }
  static RemoteState connecting() { return RemoteState(Kind::connecting); }
  static RemoteState ready() { return RemoteState(Kind::ready); }
  // Waiting for retry number `attempt` (1 for the first).
  static RemoteState reconnecting(std::int64_t attempt) { return RemoteState(Kind::reconnecting, attempt); }
  // Failed, with the message shown to the person.
  static RemoteState failed(std::string message) { return RemoteState(Kind::failed, 0, std::move(message)); }

  RemoteState() = default;

  Kind kind() const { return kind_; }
  std::int64_t attempt() const { return attempt_; }             // reconnecting only; else 0
  const std::string& message() const { return message_; }       // failed only; else empty
  bool isReady() const { return kind_ == Kind::ready; }
  // "Not connected", "Connecting", "Connected", "Reconnecting" or "Couldn't connect".
  std::string label() const;

  bool operator==(const RemoteState&) const = default;

 private:
  explicit RemoteState(Kind kind, std::int64_t attempt = 0, std::string message = {})
      : kind_(kind), attempt_(attempt), message_(std::move(message)) {}

  Kind kind_ = Kind::idle;
  std::int64_t attempt_ = 0;
  std::string message_;
};

}  // namespace vesk
