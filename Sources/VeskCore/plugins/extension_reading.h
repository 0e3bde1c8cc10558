// What the extension import reads of an unpacked editor extension: files
// found only inside its folder, JSON with comments, grammars, and the plugin
// name an extension's name gives. Pure functions and file reads; any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VeskCore/core/json_value.h"

namespace vesk::ExtensionReading {

// The bytes of the regular file at `relative` inside `root` (a folder path
// with its links resolved), where PluginValidator::resolve puts it;
// nothing for an empty path, one beginning with "/" or "~", one leading
// outside, anything but a regular file, a file over `maxBytes`, or a
// failed read.
std::optional<std::string> readInside(const std::filesystem::path& root, std::string_view relative, std::size_t maxBytes);

// The object in a JSON text with comments and trailing commas (malformed
// UTF-8 replaced first); nothing when it isn't JSON or not an object.
std::optional<JSONValue> objectFromJSONC(std::string_view bytes);

// The member as a text; nullptr when absent or of another kind.
const std::string* text(const JSONValue& object, std::string_view key);

// The member as a list of texts; nothing when absent, not a list, or when
// any element isn't a text.
std::optional<std::vector<std::string>> texts(const JSONValue& object, std::string_view key);

// A plugin name from an extension's lower-cased name: each user-perceived
// character that is neither an ASCII letter nor a number (any character
// with a numeric value) becomes "-", and "-" is trimmed from both ends.
std::string pluginName(std::string_view lowercasedName);

// A grammar path's base name: its last component without its extension and
// without a ".tmLanguage" left at its end ("syntaxes/x.tmLanguage.json" -> "x").
std::string grammarBaseName(std::string_view path);

}  // namespace vesk::ExtensionReading
