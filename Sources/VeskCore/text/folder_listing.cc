/*
 * Reads one folder with opendir/readdir, drops the names an ExcludeMatcher rejects and returns the
 * rest sorted. The matcher splits its patterns once, at construction, into a hash set of exact
 * names and a list of globs, so a check tries the cheap set before it runs fnmatch. An entry
 * carries its name in two spellings: a repaired one, used for matching, display and sorting, and
 * the raw bytes inside the path.
 */
#include "VeskCore/text/folder_listing.h"

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "VeskCore/core/natural_order.h"
#include "VeskCore/core/utf8_text.h"

namespace vesk {

ExcludeMatcher::ExcludeMatcher(const std::vector<std::string>& patterns) {
  for (const std::string& pattern : patterns) {
    std::string_view rest = pattern;
    if (rest.starts_with("**/")) rest.remove_prefix(3);
    if (rest.find_first_of("*?/") != std::string_view::npos) {
      globs_.emplace_back(rest);
    } else {
      exactNames_.emplace(rest);
    }
  }
}

bool ExcludeMatcher::excludes(std::string_view name, std::optional<std::string_view> relativePath) const {
  if (exactNames_.find(name) != exactNames_.end()) return true;
  if (globs_.empty()) return false;
  // fnmatch needs NUL-terminated strings, which a string_view does not promise, so both are copied
  // once before the loop.
  std::string n(name);
  std::optional<std::string> rel;
  if (relativePath) rel.emplace(*relativePath);
  for (const std::string& glob : globs_) {
    if (fnmatch(glob.c_str(), n.c_str(), 0) == 0) return true;
    if (rel && fnmatch(glob.c_str(), rel->c_str(), 0) == 0) return true;
  }
  return false;
}

bool ExcludeMatcher::excludesName(const char* name, std::size_t length) const {
  if (!exactNames_.empty() && exactNames_.find(std::string_view(name, length)) != exactNames_.end()) return true;
  for (const std::string& glob : globs_) {
    if (fnmatch(glob.c_str(), name, 0) == 0) return true;
  }
  return false;
}

std::string FolderReadError::description() const {
  return "You don't have permission to read the folder \"" + path + "\".";
}

tl::expected<std::vector<FileEntry>, FolderReadError> LocalFileSystem::list(const std::string& directory,
                                                                            const ExcludeMatcher& excludes) const {
  DIR* dir = opendir(directory.c_str());
  if (dir == nullptr) return tl::unexpected(FolderReadError{directory, errno});
  const bool endsWithSlash = !directory.empty() && directory.back() == '/';
  std::vector<FileEntry> entries;
  while (dirent* e = readdir(dir)) {
    const char* raw = e->d_name;
    std::size_t length = std::strlen(raw);
    if ((length == 1 && raw[0] == '.') || (length == 2 && raw[0] == '.' && raw[1] == '.')) continue;
    std::string name = utf8::repaired(std::string_view(raw, length));
    if (excludes.excludesName(name.c_str(), name.size())) continue;
    std::string path = directory;
    if (!endsWithSlash) path.push_back('/');
    path.append(raw, length);  // the real name on disk, so the path opens
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      // Some file systems leave the type out: ask for it.
      struct stat st {};
      // lstat describes the link itself, where stat would describe its target, so a link still
      // reaches the DT_LNK branch below.
      if (lstat(path.c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode)) type = DT_LNK;
        else if (S_ISDIR(st.st_mode)) type = DT_DIR;
        else if (S_ISREG(st.st_mode)) type = DT_REG;
      }
    }
    bool isDirectory = false;
    bool isSymlink = false;
    if (type == DT_LNK) {
      isSymlink = true;
      struct stat st {};
      // stat follows the link. A dangling link fails here and is listed as a link that is not a
      // folder.
      isDirectory = stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    } else if (type == DT_DIR) {
      isDirectory = true;
    }
    entries.emplace_back(std::move(name), std::move(path), isDirectory, isSymlink);
  }
  closedir(dir);
  std::stable_sort(entries.begin(), entries.end(), [](const FileEntry& a, const FileEntry& b) {
    if (a.isDirectory != b.isDirectory) return a.isDirectory;
    return NaturalOrder::less(a.name, b.name);
  });
  return entries;
}

}  // namespace vesk
