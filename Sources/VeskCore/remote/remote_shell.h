// Scripts for a server's login shell: the wrapping that any login shell runs
// unchanged, the output marker that separates what login files print from a
// command's output, and the error of a failed transfer. Values and pure
// functions, any thread; RemoteOutputStream is safe from any thread.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk {

// The error a failed file transfer reports.
struct RemoteFailure {
  std::string description;

  RemoteFailure() = default;
  explicit RemoteFailure(std::string text) : description(std::move(text)) {}
  bool operator==(const RemoteFailure&) const = default;
};

namespace RemoteShell {

// Record separator, "vesk-out", record separator: printed by a marked script
// before anything else.
inline constexpr std::string_view outputMarker = "\x1evesk-out\x1e";

// The one-argument command line that has the server's `sh` decode (base64 -d,
// or the older base64 -D) and evaluate the script; marked, the script first
// prints the output marker.
std::string wrap(std::string_view script, bool marked);

// Each word quoted for a POSIX shell, joined by single spaces.
std::string arguments(const std::vector<std::string>& words);

}  // namespace RemoteShell

// Finds the output marker in a stream and passes on only what follows it.
// Holds back at most a little more than 1 MiB while looking.
struct RemoteOutputStart {
  static constexpr std::size_t holdLimit = 1048576;

  std::string held;
  bool found = false;
  bool noise = false;  // bytes stood before the marker, or none came within the limit

  // The bytes to pass on for this chunk.
  std::string feed(std::string_view chunk);
  // The bytes to pass on at the end of the stream.
  std::string finish();
  // The whole output after its first marker (all of it when it has none) and
  // whether login noise was cut.
  static std::pair<std::string, bool> strip(std::string_view all);
};

// A RemoteOutputStart fed from another thread, telling `onNoise` once, outside
// its lock, the first time noise is found.
class RemoteOutputStream {
 public:
  explicit RemoteOutputStream(std::function<void()> onNoise) : onNoise_(std::move(onNoise)) {}
  std::string feed(std::string_view chunk);

 private:
  std::mutex lock_;
  RemoteOutputStart start_;
  bool reported_ = false;
  std::function<void()> onNoise_;
};

}  // namespace vesk
