// How test failures show connection states and command results.
#pragma once

#include <ostream>

#include "VeskCore/core/remote_servers.h"
#include "VeskCore/remote/remote_record.h"
#include "VeskCore/remote/remote_state.h"

namespace vesk {

// GoogleTest finds these overloads through the namespace of the argument, so they must stay in
// vesk beside the types they print.
inline void PrintTo(const RemoteState& state, std::ostream* out) {
  *out << state.label();
  if (state.kind() == RemoteState::Kind::reconnecting) *out << " (" << state.attempt() << ")";
  if (state.kind() == RemoteState::Kind::failed) *out << ": " << state.message();
}

inline void PrintTo(const RemoteResult& result, std::ostream* out) {
  *out << "{status " << result.status << ", output \"" << result.output << "\", errors \"" << result.errors
       << "\", noise " << result.noise << "}";
}

// The cast shows the kind as a character, not as a number.
inline void PrintTo(const RemoteRecord& record, std::ostream* out) {
  *out << "{" << static_cast<char>(record.kind) << " " << record.modified << " " << record.size << " \"" << record.path
       << "\"}";
}

inline void PrintTo(const RemoteRecordReader::Event& event, std::ostream* out) {
  // The flag tells which field counts; a signal is marked with "!" to stand apart from a record.
  if (event.isSignal) {
    *out << "!" << event.signal;
  } else {
    PrintTo(event.record, out);
  }
}

}  // namespace vesk
