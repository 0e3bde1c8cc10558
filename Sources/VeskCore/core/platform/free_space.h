// Free space of the volume that holds a path (statvfs). Stateless; any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace vesk::platform {

// Bytes available to an unprivileged writer on path's volume; nothing when
// statvfs fails.
std::optional<std::uint64_t> availableBytes(const std::string& path);

// How callers that check space ask; tests pass their own answer.
using FreeSpaceQuery = std::function<std::optional<std::uint64_t>(const std::string& path)>;

}  // namespace vesk::platform
