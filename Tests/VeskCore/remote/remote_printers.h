// How test failures show connection states and command results.
#pragma once

#include <ostream>

#include "VeskCore/core/remote_servers.h"
#include "VeskCore/remote/remote_state.h"

namespace vesk {

inline void PrintTo(const RemoteState& state, std::ostream* out) {
  *out << state.label();
  if (state.kind() == RemoteState::Kind::reconnecting) *out << " (" << state.attempt() << ")";
  if (state.kind() == RemoteState::Kind::failed) *out << ": " << state.message();
}

inline void PrintTo(const RemoteResult& result, std::ostream* out) {
  *out << "{status " << result.status << ", output \"" << result.output << "\", errors \"" << result.errors
       << "\", noise " << result.noise << "}";
}

}  // namespace vesk
