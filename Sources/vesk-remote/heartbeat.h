// The heartbeat rule of `watch` and `relay`: with "--heartbeat", the job ends
// after 60 s without any input on standard input. One thread only.
#pragma once

namespace vesk::remote {

struct Heartbeat {
  bool on = false;
  double lastInput = 0;  // monotonic seconds
  double limit = 60;     // seconds without input before the job ends
};

// Turns the heartbeat on and notes now as the last input; the limit may be
// shortened through VESK_REMOTE_HEARTBEAT_SECONDS (for tests).
void heartbeat_start(Heartbeat& heartbeat, bool on);
// False when the heartbeat is off; else true once more than the limit has
// passed since the last input.
bool heartbeat_lapsed(const Heartbeat& heartbeat);
// How long one wait may last in milliseconds: -1 (no limit) when off.
int heartbeat_wait_ms(const Heartbeat& heartbeat);

}  // namespace vesk::remote
