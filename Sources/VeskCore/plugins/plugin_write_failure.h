// Why something Vesk keeps for a plugin couldn't be written, as a person is
// told it: a full disk is said to be full, with the folder it holds. Pure;
// any thread.
#pragma once

#include <filesystem>
#include <string>

#include "VeskCore/core/system_error.h"

namespace vesk::PluginWriteFailure {

// "the disk holding <folder> is full" for ENOSPC, "the disk quota for
// <folder> is used up" for EDQUOT, else the error's own description.
std::string sentence(const SystemError& error, const std::filesystem::path& folder);

}  // namespace vesk::PluginWriteFailure
