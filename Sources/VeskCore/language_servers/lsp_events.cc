#include "VeskCore/language_servers/lsp_events.h"

#include <pthread.h>
#include <signal.h>

#include <thread>

#include <asio/executor_work_guard.hpp>

namespace vesk::LSPEvents {

namespace {

// Two threads, so that one client's slow callback does not hold up the others.
constexpr int kThreads = 2;

struct Loop {
  asio::io_context context{kThreads};
  asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
};

}  // namespace

asio::io_context& context() {
  // Never destroyed: handlers may still be queued when the process exits.
  static Loop* loop = [] {
    auto* made = new Loop;
    // The threads take no signals: a write to a server that is gone fails
    // with EPIPE there instead of raising SIGPIPE in the app.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    for (int i = 0; i < kThreads; ++i) {
      std::thread([made] {
        for (;;) {
          try {
            made->context.run();
            return;
          } catch (...) {
            // A callback threw; keep serving the other clients.
          }
        }
      }).detach();
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return made;
  }();
  return loop->context;
}

}  // namespace vesk::LSPEvents
