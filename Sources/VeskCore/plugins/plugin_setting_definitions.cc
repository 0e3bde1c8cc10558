/*
 * Turns each setting a manifest declares into a catalog entry whose value is looked up when asked
 * for, not when the entry is built. kindOf picks the editor and the empty value, and definitions
 * fills in the rest. A list given to setPluginDefinitions replaces the one before it, and
 * fromPlugins and everything read it back.
 */
#include "VeskCore/plugins/plugin_setting_definitions.h"

#include "VeskCore/plugins/plugin_settings_store.h"

namespace vesk::SettingsSchema {

namespace {

constexpr std::string_view kPrefix = "plugin.";

using Kind = SettingDefinition::Kind;
using Setting = PluginManifest::Setting;

// The editor of a setting's type, and the value it has when nothing is stored or given.
std::pair<Kind, JSONValue> kindOf(const Setting& setting) {
  switch (setting.type) {
    case Setting::Kind::toggle: return {Kind{Kind::Toggle{}}, JSONValue(false)};
    case Setting::Kind::choice: {
      std::vector<SettingDefinition::Option> options;
      // An option without a label shows its value; a choice without options gets an empty list.
      for (const auto& option : setting.options.value_or(std::vector<Setting::Option>{})) {
        options.push_back({option.value, option.label.value_or(option.value)});
      }
      return {Kind{Kind::Choice{std::move(options)}}, JSONValue("")};
    }
    case Setting::Kind::number:
      // A setting that gives only a min of 5 runs from 5 to kPluginNumberMax in steps of 1.
      return {Kind{Kind::Number{setting.min.value_or(0), setting.max.value_or(kPluginNumberMax), setting.step.value_or(1)}},
              JSONValue(0)};
    case Setting::Kind::text: return {Kind{Kind::Text{setting.placeholder.value_or("")}}, JSONValue("")};
    case Setting::Kind::list: return {Kind{Kind::List{setting.placeholder.value_or("")}}, JSONValue(JSONValue::Array{})};
  }
  // Reached for a type that none of the cases names: a toggle that is off.
  return {Kind{Kind::Toggle{}}, JSONValue(false)};
}

}  // namespace

std::vector<SettingDefinition> definitions(const PluginManifest& manifest) {
  std::vector<SettingDefinition> out;
  if (!manifest.settings) return out;
  for (const Setting& setting : *manifest.settings) {
    auto [kind, empty] = kindOf(setting);
    SettingDefinition definition;
    definition.key = pluginKey(manifest.name, setting.key);
    definition.pane = SettingsPane::plugins;
    definition.group = manifest.title.value_or(manifest.name);
    definition.title = setting.title;
    definition.explanation = setting.explanation.value_or("");
    definition.kind = std::move(kind);
    JSONValue fallback = setting.defaultValue.value_or(std::move(empty));
    // Holds its own copies of the name, key and fallback, so it can outlive the manifest. The
    // store is asked on each call, so a value set later shows without building the list again; a
    // stored null counts as a value and keeps the fallback out.
    definition.value = [plugin = manifest.name, key = setting.key, fallback](const VeskSettings&) {
      return PluginSettingsStore::value(plugin, key).value_or(fallback);
    };
    out.push_back(std::move(definition));
  }
  return out;
}

void setPluginDefinitions(std::vector<SettingDefinition> definitions) { replacePluginDefinitions(std::move(definitions)); }

std::vector<SettingDefinition> fromPlugins() { return pluginDefinitions(); }

std::vector<SettingDefinition> everything() {
  std::vector<SettingDefinition> out = all();
  for (auto& definition : fromPlugins()) out.push_back(std::move(definition));
  return out;
}

std::string pluginKey(std::string_view plugin, std::string_view key) {
  std::string out(kPrefix);
  out.append(plugin).append(".").append(key);
  return out;
}

// "plugin.a.b.c" gives "a" and "b.c". This undoes pluginKey only while the plugin's name holds no
// dot.
std::optional<std::pair<std::string, std::string>> splitPluginKey(std::string_view key) {
  if (!key.starts_with(kPrefix)) return std::nullopt;
  const std::string_view rest = key.substr(kPrefix.size());
  const std::size_t dot = rest.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  return std::pair{std::string(rest.substr(0, dot)), std::string(rest.substr(dot + 1))};
}

}  // namespace vesk::SettingsSchema
