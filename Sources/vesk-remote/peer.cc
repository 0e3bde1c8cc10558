/*
 * Asks the kernel for the peer's user and compares it with our effective one; a failed query
 * counts as a stranger.
 */
#include "vesk-remote/peer.h"

#include <sys/socket.h>
#include <unistd.h>

namespace vesk::remote {

bool peer_is_own_user(int fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials) {
    return false;
  }
  return credentials.uid == geteuid();
}

}  // namespace vesk::remote
