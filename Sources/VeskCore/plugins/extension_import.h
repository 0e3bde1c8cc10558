// VSIXImporter: turns an editor extension (a ".vsix" zip whose "extension"
// folder holds its "package.json") into a plugin folder that carries its
// languages and grammars, without running anything of it. What didn't come
// across is listed in the plugin's IMPORT-REPORT.md and in the report. The
// archive passes the same checks as a plugin package before anything of it
// is written. The new plugin appears with one move, and is off until the
// person approves it. Stateless; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "VeskCore/core/system_error.h"
#include "VeskCore/plugins/plugin_package.h"

namespace vesk {

// The one error of an import: a check's sentence, or a file operation that failed.
struct VSIXImportFailure {
  std::string message;               // the sentence, in the interface language
  std::optional<SystemError> system;  // set when a file operation failed

  std::string description() const { return system ? system->description() : message; }
  bool operator==(const VSIXImportFailure&) const = default;
};

namespace VSIXImporter {

using Failure = VSIXImportFailure;

struct Report {
  std::string name;                  // the new plugin's name and folder name
  std::string folder;                // the new plugin folder's path
  std::vector<std::string> languages;  // ids carried over, in the extension's order
  std::vector<std::string> grammars;   // scope names carried over, in the extension's order
  std::vector<std::string> dropped;    // what didn't come across, one line each, in the order found
  bool operator==(const Report&) const = default;

  // The lines printed for the person, each ended by a line feed.
  std::string text() const;
};

struct Options {
  // The findings whose errors stop the import: the plugin validator unless
  // another is put in its place (an empty one counts as the validator).
  PluginPackage::Validate validate = PluginPackage::validatePlugin;
  // Where the scratch folder is made; empty: the temporary folder.
  std::filesystem::path scratchBase;
  // What the archive may hold.
  PluginArchive::Limits limits;
};

// Imports the ".vsix" file at `file` into a new plugin folder inside
// `into` (made when missing). Fails when the file isn't there, isn't a zip
// or fails the archive's checks, or as `build` fails; the scratch folder is
// removed in every case.
tl::expected<Report, Failure> importFile(const std::filesystem::path& file, const std::filesystem::path& into,
                                         const Options& options);

// Builds the plugin from an unpacked "extension" folder into a new folder
// inside `into`: staged in ".importing-<name>" there, validated, then moved
// to its name in one step that never replaces anything. On failure nothing
// is at the plugin's folder; the staging folder is removed, except when its
// own two folders couldn't be made.
tl::expected<Report, Failure> build(const std::filesystem::path& extension, const std::filesystem::path& into,
                                    const Options& options);

}  // namespace VSIXImporter
}  // namespace vesk
