// plugin_scan generate ROOT PLUGINS FILES: makes ROOT/config/plugins with
//   PLUGINS plugins of FILES files each (nested folders, varied sizes, the
//   same every time; every fifth plugin with installed dependencies), and
//   approves them all (approvals and cache in ROOT/support).
// plugin_scan scan ROOT [cold]: scans the plugins folder trusting the cache
//   (with "cold", after deleting it) and prints how many plugins are in each
//   state and the scan's own time on standard error.
// plugin_scan one FOLDER FILES: makes one plugin of FILES files in FOLDER
//   (its name the folder's), as `generate` makes each.
// plugin_scan approve ROOT NAME: scans the plugins folder and approves the
//   plugin NAME as the app does (its copy made by the scan), printing its
//   state after.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "VeskCore/plugins/plugin_cache.h"
#include "VeskCore/plugins/plugin_scan.h"

namespace {

namespace fs = std::filesystem;

// Must run before a command's first PluginLibrary call, as it points the library at ROOT. The last
// argument, 1, replaces values already in the environment. `one` goes without it, since it writes
// straight into the folder it is given.
void useRoot(const fs::path& root) {
  setenv("VESK_CONFIG_HOME", (root / "config").c_str(), 1);
  setenv("VESK_HOME", (root / "support").c_str(), 1);
}

// Creates the parent folders first, so callers can name a nested path at once. A failure there
// throws, while a file that can't be opened makes the result false. An existing file is replaced.
bool writeFile(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

// The name is pasted into the JSON twice without escaping, so it must hold no quotes or
// backslashes. In a raw string `\\b` stays two backslashes, which JSON reads as one, so the
// pattern becomes `\b`. The `${...}` parts are literal text too.
std::string manifest(const std::string& name) {
  return R"({"name": ")" + name + R"(", "title": "Plugin )" + name + R"(", "version": "1.2.0", "apiVersion": 1,
  "vesk": ">=0.5.0", "description": "A generated plugin.",
  "commands": [{"id": "run", "title": "Run", "exec": ["${plugin}/bin/run", "${file}"], "key": "cmd+alt+shift+r"},
               {"id": "ask", "title": "Ask", "ask": "Explain ${file}", "input": [{"name": "depth", "prompt": "How deep?",
                "type": "choice", "options": [{"value": "1"}, {"value": "2"}]}]}],
  "settings": [{"key": "words", "title": "Words", "type": "list", "default": ["TODO", "FIXME"]}],
  "panels": [{"id": "main", "title": "Main", "entry": "ui/index.html", "allow": {"network": ["https://api.example.com"]}}],
  "sidebar": [{"id": "items", "title": "Items", "provider": {"exec": ["${plugin}/bin/run", "--items"]},
               "refresh": {"every": 60}}],
  "highlights": [{"pattern": "\\b${settings.words}\\b", "color": "orange"}, {"pattern": "#[0-9a-f]{6}", "underline": true}]
})";
}

// One plugin's files: FILES of them in nested folders, of varied sizes below `largest`.
bool makePlugin(const fs::path& plugin, long files, std::mt19937_64& random, const std::string& block,
                std::size_t largest, long folders) {
  const std::string name = plugin.filename().string();
  bool ok = writeFile(plugin / ".vesk-plugin/plugin.json", manifest(name)) &&
            writeFile(plugin / "bin/run", "#!/bin/sh\necho run\n") &&
            writeFile(plugin / "ui/index.html", "<html><script src=\"app.js\"></script></html>\n");
  // A new file from ofstream has no execute bit, and the manifest's commands name this script as
  // their program. `add` keeps the other permission bits.
  fs::permissions(plugin / "bin/run", fs::perms::owner_exec, fs::perm_options::add);
  for (long i = 0; ok && i < files; ++i) {
    // Gives 0 to largest - 1 bytes, so empty files can occur. Each file takes two draws, size and
    // then start; one more draw here would change the files that follow.
    const std::size_t size = random() % largest;
    // With 5 folders, file 7 lands in lib2/part1, as 7 % 5 is 2 and 7 % 3 is 1. `folders` must not
    // be 0.
    const fs::path file = plugin / ("lib" + std::to_string(i % folders)) / ("part" + std::to_string(i % 3)) /
                          ("file" + std::to_string(i) + ".js");
    // The start plus the size stays below the block's length, so substr() returns the full size.
    // This needs a block longer than `largest`: here 1 MiB against 16 KiB or less.
    ok = writeFile(file, block.substr(random() % (block.size() - size), size));
  }
  return ok;
}

// Spends one draw on each of the 1,048,576 letters. Files are then slices of this block, at two
// draws a file instead of one a byte.
std::string randomBlock(std::mt19937_64& random) {
  std::string block(1 << 20, '\0');
  for (char& c : block) c = static_cast<char>('a' + random() % 26);
  return block;
}

