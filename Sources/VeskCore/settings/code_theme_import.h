// The colour themes of VS Code-family editors turned into themes: JSON with
// comments holding a "type", an "include" of another theme file, interface
// "colors" and TextMate token rules ("tokenColors", inline or in a .tmTheme
// property list). Part of ThemeImport. Reads the named files; any thread.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "VeskCore/core/json_value.h"
#include "VeskCore/settings/theme_import.h"

namespace vesk::ThemeImport {

// One token rule of a theme.
struct TokenRule {
  std::vector<std::string> selectors;     // trimmed, none empty; empty for the theme's global settings
  std::optional<std::string> foreground;  // in ThemeColor::hex form

  bool operator==(const TokenRule&) const = default;
};

// What one theme file (with the files it includes) gives.
struct CodeThemeParts {
  std::map<std::string, std::string> colors;  // colour key as in the file to hex text
  std::vector<TokenRule> rules;               // in file order, those of included files first
  std::optional<std::string> type;            // "type", lower-cased
  std::optional<std::string> name;            // "name" as written

  bool operator==(const CodeThemeParts&) const = default;
};

// The theme of a VS Code-family colour theme's bytes. `folder` is where the
// file lies: "include" and a "tokenColors" file are read from it, and not at
// all without it. `name` is used when the file has no "name". Fails when the
// text (or an included file's) is not a JSON object, or when no colour and
// no token rule was found.
tl::expected<Theme, Failure> vsCode(std::string_view bytes, std::string name,
                                    const std::optional<std::filesystem::path>& folder = std::nullopt);

// The parts of one theme file read at include depth `depth` (the top file
// at 0; includes are followed from files at depth 3 and less). An include
// that cannot be read is passed over; one that is not a JSON object fails.
tl::expected<CodeThemeParts, Failure> vsCodeParts(std::string_view bytes,
                                                  const std::optional<std::filesystem::path>& folder, int depth);

// One rule per object, in order: selectors from a "scope" text (split at
// ",") or list of texts, the foreground from "settings"; elements that are
// not objects are skipped.
std::vector<TokenRule> tokenRules(const JSONValue::Array& elements);

// The foreground of the best rule for the first candidate scope any rule
// matches: a selector matches a scope it equals or that begins with it and a
// "."; the longest selector wins, the later one on equal length; descendant
// selectors (with a space) and exclusions ("-") never match.
std::optional<std::string> match(const std::vector<std::string_view>& candidates, const std::vector<TokenRule>& rules);

}  // namespace vesk::ThemeImport
