// PluginContext: the state a plugin command runs in (the file and folder in
// front, the plugin's folder, the line, the selection and the arguments),
// the values its templates are filled from. Plain value; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "VeskCore/core/json_value.h"

namespace vesk {

struct PluginContext {
  std::optional<std::string> file;       // ${file}
  std::optional<std::string> folder;     // ${folder}
  std::string plugin;                    // ${plugin}: the plugin's own folder
  std::optional<std::int64_t> line;      // ${line}
  std::optional<std::string> selection;  // ${selection}
  JSONValue::Object args;                // ${args.<name>}: answers and handed-on arguments
  bool operator==(const PluginContext&) const = default;

  // The fields in the order plugin, file, folder, line, selection, args.
  static PluginContext make(std::string pluginFolder, std::optional<std::string> filePath = std::nullopt,
                            std::optional<std::string> folderPath = std::nullopt,
                            std::optional<std::int64_t> lineNumber = std::nullopt,
                            std::optional<std::string> selected = std::nullopt, JSONValue::Object arguments = {}) {
    return PluginContext{std::move(filePath), std::move(folderPath), std::move(pluginFolder), lineNumber,
                         std::move(selected), std::move(arguments)};
  }
};

}  // namespace vesk
