// Work on a thread of its own that takes no signals (they belong to the app's
// own threads): the readers of long-running server processes and transfers.
// Any thread.
#pragma once

#include <functional>

namespace vesk {

// Starts the work on a detached thread; false when no thread could be made.
bool startDetached(std::function<void()> work);

}  // namespace vesk
