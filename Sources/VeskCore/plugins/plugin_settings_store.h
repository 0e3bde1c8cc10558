// PluginSettingsStore: the values a person chose for a plugin's settings, one
// JSON object per plugin in "plugin-settings/<name>.json" of the
// configuration folder (a 0700 folder, 0600 files, replaced whole and
// atomically; a link in a file's place is neither read nor written through but
// replaced, and a link in the folder's place is left alone: nothing is read or written through it).
// Reads come from the file as first read in this process; a set reads the file
// again and writes it under the approvals lock, which the app and the command
// line share, so two writers lose nothing of each other's. A damaged file is
// moved aside and reported through PluginDamagedFiles, and when it can't be
// moved it is never written over; nor is one that can't be read, which is
// no damage and stays where it is. A name that isn't a valid plugin name never
// becomes a path: it has no stored values and nothing is written for it.
// Nothing here fails to its caller but remove. Any thread; a listener of
// damaged-file notices may be called under this store's lock and must not
// call it back.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "VeskCore/core/guarded_file.h"
#include "VeskCore/core/json_value.h"
#include "VeskCore/plugins/plugin_manifest.h"

namespace vesk::PluginSettingsStore {

// The stored values of a plugin, as stored (keys the manifest no longer
// declares included); empty for a name that isn't valid.
JSONValue::Object values(std::string_view plugin);

// One stored value; nothing when the key isn't stored.
std::optional<JSONValue> value(std::string_view plugin, std::string_view key);

// Sets one value; nothing removes the key. The file as it is now is read, the
// key changed and the file written (an empty object when the last key goes)
// unless its damaged copy stayed in place; the values read here become those
// of the file. Whether the file now holds the change: when it doesn't (it
// can't be read or written, or its damaged copy stayed in place), the value
// is kept in memory alone.
[[nodiscard]] bool set(std::string_view plugin, std::string_view key, const std::optional<JSONValue>& value);

// Forgets the plugin's values, in memory and on disk. Fails when the
// approvals lock can't be taken or the file can't be removed: the values
// are then kept, in memory and on disk.
[[nodiscard]] tl::expected<void, GuardedFile::Failure> remove(std::string_view plugin);

// Every declared setting with its effective value: the stored value (a stored
// null counts), else the manifest's default, else null. Undeclared keys are
// left out; a key declared twice takes the later declaration.
JSONValue::Object resolved(const PluginManifest& manifest);

// The settings file of a plugin: "plugin-settings/<name>.json" in the
// configuration folder; nothing for a name that isn't valid.
std::optional<std::filesystem::path> file(std::string_view plugin);

// A plugin name: 1 to 64 bytes of lowercase ASCII letters, digits and "-",
// not beginning with "-".
bool isValidName(std::string_view name);

}  // namespace vesk::PluginSettingsStore
