// Bytes from the system's secure random source, for tokens and identifiers
// that must not be guessed. Any thread.
#pragma once

#include <cstddef>
#include <string>

#include <tl/expected.hpp>

#include "VeskCore/core/system_error.h"

namespace vesk {

// `count` random bytes; the failed call when the source cannot give them
// (never weaker bytes instead).
tl::expected<std::string, SystemError> secureRandomBytes(std::size_t count);

}  // namespace vesk
