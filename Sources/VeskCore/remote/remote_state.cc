/*
 * Turns the connection's kind into a fixed short label; the attempt number and the failure message
 * are not part of it.
 */
#include "VeskCore/remote/remote_state.h"

namespace vesk {

std::string RemoteState::label() const {
  switch (kind_) {
    case Kind::idle:
      return "Not connected";
    case Kind::connecting:
      return "Connecting";
    case Kind::ready:
      return "Connected";
    case Kind::reconnecting:
      return "Reconnecting";
    case Kind::failed:
      return "Couldn't connect";
  }
  return "Not connected";
}

}  // namespace vesk
