/*
 * Runs work on a new detached thread that inherits a full signal mask, set just before the thread
 * is made and put back after.
 */
#include "VeskCore/remote/detached_thread.h"

#include <pthread.h>
#include <signal.h>

#include <system_error>
#include <thread>

namespace vesk {

bool startDetached(std::function<void()> work) {
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  bool started = true;
  try {
    std::thread(std::move(work)).detach();
  } catch (const std::system_error&) {
    started = false;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return started;
}

}  // namespace vesk
