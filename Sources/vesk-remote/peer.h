// Who is at the other end of a unix socket. One thread only.
#pragma once

namespace vesk::remote {

// True when the peer of a connected unix socket runs as our own user.
bool peer_is_own_user(int fd);

}  // namespace vesk::remote
