/*
 * Turns a path reference from terminal text into files that exist. A written path is expanded into
 * absolute variants that are probed in order; when none exists, the optional search is asked for
 * known files and its hits are probed as well. The column forms take their candidates from
 * PathLinkDetector and try every one exactly before searching for any. The PathSearch functions
 * work only on lists of paths: one picks files by their trailing components, the other orders
 * them.
 */
#include "VeskCore/text/path_resolution.h"

#include <sys/stat.h>

#include <algorithm>
#include <tuple>
#include <unordered_set>

#include "VeskCore/core/unicode.h"
#include "VeskCore/text/path_link_detector.h"
#include "VeskCore/text/path_standardization.h"
#include "VeskCore/text/terminal_characters.h"

namespace vesk {

namespace {

ResolvedPath resolved(const std::string& path, bool isDirectory, const PathCandidate& candidate) {
  return ResolvedPath{path, isDirectory, candidate.line, candidate.col, candidate.range};
}

std::string appendingComponent(const std::string& base, std::string_view component) {
  if (base.empty()) return std::string(component);
  if (base.back() == '/') return base + std::string(component);
  return base + "/" + std::string(component);
}

// Trailing slashes go first, so "src/my dir/" gives "my dir". The loop keeps a lone "/", which
// then gives an empty component.
std::string_view lastComponent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::optional<bool> PathResolver::fileSystemProbe(const std::string& path) {
  struct stat info {};
  // Every stat failure counts as absent, an unreadable parent folder as much as a missing file.
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return S_ISDIR(info.st_mode);
}

std::vector<std::string> PathResolver::absoluteVariants(std::string_view path) const {
  if (path == "~") return {home};
  // The slash stays in the remainder, so with home "/h" the path "~/a" becomes "/h/a".
  if (path.substr(0, 2) == "~/") return {home + std::string(path.substr(1))};
  if (!path.empty() && path.front() == '/') {
    std::string written(path);
    return {standardizedPath(absolute ? absolute(written) : written, home)};
  }
  std::vector<std::string> variants;
  // The order here is the priority: resolveExactly stops at the first variant that exists, so the
  // working folder wins over the workspace folders. With neither set, a relative path yields no
  // variants and nothing is probed.
  if (cwd) variants.push_back(standardizedPath(appendingComponent(*cwd, path), home));
  for (const std::string& folder : workspaceFolders) {
    variants.push_back(standardizedPath(appendingComponent(folder, path), home));
  }
  return variants;
}

std::vector<std::string> PathResolver::candidatePaths(std::string_view path) const { return absoluteVariants(path); }

std::optional<ResolvedPath> PathResolver::resolveExactly(const PathCandidate& candidate) const {
  for (const std::string& variant : absoluteVariants(candidate.path)) {
    if (auto isDirectory = probe(variant)) return resolved(variant, *isDirectory, candidate);
  }
  // All leading "../" are dropped together, so "../../src/a.c" is retried as "src/a.c". The retry
  // has none left, its size no longer changes, and the recursion ends after one step.
  std::string_view shortened = candidate.path;
  while (shortened.substr(0, 3) == "../") shortened.remove_prefix(3);
  if (shortened.size() == candidate.path.size() || shortened.empty()) return std::nullopt;
  // The copy keeps line, col and range, so the result still refers to the text as it was written.
  PathCandidate retried = candidate;
  retried.path = std::string(shortened);
  return resolveExactly(retried);
}

std::vector<ResolvedPath> PathResolver::searchMatches(const PathCandidate& candidate) const {
  const std::string& path = candidate.path;
  // A plain word such as "README" is not searched, while "a.c" or "src/README" is.
  if (!search || path.starts_with("~") || path.find_first_of("./") == std::string::npos) return {};
  std::vector<ResolvedPath> found;
  for (const std::string& hit : search(path)) {
    // Hits that do not exist now are dropped; the rest keep the order the search gave them.
    if (auto isDirectory = probe(hit)) found.push_back(resolved(hit, *isDirectory, candidate));
  }
  return found;
}

std::optional<ResolvedPath> PathResolver::resolve(const PathCandidate& candidate) const {
  if (auto exact = resolveExactly(candidate)) return exact;
  auto matches = searchMatches(candidate);
  if (matches.empty()) return std::nullopt;
  return matches.front();
}

std::vector<ResolvedPath> PathResolver::resolveAll(const PathCandidate& candidate) const {
  if (auto exact = resolveExactly(candidate)) return {*exact};
  return searchMatches(candidate);
}

std::optional<ResolvedPath> PathResolver::resolve(int column, std::string_view line) const {
  auto all = resolveAll(column, line);
  if (all.empty()) return std::nullopt;
  return all.front();
}

std::vector<ResolvedPath> PathResolver::resolveAll(int column, std::string_view line) const {
  const auto candidates = PathLinkDetector::candidates(column, line);
  // A full exact pass comes first, so a later candidate that exists as written beats an earlier
  // one that could only be found by search.
  for (const PathCandidate& candidate : candidates) {
    if (auto exact = resolveExactly(candidate)) return {*exact};
  }
  for (const PathCandidate& candidate : candidates) {
    // Words with spaces between them are not searched by name unless the
    // name itself holds the space.
    if (candidate.path.find(' ') != std::string::npos &&
        lastComponent(candidate.path).find(' ') == std::string_view::npos) {
      continue;
    }
    auto matches = searchMatches(candidate);
    // Matches of different candidates are not mixed: the first candidate with any ends the loop.
    if (!matches.empty()) return matches;
  }
  return {};
}

namespace PathSearch {

std::vector<std::string> matches(std::string_view path,
                                 const std::function<std::vector<std::string>(const std::string&)>& filesNamed) {
  std::vector<std::string> parts;
  std::string_view rest = path;
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    // Empty, "." and ".." components are skipped, so "../src//a.c" leaves "src" and "a.c".
    if (!part.empty() && part != "." && part != "..") parts.emplace_back(part);
  }
  if (parts.empty()) return {};
  const std::string& name = parts.back();
  const std::vector<std::string> files = filesNamed(name);
  if (files.empty()) return {};
  // Each round drops one more leading component: "x/src/a.c" tries "/x/src/a.c", "/src/a.c", then
  // "/a.c". The leading slash forces whole components, so "/a.c" does not match "/lib/ba.c".
  for (std::size_t d = 0; d < parts.size(); ++d) {
    std::string suffix;
    for (std::size_t i = d; i < parts.size(); ++i) suffix += "/" + parts[i];
    std::vector<std::string> hits;
    for (const std::string& file : files) {
      if (file.ends_with(suffix)) hits.push_back(file);
    }
    if (hits.empty()) continue;
    // Only the name is left to compare in this round, so "src/Makefile" does not settle for
    // "/other/Makefile".
    if (d + 1 == parts.size() && name.find('.') == std::string::npos) return {};
    return hits;
  }
  return {};
}

std::vector<std::string> ranked(const std::vector<std::string>& paths, const std::set<std::string>& open,
                                const std::optional<std::string>& near) {
  std::vector<std::string> unique;
  std::unordered_set<std::string> seen;
  for (const std::string& path : paths) {
    if (seen.insert(path).second) unique.push_back(path);
  }
  std::string folder;
  // The closing slash keeps a near folder "/a/b" from also covering "/a/bc/x".
  if (near) folder = near->ends_with("/") ? *near : *near + "/";
  struct Keyed {
    int openKey, nearKey, length;
    std::string order;
    std::string path;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(unique.size());
  for (std::string& path : unique) {
    int nearKey = near && path.starts_with(folder) ? 0 : 1;
    int length = TerminalCharacters::count(path);
    std::string order = unicode::nfc(path);
    // Braced initializers run left to right, so the open lookup reads path before it is moved
    // away.
    keyed.push_back({open.count(path) ? 0 : 1, nearKey, length, std::move(order), std::move(path)});
  }
  // Smaller keys sort first, hence 0 for open or near. Paths that differ only in Unicode
  // composition can tie on all four keys and then keep their input order.
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    return std::tie(a.openKey, a.nearKey, a.length, a.order) < std::tie(b.openKey, b.nearKey, b.length, b.order);
  });
  std::vector<std::string> result;
  result.reserve(keyed.size());
  for (Keyed& k : keyed) result.push_back(std::move(k.path));
  return result;
}

}  // namespace PathSearch

}  // namespace vesk
