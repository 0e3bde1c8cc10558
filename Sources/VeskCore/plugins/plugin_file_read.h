// Bounded reads of files inside plugin folders, which are outside data: only
// regular files (links followed), never blocking on a pipe put in a file's
// place, never more than a limit. What the scan judges it reads from the
// plugin's copy (plugin_copies.h), whose bytes are the ones it hashed. Any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace vesk::PluginFileRead {

// The whole file when it is a regular file of at most `limit` bytes; nothing
// when it is missing, another kind of entry, larger, or can't be read.
std::optional<std::string> bytes(const std::filesystem::path& path, std::size_t limit);

}  // namespace vesk::PluginFileRead
