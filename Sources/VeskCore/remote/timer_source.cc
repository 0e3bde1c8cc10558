/*
 * Runs delayed work in real time. schedule passes the work to the queue's postAfter and wraps the
 * timer it gets back in a handle, whose cancel reaches that same timer.
 */
#include "VeskCore/remote/timer_source.h"

#include <asio/steady_timer.hpp>

namespace vesk {

namespace {

class RealWait : public ScheduledWork {
 public:
  explicit RealWait(std::shared_ptr<asio::steady_timer> timer) : timer_(std::move(timer)) {}
  void cancel() override { timer_->cancel(); }

 private:
  std::shared_ptr<asio::steady_timer> timer_;
};

class RealClock : public TimerSource {
 public:
  // The purpose is unnamed because real time treats every wait alike.
  std::shared_ptr<ScheduledWork> schedule(SerialQueue& queue, WaitPurpose, double seconds,
                                          std::function<void()> work) override {
    return std::make_shared<RealWait>(queue.postAfter(seconds, std::move(work)));
  }
};

}  // namespace

std::shared_ptr<TimerSource> TimerSource::real() {
  return std::make_shared<RealClock>();
}

}  // namespace vesk
