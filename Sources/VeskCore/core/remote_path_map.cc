/*
 * Translates between server paths and the folders of a local mirror by text alone, never asking
 * the file system. Component walks share one splitter that ignores empty components. The two
 * directions treat dots differently: on the way into the mirror they are dropped, on the way back
 * they make the path refused. The RemoteMirror functions derive a mirror folder from the
 * environment and a destination, and the map they build carries that folder as the root the
 * methods compare against.
 */
#include "VeskCore/core/remote_path_map.h"

#include <vector>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "VeskCore/core/environment.h"
#include "VeskCore/core/platform/sha256.h"
#include "VeskCore/core/vesk_paths.h"

namespace vesk {

namespace {

// Calls f for each non-empty component, so "/a//b/" yields "a" and "b". The views point into the
// caller's text and last only as long as it does.
template <class F>
void eachComponent(std::string_view path, F&& f) {
  while (!path.empty()) {
    std::size_t slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    if (!part.empty()) f(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
}

}  // namespace

// A ".." with nothing left to remove is ignored, so the result cannot rise above the root:
// "/a/../../b" keeps a, drops it, ignores the second ".." and ends as "/b".
std::string RemotePathMap::lexical(std::string_view path) {
  std::vector<std::string_view> kept;
  eachComponent(path, [&](std::string_view part) {
    if (part == ".") return;
    if (part == "..") {
      if (!kept.empty()) kept.pop_back();
      return;
    }
    kept.push_back(part);
  });
  std::string out = "/";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(kept[i]);
  }
  return out;
}

bool RemotePathMap::climbs(std::string_view path) {
  bool found = false;
  eachComponent(path, [&](std::string_view part) { found = found || part == "." || part == ".."; });
  return found;
}

// A ".." is dropped here, not applied: "/a/../b" maps to localRoot + "/a/b". Use lexical first
// where the parent step should count.
std::string RemotePathMap::local(std::string_view serverPath) const {
  std::string out = localRoot;
  eachComponent(serverPath, [&](std::string_view part) {
    if (part == "." || part == "..") return;
    out.push_back('/');
    out.append(part);
  });
  return out;
}

std::optional<std::string> RemotePathMap::remote(std::string_view mirrorPath) const {
  if (mirrorPath == localRoot) return std::string("/");
  // The slash test keeps a sibling out: with localRoot "/m/box", "/m/box2/x" shares the prefix but
  // is no mirror path. The size test must come first, as it makes the index valid.
  if (mirrorPath.size() > localRoot.size() && mirrorPath.starts_with(localRoot) &&
      mirrorPath[localRoot.size()] == '/' && !climbs(mirrorPath)) {
    return std::string(mirrorPath.substr(localRoot.size()));
  }
  return std::nullopt;
}

bool RemotePathMap::contains(std::string_view local) const {
  if (local != localRoot && !(local.size() > localRoot.size() && local.starts_with(localRoot) &&
                              local[localRoot.size()] == '/')) {
    return false;
  }
  return !climbs(local);
}

std::string RemotePathMap::remoteText(std::string_view text) const {
  const std::string needle = localRoot + "/";
  std::string out;
  std::size_t at = 0;
  while (true) {
    std::size_t found = text.find(needle, at);
    if (found == std::string_view::npos) break;
    // Copies the text before the match, then one "/" for the whole needle. A localRoot without a
    // following slash stays as it is.
    out.append(text.substr(at, found - at));
    out.push_back('/');
    at = found + needle.size();
  }
  out.append(text.substr(at));
  return out;
}

namespace RemoteMirror {

namespace {

// Letters, marks and digits of every script.
bool isAlphanumeric(UChar32 c) {
  return (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

}  // namespace

std::string root() {
  if (auto home = environmentValue("VESK_HOME")) return (std::filesystem::path(*home) / "Remote.noindex").string();
  return (VeskPaths::homeDirectory() / "Library/Caches/Vesk/Remote.noindex").string();
}

std::string key(std::string_view destination) {
  std::string mapped;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(destination.data());
  const auto length = static_cast<std::int32_t>(destination.size());
  std::int32_t i = 0;
  while (i < length) {
    std::int32_t start = i;
    UChar32 c;
    // U8_NEXT moves i past one character and sets c negative for an ill-formed sequence, which
    // then becomes a single "_".
    U8_NEXT(bytes, i, length, c);
    if (c >= 0 && (isAlphanumeric(c) || c == '-' || c == '.' || c == '_')) {
      mapped.append(destination.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    } else {
      mapped.push_back('_');
    }
  }
  // Empty, "." and ".." would name the mirror root or its parent, not a folder in it.
  if (mapped == destination && !mapped.empty() && mapped != "." && mapped != "..") return mapped;
  // The digest is of the unmapped destination, so "a@b" and "a:b" get different folders though
  // both map to "a_b".
  return mapped + "-" + platform::hexDigest(platform::sha256(destination), 4);
}

std::string localRoot(std::string_view destination) {
  return (std::filesystem::path(root()) / key(destination)).string();
}

RemotePathMap map(std::string_view destination) {
  return RemotePathMap{std::string(destination), localRoot(destination)};
}

}  // namespace RemoteMirror

}  // namespace vesk
