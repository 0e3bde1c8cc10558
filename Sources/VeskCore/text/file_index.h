// The files under the workspace's folders for quick open: git's tracked and
// untracked-but-not-ignored files for repositories (nested repositories and
// submodules included), a plain walk elsewhere and inside server mirrors.
// Runs on the caller's thread and blocks it (git runs up to 60 s each).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VeskCore/text/folder_listing.h"

namespace vesk {

class RemoteServers;

// One file of the index. Its path is kept once: the relative path and the
// name are its last bytes, and the files gathered under one root share that
// root's text, so a large index costs one allocation a file.
class IndexedFile {
 public:
  IndexedFile() = default;
  IndexedFile(std::string path, std::string root, std::string relative, std::string name);
  // A file gathered under `root`: relative is what follows the root and one
  // separator (empty when the path is shorter), name is `name`.
  IndexedFile(std::string path, std::shared_ptr<const std::string> root, std::string_view name);

  const std::string& path() const { return path_; }        // root, "/", relative as gathered
  const std::string& root() const;                         // the root folder, as the caller passed it
  std::string_view relative() const;                       // path less the root and one separator
  std::string_view name() const;                           // the last path component

  bool operator==(const IndexedFile& other) const;

 private:
  void keep(std::string_view relative, std::string_view name);

  std::string path_;
  std::shared_ptr<const std::string> root_;
  std::string own_;                // the relative path, then the name, where they aren't the path's last bytes
  std::uint32_t relativeAt_ = 0;   // where the relative path starts in path_
  std::uint32_t nameAt_ = 0;       // where the name starts in path_
  std::uint32_t ownRelative_ = 0;  // the size of the relative path in own_
  bool relativeOwn_ = false, nameOwn_ = false;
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
