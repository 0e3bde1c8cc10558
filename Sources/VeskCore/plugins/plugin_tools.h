// The local plugin commands: `vesk plugin new`, validate, test, import,
// export and verify do their work in the command line's own process and
// end in one Outcome that the program prints. The command line builds the
// actions; running them belongs here. The running app is only told, in
// short control requests whose failure changes nothing of what a command
// reports. One command at a time, on the command line's one thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <tl/expected.hpp>

#include "VeskCore/plugins/plugin_check.h"
#include "VeskCore/plugins/plugin_package.h"

namespace vesk::PluginTools {

struct Action {
  struct Validate {  // a plugin folder or name
    std::string target;
    bool operator==(const Validate&) const = default;
  };
  struct New {
    std::string name;
    std::optional<std::string> folder;  // where to create it
    bool operator==(const New&) const = default;
  };
  struct Test {  // a plugin folder or name
    std::string target;
    bool operator==(const Test&) const = default;
  };
  struct ImportFile {  // a package, zip, folder or editor-extension file
    std::string file;
    std::optional<std::string> folder;  // destination
    bool operator==(const ImportFile&) const = default;
  };
  struct Export {  // a plugin name or folder
    std::string target;
    std::optional<std::string> to;  // file or folder to write
    bool operator==(const Export&) const = default;
  };
  struct Verify {
    std::optional<std::string> name;
    bool runTests = false;
    bool operator==(const Verify&) const = default;
  };

  std::variant<Validate, New, Test, ImportFile, Export, Verify> value;
  bool operator==(const Action&) const = default;
};

// The result of a local command: text for standard output and standard error, and the exit status.
struct Outcome {
  std::string output;
  std::string errors;
  std::int32_t code = 0;
  bool operator==(const Outcome&) const = default;
};

// How long the commands wait for the running app, in seconds.
struct Limits {
  double notify = 3;   // "plugin.reload" and "plugin.building"
  double verify = 60;  // "plugin.verify"
};

// The description of the starter plugin's manifest.
inline constexpr std::string_view placeholderDescription = "What this adds, in one line.";

// Carries out the action, paths in it taken against `cwd`. Never fails: every
// failure is an outcome (code 1, or 2 for a name `new` can't use).
Outcome run(const Action& action, const std::string& cwd, const Limits& limits = {});

// The plugin folder a target names, or nothing when none holds a manifest. A
// path (a target holding "/", beginning with "." or "~") is taken against
// `cwd`, and never when the path itself is a link (what is checked must be
// the folder itself); a bare name only ever names a plugin in the plugins
// folder, so a folder of that name where the command runs is never taken for it.
std::optional<std::filesystem::path> locate(const std::string& target, const std::string& cwd);

// The report of `vesk plugin validate`: what the plugin adds, runs and may
// reach, the validator's findings and a count line, all from what one pass
// read of the folder (PluginCheck); code 1 when it has errors, or when its
// manifest can't be read or the pass refused it.
Outcome validate(const std::filesystem::path& folder, const PluginCheck::Options& options = {});

// Validates, then runs the manifest's test program in the plugin folder with
// the plugin's variables and this process's standard input, and adds what it
// printed and whether it passed. A plugin with errors is not run.
Outcome test(const std::filesystem::path& folder);

// Installs an opened plugin into `into` as the folder of its name: the copy
// goes to ".incoming-<name>" there, then takes the name in one step, and only
// then does a copy it replaced go to the Trash (deleted outright when
// VESK_HOME is set and not empty). On any failure the earlier copy stays
// installed. A name that isn't a plugin name, and a plugin folder that is a
// link, are refused before anything is made. Answers the sentence to print.
tl::expected<std::string, PluginPackage::Failure> install(const PluginPackage::Opened& opened,
                                                          const std::filesystem::path& into);

// The report of `vesk plugin verify`: every installed plugin (or the one
// named) with its errors, the app's findings and, with `runTests`, the
// outcome of the tests of those that are on.
Outcome verify(const std::optional<std::string>& name, bool runTests, const Limits& limits = {});

// Writes the starter plugin `name` into `parent` and tells the app.
Outcome scaffold(const std::string& name, const std::filesystem::path& parent, const Limits& limits = {});

// The Markdown section listing the skills of the plugins that are on, for
// the agent guide; the empty text when there are none.
std::string skillsSection();

}  // namespace vesk::PluginTools
