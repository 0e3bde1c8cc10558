// Close-on-exec marks on descriptors, and the pipe that no started program
// inherits by accident. Any thread.
#pragma once

#include <initializer_list>

#include <tl/expected.hpp>

#include "VeskCore/core/system_error.h"
#include "VeskCore/core/unique_fd.h"

namespace vesk {

namespace CloseOnExec {

// Adds FD_CLOEXEC to each descriptor that is 0 or more; negative ones are
// skipped and failures are not reported.
void mark(std::initializer_list<int> descriptors);
inline void mark(int descriptor) { mark({descriptor}); }

// Marks every open descriptor above 2 (standard input, output and error stay
// inheritable). Descriptors opened by other threads meanwhile may be missed.
void markAllOpen();

// True when the descriptor is open and carries FD_CLOEXEC.
bool isMarked(int descriptor);

}  // namespace CloseOnExec

// The two ends of a pipe.
struct PipeEnds {
  UniqueFd read;
  UniqueFd write;
};

// A new pipe whose two descriptors are close-on-exec from birth. Hand an end
// to a child as a standard stream: duplicating it onto 0, 1 or 2 at start
// clears the mark for the child's copy only.
tl::expected<PipeEnds, SystemError> notInherited();

}  // namespace vesk
