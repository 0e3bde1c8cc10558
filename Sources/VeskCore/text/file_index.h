// The files under the workspace's folders for quick open: git's tracked and
// untracked-but-not-ignored files for repositories (nested repositories and
// submodules included), a plain walk elsewhere and inside server mirrors.
// Runs on the caller's thread and blocks it (git runs up to 60 s each).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "VeskCore/text/folder_listing.h"

namespace vesk {

class RemoteServers;

struct IndexedFile {
  std::string path;      // root, "/", relative as gathered
  std::string root;      // the root folder, as the caller passed it
  std::string relative;  // path less the root and one separator
  std::string name;      // the last path component

  bool operator==(const IndexedFile&) const = default;
};

namespace FileIndexer {

using IsCancelled = std::function<bool()>;

struct Result {
  std::vector<IndexedFile> files;  // at most `limit`
  bool reachedLimit = false;       // `limit` or more files were found
};

// Every file under the roots, in order, excluded components left out; stops
// at the limit and, before each root, when isCancelled answers true. Roots in
// a mirror of `servers` are walked, never listed with git.
Result index(const std::vector<std::string>& roots, const ExcludeMatcher& excludes, std::size_t limit,
             const IsCancelled& isCancelled, const RemoteServers* servers = nullptr);

// The plain depth-first walk: regular files and links (never followed), in
// directory order; the limit and isCancelled are tested before each folder.
// With `named`, only files of exactly that name.
std::vector<IndexedFile> walk(const std::vector<std::string>& roots, const ExcludeMatcher& excludes, std::size_t limit,
                              const std::optional<std::string>& named = std::nullopt,
                              const IsCancelled& isCancelled = {});

// The files git lists for the repository holding `folder` (or `root`),
// gathered under `root`; nested repositories and submodules followed to depth
// 4. Nothing when there is no repository or git fails.
std::optional<std::vector<IndexedFile>> projectFiles(const std::string& root, const std::optional<std::string>& folder,
                                                     const ExcludeMatcher& excludes, std::size_t limit, int depth);

}  // namespace FileIndexer

}  // namespace vesk
