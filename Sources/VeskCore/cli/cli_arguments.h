// Path, location and web-target words as every command reads them, and the
// small word filters of the command table. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "VeskCore/cli/cli_parser.h"
#include "VeskCore/core/json_value.h"

namespace vesk::CLIParser {

// A word with "~" expanded, made absolute against cwd and standardised
// ("." and repeated "/" removed, ".." resolved through symbolic links where
// the folder exists, else by dropping the previous component; no trailing "/").
std::string absolute(const std::string& word, const std::string& cwd);

// absolute() for a command typed here; for a relayed command the server path
// translated to its local stand-in. A relayed relative word that climbs out of
// the server's mirror folder throws a UsageError instead of being used.
std::string absolute(const std::string& word, const Environment& environment);

// The server's mirror folder of a relayed command (the translation of "/").
std::string relayedRoot(const Environment& environment);

struct Location {
  std::string path;
  std::optional<std::int64_t> line;
  std::optional<std::int64_t> col;
  bool operator==(const Location&) const = default;
};

// path[:line[:col]]; a file whose exact name holds the colons wins over the split.
Location parseLocation(const std::string& word, const Environment& environment);

// A web address as written ("://"), a local host made http://, else the file URL of the word.
std::string normalizeWebTarget(const std::string& word, const std::string& cwd);
std::string normalizeWebTarget(const std::string& word, const Environment& environment);

// "file://" + the percent-encoded path; "/" added for a folder.
std::string fileURL(const std::string& absolutePath);

// The ids of the catalog's agents that have a hook parser, joined with "|" ("claude|codex|grok").
std::string hookAgents();

// Word filters of the command table (each keeps the order of the words).
std::vector<std::string> dropShowAndClear(const std::vector<std::string>& words);
std::vector<std::string> dropDryRun(const std::vector<std::string>& words);
std::size_t countSetFlags(const std::vector<bool>& flags);
JSONValue::Array absolutePathList(const std::vector<std::string>& words, const Environment& environment);
JSONValue::Object optionalPathArgument(const std::optional<std::string>& word, const Environment& environment);

}  // namespace vesk::CLIParser
