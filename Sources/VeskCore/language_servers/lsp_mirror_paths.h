// Paths in the messages of a language server that runs on an SSH server
// while the app sees its files in a local mirror folder. The rewriting is
// structural: only URI members (and the URI keys of a workspace edit's
// "changes") and path members of a message are mapped, never the text of a
// document, so a mirror root with spaces or non-ASCII letters maps in its
// percent-encoded form inside URIs and in its plain form in paths. Stateless;
// any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "VeskCore/core/json_value.h"
#include "VeskCore/core/remote_path_map.h"

namespace vesk::LSPMirrorPaths {

// Members that hold a URI: "uri", "target" and names ending in "Uri" or "URI".
bool isURIKey(std::string_view key);
// Members that hold a path: "path" and names ending in "Path" ("rootPath").
bool isPathKey(std::string_view key);

// The mirror URI of a server file URI ("file:///..."); absent for any other text.
std::optional<std::string> localURI(std::string_view uri, const RemotePathMap& map);
// The server URI of a file URI under the mirror root; absent for any other
// text, and for a path that climbs with "." or "..".
std::optional<std::string> serverURI(std::string_view uri, const RemotePathMap& map);

// From the server, before the message is handled: file URIs become mirror ones.
// Plain paths from the server are left as they are.
void inbound(JSONValue& message, const RemotePathMap& map);
// To the server, before the message is written: mirror URIs and mirror paths
// become server ones; everything else stays.
void outbound(JSONValue& message, const RemotePathMap& map);

}  // namespace vesk::LSPMirrorPaths
