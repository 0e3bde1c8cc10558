// Where a connection's delayed work gets its time: the real clock unless
// its caller passes another source (tests pass one they drive, to see which
// waits are pending and to end them when they choose). schedule and cancel
// are called on the queue the work runs on.
#pragma once

#include <functional>
#include <memory>

#include "VeskCore/remote/serial_queue.h"

namespace vesk {

// What a connection waits for, so that whoever drives the time can tell the waits apart.
enum class WaitPurpose {
  readinessPoll,  // the next look at a starting master's control socket
  masterEnd,      // from a master's end to handling it
  retry,          // the next reconnect
  relayRestart,   // starting an ended relay again
  watchRestart,   // starting an ended watch again
  mirrorPoll,     // the next listing while polling stands in for the watch
};

// A scheduled wait; cancelled before its time, its work never runs.
class ScheduledWork {
 public:
  virtual ~ScheduledWork() = default;
  virtual void cancel() = 0;
};

class TimerSource {
 public:
  virtual ~TimerSource() = default;
  // Runs `work` on `queue` once `seconds` passed, unless the answered wait is
  // cancelled first.
  virtual std::shared_ptr<ScheduledWork> schedule(SerialQueue& queue, WaitPurpose purpose, double seconds,
                                                  std::function<void()> work) = 0;
  // The real clock: a timer on the queue's own loop.
  static std::shared_ptr<TimerSource> real();
};

}  // namespace vesk
