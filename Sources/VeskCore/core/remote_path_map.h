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
  // A mirror path to its server path: "/" for localRoot itself, the rest after
  // localRoot for a path below it without "." or ".."; else nothing.
  std::optional<std::string> remote(std::string_view mirrorPath) const;

  bool operator==(const RemotePathMap&) const = default;
};

}  // namespace vesk
