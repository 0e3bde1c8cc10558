// The map between server paths and the paths of their local mirror. Pure
// values; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vesk {

struct RemotePathMap {
  std::string destination;  // the server, as ssh names it
  std::string localRoot;    // the local folder that mirrors the server's root

  // "/" and the path's components, "." skipped and ".." removing the last
  // kept one; touches no file.
  static std::string lexical(std::string_view path);
  // True when a "/"-separated component (empty ones ignored) is "." or "..".
  static bool climbs(std::string_view path);

  // A server path to its mirror path: localRoot, "/" and the components
  // without empty, "." and ".." ones; localRoot alone when none is left.
  std::string local(std::string_view serverPath) const;
  // A mirror path to its server path: "/" for localRoot itself (with or
  // without one trailing "/"), the rest after localRoot for a path below it
  // without "." or ".."; else nothing.
  std::optional<std::string> remote(std::string_view mirrorPath) const;
  // Whether a local path is localRoot or lies below it, without "." or "..".
  bool contains(std::string_view local) const;
  // The text with every "localRoot/" written as "/": mirror paths in a
  // message shown as server paths.
  std::string remoteText(std::string_view text) const;

  bool operator==(const RemotePathMap&) const = default;
};

// Where the mirrors of servers live. Reads the environment at every call.
namespace RemoteMirror {

// VESK_HOME/Remote.noindex when VESK_HOME is set and not empty, else the
// caches folder's Vesk/Remote.noindex.
std::string root();
// The folder name of a destination's mirror: the destination itself when it
// is made of letters, marks, digits, "-", "." and "_"; else those kept, every
// other character as "_", then "-" and 8 hex digits of its SHA-256.
std::string key(std::string_view destination);
// root() joined with key(destination).
std::string localRoot(std::string_view destination);
// The map of a destination whose mirror is at localRoot(destination).
RemotePathMap map(std::string_view destination);

}  // namespace RemoteMirror

}  // namespace vesk
