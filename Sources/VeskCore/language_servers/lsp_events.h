// The threads that serve every language-server client: one event loop, run
// by a few threads that take no signals; each client keeps its state on a
// strand of it. Internal to the client.
#pragma once

#include <asio/io_context.hpp>

namespace vesk::LSPEvents {

// The event loop, started on first use and kept for the life of the process.
asio::io_context& context();

}  // namespace vesk::LSPEvents
