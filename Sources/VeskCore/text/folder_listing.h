// One folder's entries for the file tree, and the exclusion patterns that keep
// names out of listings and of the quick-open index. Values; any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <tl/expected.hpp>

namespace vesk {

struct FileEntry {
  std::string name;
  std::string path;          // folder path joined with the name
  bool isDirectory = false;  // a folder, or a link that resolves to one
  bool isSymlink = false;    // the entry itself is a symbolic link

  FileEntry() = default;
  FileEntry(std::string name_, std::string path_, bool isDirectory_, bool isSymlink_)
      : name(std::move(name_)), path(std::move(path_)), isDirectory(isDirectory_), isSymlink(isSymlink_) {}
  bool operator==(const FileEntry&) const = default;
};

// Exact names and fnmatch globs ("**/" in front dropped once). Words with "*",
// "?" or "/" are globs; everything else, brackets included, is an exact name.
class ExcludeMatcher {
 public:
  ExcludeMatcher() = default;
  explicit ExcludeMatcher(const std::vector<std::string>& patterns);

  // True when the name is an exact name, or a glob matches the name or, when
  // given, the relative path (fnmatch flags 0).
  bool excludes(std::string_view name, std::optional<std::string_view> relativePath = std::nullopt) const;
  // True when the NUL-terminated name is an exact name or a glob matches it.
  bool excludesName(const char* name, std::size_t length) const;

  const std::vector<std::string>& globs() const { return globs_; }
  bool hasExactName(std::string_view name) const { return exactNames_.find(name) != exactNames_.end(); }
  bool operator==(const ExcludeMatcher&) const = default;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_set<std::string, Hash, std::equal_to<>> exactNames_;
  std::vector<std::string> globs_;
};

// A folder that could not be opened, reported as a read-permission failure
// whatever the cause (a missing folder is not told apart).
struct FolderReadError {
  std::string path;
  int code = 0;  // errno of opendir
  std::string description() const;
  bool operator==(const FolderReadError&) const = default;
};

// Something that lists folders; the app may bring its own for server folders.
class FileSystemProviding {
 public:
  virtual ~FileSystemProviding() = default;
  virtual tl::expected<std::vector<FileEntry>, FolderReadError> list(const std::string& directory,
                                                                     const ExcludeMatcher& excludes) const = 0;
};

// The local folders, read with opendir/readdir. Stateless.
class LocalFileSystem final : public FileSystemProviding {
 public:
  LocalFileSystem() = default;
  // The folder's entries without "." and ".." and without excluded names;
  // folders first, then by the file managers' order (case-insensitive, digit
  // runs by value), stable. Fails only when the folder cannot be opened.
  tl::expected<std::vector<FileEntry>, FolderReadError> list(const std::string& directory,
                                                             const ExcludeMatcher& excludes) const override;
};

}  // namespace vesk
