// Plugins are not part of this build yet: the guide says so plainly, and no
// plugin is ever on, so there are no plugin skills to list.
#include "VeskCore/plugins/plugin_guide.h"

namespace vesk::PluginGuide {

const std::string& markdown() {
  static const std::string text =
      "# Writing a Vesk plugin\n"
      "\n"
      "This build of vesk doesn't carry plugins yet, so there is no plugin interface to write against here.\n"
      "`vesk plugin new`, `validate`, `test`, `import`, `export` and `verify` say so when run.\n"
      "Ask the app itself with `vesk plugin` for what is installed and on.";
  return text;
}

}  // namespace vesk::PluginGuide

namespace vesk::PluginTools {

std::string skillsSection() { return {}; }

}  // namespace vesk::PluginTools
