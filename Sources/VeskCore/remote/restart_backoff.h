// When to start a long-running server process again after it ended: the
// relay and the folder watcher. A run that ends quickly doubles the wait up
// to a cap, a run that lasted resets it, and after several quick ends in a
// row the process is left in its limited mode instead of being restarted
// every few seconds forever. Plain value; the caller serialises its use.
#pragma once

namespace vesk {

struct RestartPolicy {
  double first = 2;          // seconds before the first restart
  double cap = 300;          // the longest wait
  double stableRun = 60;     // a run at least this long counts as healthy
  int quickEndsLimit = 5;    // this many quick ends in a row: limited mode
};

class RestartBackoff {
 public:
  explicit RestartBackoff(RestartPolicy policy = {}) : policy_(policy) {}

  // A run ended after `ranSeconds`: answers the wait before the next start.
  double ended(double ranSeconds);
  // Whether the last quickEndsLimit runs in a row all ended quickly.
  bool limited() const { return quickEnds_ >= policy_.quickEndsLimit; }
  int quickEnds() const { return quickEnds_; }
  // Forgets the history: the next end waits `first` again.
  void reset() { quickEnds_ = 0; }

 private:
  RestartPolicy policy_;
  int quickEnds_ = 0;
};

}  // namespace vesk
