// The person's API key for a keyed model, kept apart from the model's JSON
// form in a private file: mode 0600 in folders made 0700, replaced whole and
// durably through GuardedFile, under the lock file beside it. The caller
// chooses the path. Any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "VeskCore/core/system_error.h"

namespace vesk::ModelKeyFile {

// Stores the key (trimmed of white space), replacing any earlier one.
// Fails with the call that failed; the old file then stays as it was.
tl::expected<void, SystemError> save(const std::filesystem::path& file, std::string_view key);

// The stored key; nothing when there is no file or it holds only white
// space. A file others may read is made private first. Fails for a file that
// cannot be read, is not a regular file or is too long to be a key.
tl::expected<std::optional<std::string>, SystemError> load(const std::filesystem::path& file);

// Deletes the stored key; no file is no failure.
tl::expected<void, SystemError> remove(const std::filesystem::path& file);

}  // namespace vesk::ModelKeyFile
