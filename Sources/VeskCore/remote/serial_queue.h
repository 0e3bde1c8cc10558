// A serial queue with timers on a thread of its own: the connection queue of
// a server connection and the queue that carries callbacks to the app. Work
// posted runs in order, one item at a time. Post from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

namespace vesk {

class SerialQueue {
 public:
  explicit SerialQueue(std::string label);
  // Stops the thread after the item it runs; work not yet run is dropped.
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  void post(std::function<void()> work);
  // Runs `work` after `seconds` unless the timer answered is cancelled first,
  // on the queue.
  std::shared_ptr<asio::steady_timer> postAfter(double seconds, std::function<void()> work);
  // Runs `work` and waits for it; never from the queue itself.
  void sync(const std::function<void()>& work);
  bool onQueue() const;
  asio::io_context& context();
  const std::string& label() const { return label_; }

  struct State;

 private:
  std::string label_;
  std::shared_ptr<State> state_;
};

}  // namespace vesk
