// A timer source the test drives: waits of the held purposes stay pending
// until the test fires them; all other waits run on the real clock. Safe
// from any thread; fire only while the queues of the waits still live.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "VeskCore/remote/timer_source.h"

namespace vesk::test {

class ManualTimers : public TimerSource {
 public:
  explicit ManualTimers(std::set<WaitPurpose> held) : held_(std::move(held)) {}

  std::shared_ptr<ScheduledWork> schedule(SerialQueue& queue, WaitPurpose purpose, double seconds,
                                          std::function<void()> work) override {
    if (!held_.count(purpose)) return real_->schedule(queue, purpose, seconds, std::move(work));
    auto wait = std::make_shared<Wait>(shared_, queue, purpose, std::move(work));
    std::lock_guard guard(shared_->mutex);
    shared_->waits.push_back(wait);
    shared_->changed.notify_all();
    return wait;
  }

  // How many waits of the purpose are neither cancelled nor fired.
  std::size_t pending(WaitPurpose purpose) const {
    std::lock_guard guard(shared_->mutex);
    return pendingHeld(purpose);
  }

  // Waits (bounded) until a wait of the purpose is pending.
  bool waitForPending(WaitPurpose purpose, std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(shared_->mutex);
    return shared_->changed.wait_for(lock, limit, [&] { return pendingHeld(purpose) > 0; });
  }

  // Time passes for the purpose: the work of each pending wait is posted to
  // its queue, in the order scheduled. Answers how many ran.
  std::size_t fire(WaitPurpose purpose) {
    std::vector<std::shared_ptr<Wait>> due;
    {
      std::lock_guard guard(shared_->mutex);
      for (const auto& wait : shared_->waits) {
        if (wait->purpose == purpose && wait->live) {
          wait->live = false;
          due.push_back(wait);
        }
      }
    }
    for (const auto& wait : due) wait->queue.post(std::move(wait->work));
    return due.size();
  }

 private:
  struct Wait;
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::shared_ptr<Wait>> waits;
  };
  struct Wait : ScheduledWork {
    Wait(const std::shared_ptr<Shared>& list, SerialQueue& on, WaitPurpose kind, std::function<void()> then)
        : shared(list), queue(on), purpose(kind), work(std::move(then)) {}
    void cancel() override {
      auto held = shared.lock();
      if (!held) return;
      std::lock_guard guard(held->mutex);
      live = false;
    }
    std::weak_ptr<Shared> shared;  // the list holds the waits

    SerialQueue& queue;
    WaitPurpose purpose;
    std::function<void()> work;
    bool live = true;  // neither cancelled nor fired
  };

  std::size_t pendingHeld(WaitPurpose purpose) const {
    std::size_t count = 0;
    for (const auto& wait : shared_->waits) count += wait->purpose == purpose && wait->live;
    return count;
  }

  std::set<WaitPurpose> held_;
  std::shared_ptr<TimerSource> real_ = TimerSource::real();
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace vesk::test
