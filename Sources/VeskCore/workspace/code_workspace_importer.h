// Reads an editor's multi-folder workspace file (.code-workspace: JSON with
// comments) and answers what a new workspace should hold: its name, its
// folders, and for a project on an SSH server that server's destination.
// Local folders win over remote ones; one workspace holds folders of at most
// one server, and the remote folders left out are counted. Writes nothing.
// Stateless; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

namespace vesk {

struct CodeWorkspaceImportError {
  enum class Kind {
    unreadable,  // the file cannot be read, is not UTF-8 or is not JSON
    noFolders,   // the file's shape is wrong, or no folder in it can be opened
  };
  Kind kind = Kind::noFolders;
  std::string reason{};  // unreadable: the system's or the JSON reader's words, or "not UTF-8"

  static CodeWorkspaceImportError unreadable(std::string reason) { return {Kind::unreadable, std::move(reason)}; }
  static CodeWorkspaceImportError noFolders() { return {Kind::noFolders, {}}; }

  // In the interface language: "Could not read the workspace file: <reason>"
  // or "The workspace file lists no folders Vesk can open".
  std::string description() const;
  bool operator==(const CodeWorkspaceImportError&) const = default;
};

namespace CodeWorkspaceImporter {

using ImportError = CodeWorkspaceImportError;

// A workspace file larger than this is not read.
constexpr std::size_t kMaxBytes = 16 * 1024 * 1024;

struct Imported {
  std::string name{};                   // the file's name without its extension
  std::vector<std::string> folders{};   // absolute; local, or on the server, in the file's order
  std::optional<std::string> remote{};  // the SSH destination; absent for local folders
  std::int64_t skipped = 0;             // remote folders left out

  bool operator==(const Imported&) const = default;
};

struct RemoteFolder {
  std::string host;  // an SSH destination
  std::string path;  // percent-decoded, as on the server
  bool operator==(const RemoteFolder&) const = default;
};

// parse() of the file's bytes; unreadable with the system's words when the
// file cannot be read (or is larger than kMaxBytes).
tl::expected<Imported, ImportError> read(const std::filesystem::path& file);

// The workspace to make from the file's bytes; `file` names it (its folder
// anchors relative paths, its name names the workspace). Local folders
// (a "path", or a "uri" of the file scheme) are made absolute and standard and
// kept once each; without any, the folders of the first SSH server named by a
// "uri" with the others counted as skipped; without either, noFolders.
tl::expected<Imported, ImportError> parse(std::string_view data, const std::filesystem::path& file);

// The server and path of a "vscode-remote://ssh-remote+HOST/path" folder
// address, HOST plain or the hexadecimal form of {"hostName", "user"};
// nothing for any other address or a host that is no SSH destination.
std::optional<RemoteFolder> remoteFolder(std::string_view uri);

}  // namespace CodeWorkspaceImporter
}  // namespace vesk
