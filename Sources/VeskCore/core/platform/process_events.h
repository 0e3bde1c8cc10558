// The one background thread that runs child-process events: ends of children,
// time limits and pipe transfers. Stands in for the platform's process-exit
// notifications and timer queues. Internal to the process layer.
#pragma once

#include <asio/io_context.hpp>

namespace vesk::platform {

// The event loop, started on first use and kept for the life of the process.
// The thread blocks every signal, so a write to a pipe whose reader is gone
// fails with EPIPE there instead of raising SIGPIPE in the process.
asio::io_context& processEvents();

bool onProcessEventsThread();

// Drops a SIGPIPE left pending on the calling thread by a write that failed with EPIPE.
void clearPendingSigpipe();

}  // namespace vesk::platform
