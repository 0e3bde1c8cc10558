/*
 * Decides when a job has gone too long without input, measured on the monotonic clock; whoever
 * reads the input must keep lastInput current.
 */
#include "vesk-remote/heartbeat.h"

#include <cstdlib>

#include "vesk-remote/io.h"

namespace vesk::remote {

void heartbeat_start(Heartbeat& heartbeat, bool on) {
  heartbeat.on = on;
  heartbeat.lastInput = monotonic_seconds();
  const char* limit = std::getenv("VESK_REMOTE_HEARTBEAT_SECONDS");
  if (limit != nullptr && *limit != '\0') {
    double seconds = std::strtod(limit, nullptr);
    if (seconds > 0) heartbeat.limit = seconds;
  }
}

bool heartbeat_lapsed(const Heartbeat& heartbeat) {
  return heartbeat.on && monotonic_seconds() - heartbeat.lastInput > heartbeat.limit;
}

int heartbeat_wait_ms(const Heartbeat& heartbeat) {
  if (!heartbeat.on) return -1;
  double limitMs = heartbeat.limit * 1000;
  // Adding 1 makes the wait end just past the limit: 2 s gives 2001 ms, 60 s gives 5000.
  return limitMs < 5000 ? static_cast<int>(limitMs) + 1 : 5000;
}

}  // namespace vesk::remote
