/*
 * Rewrites a path by its text alone: the leading home mark is expanded, components are pushed on a
 * stack and the remaining ones are joined, so links are not followed and nothing has to exist.
 */
#include "VeskCore/text/path_standardization.h"

#include <vector>

namespace vesk {

std::string standardizedPath(std::string_view path, std::string_view home) {
  std::string expanded;
  if (path == "~" || path.substr(0, 2) == "~/") {
    expanded = std::string(home) + std::string(path.substr(1));
  } else {
    expanded = std::string(path);
  }
  if (expanded.empty()) return expanded;
  const bool absolute = expanded.front() == '/';

  std::vector<std::string_view> kept;
  std::string_view rest = expanded;
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == ".." && absolute) {
      // "/a/b/../c" becomes "/a/c"; with nothing left to pop, "/../a" becomes "/a".
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(part);
  }
  std::string result = absolute ? "/" : "";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i) result += '/';
    result += kept[i];
  }
  // Only a relative path such as "./" can end up empty here.
  if (result.empty()) result = ".";
  return result;
}

}  // namespace vesk
