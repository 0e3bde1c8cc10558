// Deciding which file a reference found in terminal text names: PathResolver
// tries the written path against the terminal's folder, the workspace folders
// and the home folder, then asks a caller's search for known files;
// PathSearch matches and ranks such files. The resolver reaches the file
// system only through the functions it is given. Values; any thread, as long
// as the given functions may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "VeskCore/text/path_candidate.h"

namespace vesk {

struct ResolvedPath {
  std::string path;  // the path that exists
  bool isDirectory = false;
  std::optional<std::int64_t> line;
  std::optional<std::int64_t> col;
  CharacterRange range;

  bool operator==(const ResolvedPath&) const = default;
};

struct PathResolver {
  // Whether something exists at an absolute path: absent when nothing does,
  // true for a folder, false for anything else.
  using Probe = std::function<std::optional<bool>(const std::string&)>;
  // Absolute paths of known files that may match a written path.
  using Search = std::function<std::vector<std::string>(const std::string&)>;
  // Applied to an absolute path before it is probed.
  using Absolute = std::function<std::string(const std::string&)>;

  std::optional<std::string> cwd;  // the terminal's working folder
  std::vector<std::string> workspaceFolders;
  std::string home;
  Probe probe = fileSystemProbe;
  Search search;      // empty: no search available
  Absolute absolute;  // empty: absolute paths are probed as written

  // The local file system, following a final symbolic link.
  static std::optional<bool> fileSystemProbe(const std::string& path);

  // The existing file or folder a candidate names, or absent: the written
  // path first, then the first existing search match.
  std::optional<ResolvedPath> resolve(const PathCandidate& candidate) const;
  // The exact result alone when there is one, else every existing search match.
  std::vector<ResolvedPath> resolveAll(const PathCandidate& candidate) const;
  // The first of resolveAll(column, line), or absent.
  std::optional<ResolvedPath> resolve(int column, std::string_view line) const;
  // The references under a column of a line, tried in order: the first that
  // exists as written, else the first with existing search matches.
  std::vector<ResolvedPath> resolveAll(int column, std::string_view line) const;
  // The absolute paths probed for a written path, in order.
  std::vector<std::string> candidatePaths(std::string_view path) const;

  std::optional<ResolvedPath> resolveExactly(const PathCandidate& candidate) const;
  std::vector<ResolvedPath> searchMatches(const PathCandidate& candidate) const;
  std::vector<std::string> absoluteVariants(std::string_view path) const;
};

namespace PathSearch {

// The known files that end with the longest trailing part of the written
// path; filesNamed answers the known files of one name and is called once.
// A bare name without "." that matches only by name gives nothing.
std::vector<std::string> matches(std::string_view path,
                                 const std::function<std::vector<std::string>(const std::string&)>& filesNamed);

// Without duplicates, best first: open files, then files below near, then
// shorter paths, then by text.
std::vector<std::string> ranked(const std::vector<std::string>& paths, const std::set<std::string>& open,
                                const std::optional<std::string>& near);

}  // namespace PathSearch

}  // namespace vesk
