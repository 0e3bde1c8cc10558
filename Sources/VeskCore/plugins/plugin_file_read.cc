/*
 * Passes the path and limit to readSmallFile and turns any error it gives into an empty optional.
 */
#include "VeskCore/plugins/plugin_file_read.h"

#include "VeskCore/core/small_file.h"

namespace vesk::PluginFileRead {

std::optional<std::string> bytes(const std::filesystem::path& path, std::size_t limit) {
  auto read = readSmallFile(path, limit);
  if (!read) return std::nullopt;
  return std::move(*read);
}

}  // namespace vesk::PluginFileRead
