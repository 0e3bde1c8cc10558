// PluginValidator: the checks a plugin passes before a person is asked to
// approve it and whenever the library looks at it again. It reads the
// manifest and a few files of the folder (grammars, panel pages,
// package.json), asks whether paths exist and are executable, and tries the
// highlight patterns on sample lines; it never runs anything of the plugin.
// Findings are errors (the plugin can't be used) or warnings, each one
// English sentence. Stateless apart from the shared language table and
// default keymap it reads; any thread, several at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VeskCore/plugins/plugin_highlights.h"
#include "VeskCore/plugins/plugin_issue.h"
#include "VeskCore/plugins/plugin_limits.h"
#include "VeskCore/plugins/plugin_manifest.h"
#include "VeskCore/plugins/plugin_tree.h"

namespace vesk::PluginValidator {

struct Options {
  // The engine's steps all highlight patterns of one plugin may take
  // together on their probe lines (PluginHighlightPattern::probe), counted,
  // so the verdict is the same whatever the machine's load.
  std::int64_t highlightWork = PluginHighlightPattern::ProbeBudget{}.steps;

  // The folder, when no listing is given, is listed only this far: its
  // files and folders, and the bytes their names come to
  // (PluginTree::nameCost); past either the plugin is refused.
  std::uint64_t mostEntries = PluginLimits::kMostEntries;
  std::uint64_t mostNameBytes = PluginLimits::kMostNameBytes;

  // The folder the judged one is a copy of, when it is: a full path into
  // it names the plugin too.
  std::filesystem::path copiedFrom;

  // Called once midway, after the grammars are read (tests).
  std::function<void()> midway = {};
};

// The largest panel page and package.json read; a larger one is passed over
// as unreadable.
inline constexpr std::size_t maxPageSize = 16u << 20;

// Every finding for the manifest and its folder, in the order the checks are
// made: the manifest as a whole, ids, commands, settings, grammars,
// languages, panels, viewers, sidebar, status bar, file buttons, menus,
// highlights, file marks, command questions, processes, test, agent part,
// dependencies, links, special files and the texts a person reads before
// approving (none may hold a character that hides what it shows). Messages
// show such characters as "<U+001B>", never raw. Empty when all is well.
// Never fails.
std::vector<PluginIssue> validate(const PluginManifest& manifest, const std::filesystem::path& folder,
                                  std::string_view veskVersion, const Options& options = {});
// The same, the folder's links, special files and unreadable entries judged
// from `listing` (the listing the caller hashed the folder from) when given.
std::vector<PluginIssue> validate(const PluginManifest& manifest, const std::filesystem::path& folder,
                                  const PluginTree::Listing* listing, std::string_view veskVersion,
                                  const Options& options = {});

// 1 to 64 bytes, the first a lowercase ASCII letter or digit, every one a
// lowercase ASCII letter, digit or "-".
bool isValidName(std::string_view name);

// The path a relative path names inside the folder, links followed and "."
// and ".." removed; nothing for an empty, absolute or "~" path and for one
// that ends up outside the folder (the folder itself is inside).
std::optional<std::filesystem::path> resolve(std::string_view path, const std::filesystem::path& folder);

// The names after each "${settings." up to the next "}", in order, repeats
// kept; an unclosed reference ends the list.
std::vector<std::string> settingReferences(std::string_view text);

}  // namespace vesk::PluginValidator
