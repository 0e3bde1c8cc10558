// An open file read whole in pieces, for digests. Any thread.
#pragma once

#include <functional>
#include <string_view>

namespace vesk::platform {

// Reads everything an open file holds from its start by offset (the
// descriptor's own offset stays), handing each piece to `take` in order;
// false when a read fails.
bool readPieces(int fd, const std::function<void(std::string_view)>& take);

}  // namespace vesk::platform