// One generator runs through all the plugins, so a plugin's contents depend on its place and on
// FILES, but not on how many plugins come after it.
int generate(const fs::path& root, long plugins, long files) {
  std::mt19937_64 random(20260412);
  const std::string block = randomBlock(random);
  useRoot(root);
  const fs::path folder = vesk::PluginLibrary::folder();
  for (long p = 0; p < plugins; ++p) {
    const std::string name = "plugin-" + std::to_string(p);
    const fs::path plugin = folder / name;
    bool ok = makePlugin(plugin, files, random, block, 16 << 10, 5);
    // With 12 plugins these are 0, 5 and 10. The extra files take no draws, so the other plugins'
    // contents don't depend on them.
    if (ok && p % 5 == 0) {
      ok = writeFile(plugin / "package.json", R"({"dependencies": {"pkg": "1.0.0"}})") &&
           writeFile(plugin / "package-lock.json", "{}");
      for (int i = 0; ok && i < 20; ++i) {
        std::string module = "m";
        module += std::to_string(i);
        module += ".js";
        ok = writeFile(plugin / "node_modules/pkg" / module, "x");
      }
    }
    if (!ok) {
      std::perror(plugin.c_str());
      return 1;
    }
  }
  // Approval needs the report that a scan makes, so it waits until the plugins are on disk. The
  // test for a missing report has to come before the report is dereferenced.
  for (const auto& plugin : vesk::PluginLibrary::scan(false)) {
    if (!plugin.report || !vesk::PluginLibrary::approve(plugin, *plugin.report)) {
      std::fprintf(stderr, "%s: couldn't approve it\n", plugin.name.c_str());
      return 1;
    }
  }
  return 0;
}

int one(const fs::path& folder, long files) {
  std::mt19937_64 random(20260412);
  // The generator goes in by reference, so the block's draws are finished before makePlugin()
  // takes its first. Files stay below 4 KiB in 40 top folders here, against 16 KiB and 5 in
  // generate().
  if (!makePlugin(folder, files, random, randomBlock(random), 4 << 10, 40)) {
    std::perror(folder.c_str());
    return 1;
  }
  return 0;
}

int approveOne(const fs::path& root, const std::string& name) {
  useRoot(root);
  const auto start = std::chrono::steady_clock::now();
  const auto plugins = vesk::PluginLibrary::scan(true);
  const auto scanned = std::chrono::steady_clock::now();
  for (const auto& plugin : plugins) {
    if (plugin.name != name) continue;
    if (!plugin.report || !vesk::PluginLibrary::approve(plugin, *plugin.report)) {
      std::fprintf(stderr, "%s: couldn't approve it\n", name.c_str());
      return 1;
    }
    // The approval is timed from the end of the scan, so its figure includes the short search for
    // the name.
    const auto approved = std::chrono::steady_clock::now();
    std::printf("approved %s\n", name.c_str());
    std::fprintf(stderr, "scan %.1f ms, approve %.1f ms\n",
                 std::chrono::duration<double, std::milli>(scanned - start).count(),
                 std::chrono::duration<double, std::milli>(approved - scanned).count());
    return 0;
  }
  std::fprintf(stderr, "%s: no such plugin\n", name.c_str());
  return 1;
}

int scan(const fs::path& root, bool cold) {
  useRoot(root);
  // Has to follow useRoot(), which settles where the cache file is. Removing a missing file is no
  // error, so a first cold run works too. The deletion stays outside the timed part.
  if (cold) fs::remove(vesk::PluginLibrary::cacheFile());
  const auto start = std::chrono::steady_clock::now();
  const auto plugins = vesk::PluginLibrary::scan(true);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  int on = 0, off = 0, changed = 0, broken = 0;
  for (const auto& plugin : plugins) {
    if (plugin.isOn()) ++on;
    if (std::holds_alternative<vesk::InstalledPlugin::Off>(plugin.state)) ++off;
    if (std::holds_alternative<vesk::InstalledPlugin::Changed>(plugin.state)) ++changed;
    // Reasons go to standard error, which leaves the counts as the only line on standard output.
    if (const auto* b = std::get_if<vesk::InstalledPlugin::Broken>(&plugin.state)) {
      ++broken;
      std::fprintf(stderr, "%s: %s\n", plugin.name.c_str(), b->reason.c_str());
    }
  }
  std::printf("on %d off %d changed %d broken %d\n", on, off, changed, broken);
  std::fprintf(stderr, "scan itself: %.1f ms\n", seconds * 1000);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "generate" && argc == 5) return generate(argv[2], std::atol(argv[3]), std::atol(argv[4]));
  if (mode == "scan" && (argc == 3 || argc == 4)) return scan(argv[2], argc == 4 && std::string(argv[3]) == "cold");
  if (mode == "one" && argc == 4) return one(argv[2], std::atol(argv[3]));
  if (mode == "approve" && argc == 4) return approveOne(argv[2], argv[3]);
  std::fprintf(stderr,
               "usage: plugin_scan generate ROOT PLUGINS FILES | scan ROOT [cold] | one FOLDER FILES | approve ROOT NAME\n");
  return 2;
}
