#include "VeskCore/core/platform/process_events.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <thread>

#include <asio/executor_work_guard.hpp>

namespace vesk::platform {
namespace {

// The event thread's id once it runs; asking for it starts no thread.
std::atomic<std::thread::id>& eventThreadId() {
  static std::atomic<std::thread::id> id{};
  return id;
}

struct EventThread {
  asio::io_context context{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
};

EventThread& eventThread() {
  // Never destroyed: handlers may still be queued when the process exits.
  static EventThread* thread = [] {
    auto* t = new EventThread;
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    std::thread runner([t] {
      eventThreadId().store(std::this_thread::get_id());
      for (;;) {
        try {
          t->context.run();
          return;
        } catch (...) {
          // A callback threw; keep serving the other children.
        }
      }
    });
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    eventThreadId().store(runner.get_id());
    runner.detach();
    return t;
  }();
  return *thread;
}

}  // namespace

asio::io_context& processEvents() { return eventThread().context; }

bool onProcessEventsThread() { return eventThreadId().load() == std::this_thread::get_id(); }

void clearPendingSigpipe() {
  sigset_t pipeOnly;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  sigset_t pending;
  if (sigpending(&pending) != 0 || !sigismember(&pending, SIGPIPE)) return;
  timespec zero{0, 0};
  sigtimedwait(&pipeOnly, nullptr, &zero);
}

}  // namespace vesk::platform
