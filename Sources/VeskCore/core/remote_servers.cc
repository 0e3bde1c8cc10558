/*
 * Decodes command output for display and tests by text whether a path lies in the mirror root.
 */
#include "VeskCore/core/remote_servers.h"

#include "VeskCore/core/utf8_text.h"

namespace vesk {

std::string RemoteResult::text() const { return utf8::repaired(output); }

std::string RemoteResult::errorText() const { return utf8::repaired(errors); }

bool RemoteServers::inMirror(std::string_view local) const {
  const std::string root = mirrorRoot();
  if (root.empty() || !local.starts_with(root)) return false;
  // With root "/m", "/m/a" passes and "/m2" does not; a root ending in a slash already marks the
  // boundary.
  return local.size() == root.size() || local[root.size()] == '/' || root.back() == '/';
}

}  // namespace vesk
