// The editor's side of the bridge that agents connect to: the lock file that
// describes the editor, the auth token, the two notifications, and the answer
// to every JSON-RPC request, as pure functions on message bytes. The app owns
// the WebSocket server and hands each received message here with callbacks
// that read its state; the admission check and the lock-file writer are the
// safe way to run that server. Any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "VeskCore/core/system_error.h"
#include "VeskCore/languages/lsp_diagnostic.h"

namespace vesk {

// The selection in the file in front, in the editor's own counting.
struct EditorSelection {
  std::string path;
  std::string text;
  std::int64_t startLine = 0;
  std::int64_t startCharacter = 0;
  std::int64_t endLine = 0;
  std::int64_t endCharacter = 0;

  bool isEmpty() const { return text.empty(); }
  // The line the selection ends on: one before endLine when it ends at
  // character 0 of a later line.
  std::int64_t lastLine() const;
  bool operator==(const EditorSelection&) const = default;
};

namespace EditorProtocol {

// What the answers read of the editor; a callback left empty answers nothing
// (no selection, no files, no folders, not dirty) and opens nothing.
struct Host {
  std::function<std::optional<EditorSelection>()> selection;
  // Diagnostics per file; the argument is the tool call's "uri", when given.
  std::function<std::vector<std::pair<std::string, std::vector<LSPDiagnostic>>>(const std::optional<std::string>&)>
      diagnostics;
  // The open tabs' paths and whether each is in front.
  std::function<std::vector<std::pair<std::string, bool>>()> openFiles;
  std::function<std::vector<std::string>()> folders;
  std::function<bool(const std::string& path)> isDirty;
  std::function<void(const std::string& path)> openFile;
};

struct Tool {
  std::string_view name;
  std::string_view description;
  std::vector<std::string_view> required;
};

// The ten tools, in the order they are listed.
const std::vector<Tool>& tools();

// A fresh token: 16 secure random bytes as 32 lowercase hexadecimal digits;
// the failed call when the random source fails (then there is no bridge).
tl::expected<std::string, SystemError> newToken();

// The lock file's content: pid, folders, "Vesk", "ws", not Windows, the token.
std::string lockFile(std::int32_t pid, const std::vector<std::string>& folders, const std::string& token);

// The notification sent when the selection changes.
std::string selectionChanged(const EditorSelection& selection);

// The notification sent when the person mentions a file (with lines when a
// first line is given; the last line defaults to it).
std::string atMentioned(const std::string& path, std::optional<std::int64_t> firstLine,
                        std::optional<std::int64_t> lastLine);

// The agent's process id from its "ide_connected" message; nothing for any
// other message or a pid that is no 32-bit integer.
std::optional<std::int32_t> connectedProcess(std::string_view message);

// The answer to a received message, or nothing when none is to be sent
// (notifications, bytes that are no request).
std::optional<std::string> respond(std::string_view message, const Host& host);

// The request header in which an agent presents the lock file's token.
inline constexpr std::string_view kTokenHeader = "x-claude-code-ide-authorization";

// What the server knows of a WebSocket connection before it answers anything.
struct Handshake {
  std::string peerAddress;            // the peer's numeric address, such as "127.0.0.1" or "::1"
  std::optional<std::string> token;   // the kTokenHeader value, when sent
  std::optional<std::string> origin;  // the Origin header, when sent
};

// Whether a connection may be served: from a loopback address, with exactly
// the expected token (compared in constant time), and without a browser's
// Origin. The expected token must not be empty.
bool admits(const Handshake& handshake, std::string_view expectedToken);

// Writes a lock file readable by its owner only (0600) into a folder that
// only its owner may enter (made 0700, or narrowed to 0700 when it is the
// owner's own). Fails when the folder is someone else's or no folder.
tl::expected<void, SystemError> writeLockFile(const std::filesystem::path& file, std::string_view content);

}  // namespace EditorProtocol

}  // namespace vesk
