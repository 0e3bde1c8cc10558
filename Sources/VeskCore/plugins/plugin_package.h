// PluginPackage: a plugin as one file to hand to someone else, a
// ".veskplugin" zip holding a small header and the plugin folder, and the
// opening of whatever a person offers to import: such a package, any zip
// that holds a plugin, or a plugin folder. A package carries neither the
// plugin's settings nor its approval. Packing runs /usr/bin/zip; opening
// checks the archive before it unpacks anything (PluginArchive). Stateless;
// any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "VeskCore/core/json_value.h"
#include "VeskCore/core/system_error.h"
#include "VeskCore/plugins/plugin_archive.h"
#include "VeskCore/plugins/plugin_issue.h"
#include "VeskCore/plugins/plugin_manifest.h"

namespace vesk {

// The one error of packing and opening: a check's sentence, or a file
// operation that failed.
struct PluginPackageFailure {
  std::string message;               // the sentence, in the interface language
  std::optional<SystemError> system;  // set when a file operation failed

  // The sentence shown: the message, or the failed call's description.
  std::string description() const { return system ? system->description() : message; }
  bool operator==(const PluginPackageFailure&) const = default;
};

namespace PluginPackage {

using Failure = PluginPackageFailure;

inline constexpr std::string_view fileExtension = "veskplugin";
inline constexpr std::int64_t currentFormat = 1;
// The program version written into headers and given to validation.
inline constexpr std::string_view veskVersion = "0.5.0";
// The header's file name at the top of a package.
inline constexpr std::string_view headerName = "vesk-package.json";

// Validates a plugin: its manifest, its folder and the running version;
// gives the findings. Those with severity error stop packing and opening.
using Validate =
    std::function<std::vector<PluginIssue>(const PluginManifest&, const std::filesystem::path&, std::string_view)>;

// The validator's findings for the folder as one pass read it
// (PluginCheck::check, its manifest the one the pass read), with its default options.
std::vector<PluginIssue> validatePlugin(const PluginManifest& manifest, const std::filesystem::path& folder,
                                        std::string_view veskVersion);

struct Options {
  // The findings that stop packing and opening: the plugin validator unless
  // another is put in its place (an empty one counts as the validator).
  Validate validate = validatePlugin;
  // Where scratch folders are made; empty: the temporary folder.
  std::filesystem::path scratchBase;
  // What a package or its plugin may hold.
  PluginArchive::Limits limits;
};

// The header "vesk-package.json": pretty-printed, keys sorted.
struct Header {
  std::int64_t format = currentFormat;
  std::string name;
  std::string version;
  std::string hash;  // PluginTree::treeHash of the packed plugin folder
  std::int64_t files = 0;
  std::string exportedBy;
  bool operator==(const Header&) const = default;

  JSONValue json() const;
  // All six keys required, of their types; other keys ignored.
  static tl::expected<Header, JSONError> fromJSON(const JSONValue& value);
};

// What an export wrote.
struct Exported {
  std::string name;
  std::string version;
  std::filesystem::path file;
  std::int64_t files = 0;
  std::vector<std::string> leftOut;  // kept out as possible secrets, sorted
  bool operator==(const Exported&) const = default;

  // The lines `vesk plugin export` prints, each ended by a line feed.
  std::string text() const;
};

// A plugin ready to install.
struct Opened {
  std::string name;
  std::string title;  // the manifest's title, else its name
  std::string version;
  std::string hash;  // PluginTree::treeHash of `folder`
  std::filesystem::path folder;
  std::optional<std::filesystem::path> scratch;  // what it was unpacked into; absent for a plain folder
  bool operator==(const Opened&) const = default;

  // Removes the scratch folder, if any; failures are ignored. Whoever opens
  // a plugin discards it when done with it.
  void discard() const;
};

// The sentence for an archive that wasn't unpacked, naming it as `shown`.
std::string archiveSentence(PluginArchive::Problem problem, std::string_view shown,
                            const PluginArchive::Limits& limits);

// "<name>-<version>.veskplugin".
std::string defaultFileName(std::string_view name, std::string_view version);

// Packs the plugin folder into the package file: reads and validates the
// manifest, copies the folder into a scratch folder by the copy rules
// (".git", "node_modules" and ".venv" at the top, ".DS_Store" and
// "__MACOSX" anywhere stay out; ".env" and ".env.*" stay out and are
// reported), refuses a link that is absolute or leads outside the folder and
// anything that is neither a file, a folder nor a link, holds the copy to
// the limits, writes the header and runs zip. The package replaces the file
// in one step at the very end, through a synced new file beside it; on any
// failure the file is as it was and the scratch folder is gone.
tl::expected<Exported, Failure> exportTo(const std::filesystem::path& folder, const std::filesystem::path& file,
                                         const Options& options);

// Opens a package, a zip holding a plugin (at its top or one folder down) or
// a plugin folder: checks and unpacks an archive into a scratch folder,
// refuses a plugin folder that is a link (the path given, a package's
// "plugin", the folder found in a zip), validates the plugin, refuses links
// leading outside its folder, and recomputes its hash (for a package, held
// against the header's). Names and paths in its sentences show hiding
// characters as marks. On failure the scratch folder is already removed.
tl::expected<Opened, Failure> open(const std::filesystem::path& path, const Options& options);

}  // namespace PluginPackage
}  // namespace vesk
