// The relay's output split into its records: a header line "KIND ID LENGTH"
// and exactly LENGTH body bytes. Garbled output costs one header line at a
// time. Safe from any thread (one lock per object).
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

class RelayFrames {
 public:
  static constexpr std::size_t maxBody = 16'777'216;     // a longer body's header is dropped
  static constexpr std::size_t maxPending = 33'554'432;  // more unconsumed output than this is dropped

  struct Frame {
    char kind = 0;  // the first byte of the header's first field
    std::int64_t id = 0;
    std::string body;
    bool operator==(const Frame&) const = default;
  };

  // Takes newly received bytes; answers the frames now complete, in order.
  std::vector<Frame> read(std::string_view bytes);

 private:
  std::mutex lock_;
  std::string pending_;
  std::size_t searched_ = 0;  // bytes of pending_ known to hold no line feed
};

}  // namespace vesk
