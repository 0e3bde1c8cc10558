#include "VeskCore/text/file_index.h"

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <cstring>
#include <unordered_set>

#include "VeskCore/git/git_runner.h"
#include "VeskCore/remote/remote_registry.h"
#include "VeskCore/text/utf8_repair.h"

namespace vesk {

namespace {

constexpr double kListingTimeout = 60;

std::string relativeTo(const std::string& path, const std::string& root) {
  const std::size_t cut = root.size() + 1;
  return path.size() < cut ? std::string() : path.substr(cut);
}

std::string lastComponent(std::string_view rel) {
  std::size_t slash = rel.rfind('/');
  return std::string(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
}

// One name of a git path: an exact name or a glob match hides it.
bool excludedComponent(const ExcludeMatcher& excludes, std::string_view component, std::string& scratch) {
  if (excludes.hasExactName(component)) return true;
  if (excludes.globs().empty()) return false;
  scratch.assign(component);
  for (const std::string& glob : excludes.globs()) {
    if (fnmatch(glob.c_str(), scratch.c_str(), 0) == 0) return true;
  }
  return false;
}

void walkInto(std::vector<IndexedFile>& result, const std::string& root, const std::string& relativeRoot,
              const ExcludeMatcher& excludes, std::size_t limit, const std::optional<std::string>& named,
              const FileIndexer::IsCancelled& isCancelled, bool& stopped) {
  std::vector<std::string> stack{root};
  while (!stack.empty()) {
    std::string folder = std::move(stack.back());
    stack.pop_back();
    if (result.size() >= limit || (isCancelled && isCancelled())) {
      stopped = true;
      return;
    }
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) continue;
    while (dirent* e = readdir(dir)) {
      const char* raw = e->d_name;
      const std::size_t length = std::strlen(raw);
      if (raw[0] == '.' && (length == 1 || (length == 2 && raw[1] == '.'))) continue;
      std::string name = utf8::repaired(std::string_view(raw, length));
      if (excludes.excludesName(name.c_str(), name.size())) continue;
      unsigned char type = e->d_type;
      std::string path;
      path.reserve(folder.size() + 1 + length);
      path.append(folder).push_back('/');
      path.append(raw, length);
      if (type == DT_UNKNOWN) {
        // Some file systems leave the type out: ask for it.
        struct stat st {};
        if (lstat(path.c_str(), &st) == 0) {
          if (S_ISREG(st.st_mode)) type = DT_REG;
          else if (S_ISLNK(st.st_mode)) type = DT_LNK;
          else if (S_ISDIR(st.st_mode)) type = DT_DIR;
        }
      }
      if (type == DT_REG || type == DT_LNK) {
        if (named && *named != name) continue;
        IndexedFile file;
        file.relative = relativeTo(path, relativeRoot);
        file.path = std::move(path);
        file.root = relativeRoot;
        file.name = std::move(name);
        result.push_back(std::move(file));
      } else if (type == DT_DIR) {
        stack.push_back(std::move(path));
      }
    }
    closedir(dir);
  }
}

}  // namespace

std::vector<IndexedFile> FileIndexer::walk(const std::vector<std::string>& roots, const ExcludeMatcher& excludes,
                                           std::size_t limit, const std::optional<std::string>& named,
                                           const IsCancelled& isCancelled) {
  std::vector<IndexedFile> result;
  result.reserve(4096);
  for (const std::string& root : roots) {
    bool stopped = false;
    walkInto(result, root, root, excludes, limit, named, isCancelled, stopped);
    if (stopped) break;
  }
  return result;
}

std::optional<std::vector<IndexedFile>> FileIndexer::projectFiles(const std::string& root,
                                                                  const std::optional<std::string>& folder,
                                                                  const ExcludeMatcher& excludes, std::size_t limit,
                                                                  int depth) {
  const std::string& dir = folder ? *folder : root;
  auto top = Git::repositoryRoot(dir);
  if (!top) return std::nullopt;
  auto listing = Git::ran({"ls-files", "-z", "--cached", "--others", "--exclude-standard"}, dir, kListingTimeout);
  if (!listing || listing->status != 0) return std::nullopt;

  std::unordered_set<std::string> submodules;
  struct stat st {};
  if (stat((*top + "/.gitmodules").c_str(), &st) == 0) {
    auto stage = Git::ran({"ls-files", "-z", "--stage"}, dir, kListingTimeout);
    if (stage && stage->status == 0) {
      std::string_view rest = stage->output;
      while (!rest.empty()) {
        std::size_t nul = rest.find('\0');
        std::string_view record = rest.substr(0, nul);
        if (record.starts_with("160000 ")) {
          std::size_t tab = record.find('\t');
          if (tab != std::string_view::npos) submodules.insert(utf8::repaired(record.substr(tab + 1)));
        }
        if (nul == std::string_view::npos) break;
        rest.remove_prefix(nul + 1);
      }
    }
  }

  std::vector<IndexedFile> result;
  std::string scratch;
  std::string_view rest = listing->output;
  const std::size_t cut = root.size() + 1;
  while (!rest.empty()) {
    std::size_t nul = rest.find('\0');
    std::string_view record = rest.substr(0, nul);
    rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
    if (record.empty()) continue;
    if (result.size() >= limit) break;
    std::string rel = utf8::repaired(record);
    bool isFolder = false;
    if (rel.back() == '/') {
      rel.pop_back();
      isFolder = true;
    }
    bool excluded = false;
    std::string_view parts = rel;
    while (!parts.empty()) {
      std::size_t slash = parts.find('/');
      std::string_view component = parts.substr(0, slash);
      if (!component.empty() && excludedComponent(excludes, component, scratch)) {
        excluded = true;
        break;
      }
      if (slash == std::string_view::npos) break;
      parts.remove_prefix(slash + 1);
    }
    if (excluded) continue;
    std::string path;
    path.reserve(dir.size() + 1 + rel.size());
    path.append(dir).push_back('/');
    path.append(rel);
    if (isFolder || (!submodules.empty() && submodules.count(rel) > 0)) {
      if (depth > 3) continue;
      auto nested = projectFiles(root, path, excludes, limit - result.size(), depth + 1);
      if (nested) {
        for (IndexedFile& file : *nested) result.push_back(std::move(file));
      } else {
        bool stopped = false;
        walkInto(result, path, root, excludes, limit, std::nullopt, {}, stopped);
      }
      continue;
    }
    IndexedFile file;
    file.relative = path.size() < cut ? std::string() : path.substr(cut);
    file.name = lastComponent(rel);
    file.path = std::move(path);
    file.root = root;
    result.push_back(std::move(file));
  }
  return result;
}

FileIndexer::Result FileIndexer::index(const std::vector<std::string>& roots, const ExcludeMatcher& excludes,
                                       std::size_t limit, const IsCancelled& isCancelled) {
  std::vector<IndexedFile> gathered;
  for (const std::string& root : roots) {
    if (gathered.size() >= limit || (isCancelled && isCancelled())) break;
    const std::size_t room = limit - gathered.size();
    std::vector<IndexedFile> files;
    if (RemoteRegistry::shared().connection(root)) {
      files = walk({root}, excludes, room, std::nullopt, isCancelled);
    } else if (auto project = projectFiles(root, std::nullopt, excludes, room, 0)) {
      files = std::move(*project);
    } else {
      files = walk({root}, excludes, room, std::nullopt, isCancelled);
    }
    for (IndexedFile& file : files) gathered.push_back(std::move(file));
  }
  Result result;
  result.reachedLimit = gathered.size() >= limit;
  if (gathered.size() > limit) gathered.resize(limit);
  result.files = std::move(gathered);
  return result;
}

}  // namespace vesk
