#include "VeskCore/remote/serial_queue.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>

namespace vesk {

// Shared with the thread, so that the loop outlives a queue dropped by its own work.
struct SerialQueue::State {
  asio::io_context context{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
  std::thread thread;
  std::atomic<std::thread::id> id{};
};

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)), state_(std::make_shared<State>()) {
  // The thread takes no signals: they belong to the app's own threads.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  state_->thread = std::thread([state = state_] {
    state->id.store(std::this_thread::get_id());
    for (;;) {
      try {
        state->context.run();
        return;
      } catch (...) {
        // A work item threw; the queue goes on with the next.
      }
    }
  });
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  state_->id.store(state_->thread.get_id());
}

SerialQueue::~SerialQueue() {
  state_->work.reset();
  state_->context.stop();
  if (onQueue()) {
    state_->thread.detach();
  } else {
    state_->thread.join();
  }
}

void SerialQueue::post(std::function<void()> work) { asio::post(state_->context, std::move(work)); }

std::shared_ptr<asio::steady_timer> SerialQueue::postAfter(double seconds, std::function<void()> work) {
  if (!(seconds > 0)) seconds = 0;
  auto timer = std::make_shared<asio::steady_timer>(
      state_->context, std::chrono::duration_cast<asio::steady_timer::duration>(std::chrono::duration<double>(seconds)));
  timer->async_wait([timer, work = std::move(work)](const asio::error_code& error) {
    if (!error) work();
  });
  return timer;
}

void SerialQueue::sync(const std::function<void()>& work) {
  std::promise<void> done;
  auto finished = done.get_future();
  post([&] {
    work();
    done.set_value();
  });
  finished.wait();
}

bool SerialQueue::onQueue() const { return state_->id.load() == std::this_thread::get_id(); }

asio::io_context& SerialQueue::context() { return state_->context; }

}  // namespace vesk
