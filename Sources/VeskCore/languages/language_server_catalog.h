// The catalog of language servers: servers contributed by app plugins, the
// 28 built-in servers, then the servers the coding agent's plugins declare.
// Which server serves a file, the project root to hand it, and where its
// program is found (a project's own executables only in trusted folders).
// Any thread may call any function.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VeskCore/languages/language_server_definition.h"

namespace vesk::LanguageServerCatalog {

// The 28 built-in definitions, in order.
const std::vector<LanguageServerDefinition>& builtIn();
// builtIn() followed by the agent plugins' servers of the user's home, read
// once, on first use, for the life of the process.
const std::vector<LanguageServerDefinition>& shipped();
// The app plugins' servers followed by shipped(); a fresh list on every call.
std::vector<LanguageServerDefinition> all();
// Replaces the app plugins' servers as a whole; an empty list restores shipped() alone.
void setPluginServers(std::vector<LanguageServerDefinition> servers);

// The server of the file: the first of all() whose id the file's language
// names (nothing when none has it), or, for a file whose language names no
// server, the first whose extraExtensions holds its extension.
std::optional<LanguageServerDefinition> definition(std::string_view path);

// The project root for the file: the nearest folder above it holding one of
// the definition's root markers, never above the deepest workspace folder
// holding the file (the ceiling) and never "/" itself; else the ceiling; else
// the file's folder. `folders` are absolute, without a trailing "/".
std::string root(std::string_view path, const LanguageServerDefinition& definition,
                 const std::vector<std::string>& folders, const std::function<bool(const std::string&)>& exists);

// Whether the folder is one of the trusted folders or lies inside one
// (compared after removing "." and ".." steps).
bool isTrusted(std::string_view folder, const std::vector<std::string>& trustedFolders);

// The definition's localBins under root, only when root is trusted: a
// project's node_modules/.bin holds downloaded code. Empty otherwise.
std::vector<std::string> localExecutableFolders(const LanguageServerDefinition& definition, std::string_view root,
                                                const std::vector<std::string>& trustedFolders);

// Where to look for a server's program.
struct ProgramSearch {
  std::string root;                          // the project root (root())
  std::vector<std::string> trustedFolders;   // the person's trusted folders; empty by default
  std::optional<std::string> managedFolder;  // the install folder of the managed server, when installed
  std::string searchPath;                    // PATH in colon form; relative entries are skipped
  // Whether a path is an executable regular file; access(X_OK) when not given.
  std::function<bool(const std::string&)> isExecutable;
};

// The first command alternative whose program is found, with the program
// made absolute: in the project's localBins (trusted roots only), then the
// managed install's binary folder, then the absolute folders of the search
// path. Nothing when no alternative's program is found.
std::optional<std::vector<std::string>> command(const LanguageServerDefinition& definition,
                                                const ProgramSearch& search);

}  // namespace vesk::LanguageServerCatalog
