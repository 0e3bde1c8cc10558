/*
 * Turns a typed word into an absolute path by splitting it into parts, settling "." and ".." from
 * left to right, and joining what is kept. absolute only supplies the home folder or cwd and
 * leaves the rest to standardized.
 */
#include "VeskCore/core/typed_path.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "VeskCore/core/vesk_paths.h"

namespace vesk::TypedPath {

namespace {

bool existsAt(const std::string& path) {
  struct stat st;
  // lstat does not follow a final link, so a dangling link still counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    auto slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > i) parts.emplace_back(path.substr(i, slash - i));
    i = slash + 1;
  }
  return parts;
}

std::string joinedPath(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

std::string standardized(const std::string& path) {
  std::vector<std::string> kept;
  for (auto& part : components(path)) {
    if (part == ".") continue;
    if (part == "..") {
      // The real parent where the folder exists, through its symbolic links.
      char resolved[PATH_MAX];
      // If /a/link points to /b/c, "/a/link/.." becomes /b, not /a. At the root nothing is kept,
      // so ".." stays there.
      if (!kept.empty() && ::realpath(joinedPath(kept).c_str(), resolved)) {
        kept = components(resolved);
      }
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(std::move(part));
  }
  std::string out = joinedPath(kept);
  if (kept.size() > 1 && kept.front() == "private") {
    // Drops the 8 characters of "/private", so /private/tmp becomes /tmp, but only if that shorter
    // path exists.
    std::string shorter = out.substr(8);
    if (existsAt(shorter)) out = shorter;
  }
  return out;
}

std::string absolute(const std::string& word, const std::string& cwd) {
  std::string path = word;
  if (word == "~" || word.rfind("~/", 0) == 0) path = VeskPaths::homeDirectory().string() + word.substr(1);
  if (path.empty() || path.front() != '/') path = cwd + "/" + path;
  return standardized(path);
}

}  // namespace vesk::TypedPath
