#include "VeskCore/core/remote_path_map.h"

#include <vector>

namespace vesk {

namespace {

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
  if (mirrorPath.size() > localRoot.size() && mirrorPath.starts_with(localRoot) &&
      mirrorPath[localRoot.size()] == '/' && !climbs(mirrorPath)) {
    return std::string(mirrorPath.substr(localRoot.size()));
  }
  return std::nullopt;
}

}  // namespace vesk
