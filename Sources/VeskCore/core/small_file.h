// Whole reads of small files that may come from outside, and setting aside a
// file that no longer reads. Stateless; any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "VeskCore/core/system_error.h"

namespace vesk {

// Reads a whole regular file of at most `maxBytes` without ever blocking on
// it; a larger file fails with EFBIG, a folder with EISDIR, anything else that
// isn't a regular file (a pipe, a device) with EINVAL.
tl::expected<std::string, SystemError> readSmallFile(const std::filesystem::path& path, std::size_t maxBytes);

// Moves a damaged file out of the way to "<file>.damaged", or ".damaged-N"
// (N from 2) when that is taken, so it is never written over; answers where it
// went, or nothing when it could not be moved.
std::optional<std::filesystem::path> setAsideDamaged(const std::filesystem::path& file);

}  // namespace vesk
