// plugin_package export DIR FILE: packs the plugin folder DIR into FILE.
// plugin_package open FILE: checks, unpacks and hashes the package FILE,
//   prints its name and hash, then discards what it unpacked.
#include <cstdio>
#include <filesystem>
#include <string>

#include "VeskCore/plugins/plugin_package.h"

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  vesk::PluginPackage::Options options;
  if (mode == "export" && argc == 4) {
    auto exported = vesk::PluginPackage::exportTo(argv[2], argv[3], options);
    if (!exported) {
      std::fprintf(stderr, "%s\n", exported.error().description().c_str());
      return 1;
    }
    std::fputs(exported->text().c_str(), stdout);
    return 0;
  }
  if (mode == "open" && argc == 3) {
    auto opened = vesk::PluginPackage::open(argv[2], options);
    if (!opened) {
      std::fprintf(stderr, "%s\n", opened.error().description().c_str());
      return 1;
    }
    std::printf("%s %s\n", opened->name.c_str(), opened->hash.c_str());
    opened->discard();
    return 0;
  }
  std::fprintf(stderr, "usage: plugin_package export DIR FILE | open FILE\n");
  return 2;
}
