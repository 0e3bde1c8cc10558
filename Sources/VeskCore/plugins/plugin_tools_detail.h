// What the local plugin commands share among their files: the two
// notifications to the app and the plugins folder. Private to the plugin
// tools; the command line's thread.
#pragma once

#include <filesystem>
#include <string>

namespace vesk::PluginTools::detail {

// "plugin.reload" with no arguments; anything that goes wrong is ignored.
void askAppToLookAgain(double limitSeconds);

// "plugin.building" with the plugin's name and the calling terminal's item,
// only when VESK_ITEM_ID is in the environment (empty or not); anything that
// goes wrong is ignored.
void sayItsBeingBuilt(const std::string& name, double limitSeconds);

// "plugins" in the configuration folder.
std::filesystem::path pluginsFolder();

}  // namespace vesk::PluginTools::detail
