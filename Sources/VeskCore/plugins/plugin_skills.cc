// The section of the agent guide that lists the skills carried by the
// plugins that are on.
#include <sys/stat.h>

#include <algorithm>

#include "VeskCore/plugins/plugin_scan.h"
#include "VeskCore/plugins/plugin_tools.h"
#include "VeskCore/plugins/plugin_validator.h"

namespace vesk::PluginTools {

namespace {

namespace fs = std::filesystem;

// Sorted because a directory lists its entries in no set order. A folder that is missing, or fails
// partway through, gives no names rather than some of them.
std::vector<std::string> sortedNames(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) return {};
  std::sort(names.begin(), names.end());
  return names;
}

// Follows links, so a link to a regular file counts as one.
bool isFile(const fs::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

}  // namespace

// Trusts the scan's cache, so unchanged plugins aren't hashed again. Lines come in the scan's
// order of plugins, then by skill name, which keeps the text the same while nothing changes;
// without skills it is empty, heading included.
std::string skillsSection() {
  std::vector<std::string> lines;
  for (const InstalledPlugin& plugin : PluginLibrary::scan(true)) {
    if (!plugin.isOn() || !plugin.manifest || !plugin.manifest->agent) continue;
    const std::optional<std::string>& claude = plugin.manifest->agent->claude;
    if (!claude || claude->empty()) continue;
    // Only a folder inside the plugin's copy: its content is what the person approved.
    const auto root = PluginValidator::resolve(*claude, plugin.runsFrom);
    if (!root) continue;
    for (const std::string& skill : sortedNames(*root / "skills")) {
      const fs::path file = *root / "skills" / skill / "SKILL.md";
      // Drops what sortedNames lists besides skills: plain files and folders without a SKILL.md.
      if (!isFile(file)) continue;
      lines.push_back("- " + skill + ", from " + plugin.manifest->displayName() + ": " + file.string());
    }
  }
  if (lines.empty()) return {};
  std::string out = "\n\n## Skills from plugins that are on\n\nRead one of these when what it's for comes up.\n\n";
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i == 0 ? "" : "\n") + lines[i];
  return out;
}

}  // namespace vesk::PluginTools
