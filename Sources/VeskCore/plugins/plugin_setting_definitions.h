// The settings plugins declare, as entries of the settings catalog: one
// SettingDefinition per declared setting, keyed "plugin.<name>.<key>", whose
// value is the stored one, else the manifest's default, else the empty value
// of its kind. The catalog holds the list last installed. Any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "VeskCore/plugins/plugin_manifest.h"
#include "VeskCore/settings/settings_schema.h"

namespace vesk::SettingsSchema {

// The largest number a number setting without a "max" offers.
inline constexpr double kPluginNumberMax = 1'000'000;

// The definitions of the manifest's settings, in manifest order, in the
// plugins pane under the manifest's title (else its name).
std::vector<SettingDefinition> definitions(const PluginManifest& manifest);

// Installs the plugins' definitions as a whole (the caller chooses whose).
void setPluginDefinitions(std::vector<SettingDefinition> definitions);
// The plugins' definitions as last installed.
std::vector<SettingDefinition> fromPlugins();
// The built-in catalog followed by the plugins' definitions.
std::vector<SettingDefinition> everything();

// "plugin." + plugin + "." + key.
std::string pluginKey(std::string_view plugin, std::string_view key);
// The plugin and key of a "plugin." key, split at the first dot after
// "plugin." (either may be empty, the key may hold dots); nothing for a text
// without "plugin." at its start or without that dot.
std::optional<std::pair<std::string, std::string>> splitPluginKey(std::string_view key);

}  // namespace vesk::SettingsSchema
