#include "VeskCore/text/file_index.h"

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <thread>

#include "VeskCore/git/git_runner.h"
#include "VeskCore/core/remote_servers.h"
#include "VeskCore/core/utf8_text.h"

namespace vesk {

namespace {

constexpr double kListingTimeout = 60;

std::string relativeTo(const std::string& path, const std::string& root) {
  const std::size_t cut = root.size() + 1;
  return path.size() < cut ? std::string() : path.substr(cut);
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

// The files of one listing of git's, in its order, and the entries to follow
// (nested repositories and submodules), each with the number of files before it.
struct Listing {
  std::vector<IndexedFile> files;
  std::vector<std::pair<std::size_t, std::string>> nested;
};

// Reads the records of one `ls-files -z --cached --others` run under `dir`,
// up to `limit` files. Tagged (`-t --stage`), the records are "? <path>" for
// an untracked file and "<tag> <mode> <object> <stage>\t<path>" for a
// tracked one, and gitlinks (mode 160000) are followed as submodules when
// `submodules` is set. Excluded components are tested once per folder: git
// lists a folder's files together.
Listing readListing(std::string_view output, const std::string& root, const std::string& dir,
                    const ExcludeMatcher& excludes, bool tagged, bool submodules, std::size_t limit) {
  Listing listing;
  if (limit == 0) return listing;
  listing.files.reserve(std::min(limit, static_cast<std::size_t>(std::count(output.begin(), output.end(), '\0')) + 1));
  std::string rel, scratch, folder;
  bool folderExcluded = false;
  bool folderKnown = false;
  for (std::string_view rest = output; !rest.empty() && listing.files.size() < limit;) {
    std::size_t nul = rest.find('\0');
    std::string_view record = rest.substr(0, nul);
    rest.remove_prefix(nul == std::string_view::npos ? rest.size() : nul + 1);
    bool gitlink = false;
    if (tagged) {
      if (record.size() < 3 || record[1] != ' ') continue;
      if (record[0] == '?') {
        record.remove_prefix(2);
      } else {
        std::size_t tab = record.find('\t');
        if (tab == std::string_view::npos) continue;
        gitlink = record.substr(2).starts_with("160000 ");
        record.remove_prefix(tab + 1);
      }
    }
    if (record.empty()) continue;
    if (utf8::isValid(record)) {
      rel.assign(record);
    } else {
      rel = utf8::repaired(record);
    }
    bool isFolder = false;
    if (rel.back() == '/') {
      rel.pop_back();
      isFolder = true;
    }
    std::size_t slash = rel.rfind('/');
    std::string_view parent = slash == std::string::npos ? std::string_view() : std::string_view(rel).substr(0, slash);
    if (!folderKnown || parent != folder) {
      folder.assign(parent);
      folderKnown = true;
      folderExcluded = false;
      for (std::string_view parts = parent; !parts.empty() && !folderExcluded;) {
        std::size_t next = parts.find('/');
        std::string_view component = parts.substr(0, next);
        folderExcluded = !component.empty() && excludedComponent(excludes, component, scratch);
        parts.remove_prefix(next == std::string_view::npos ? parts.size() : next + 1);
      }
    }
    std::string_view name = slash == std::string::npos ? std::string_view(rel) : std::string_view(rel).substr(slash + 1);
    if (folderExcluded || (!name.empty() && excludedComponent(excludes, name, scratch))) continue;
    if (isFolder || (gitlink && submodules)) {
      listing.nested.emplace_back(listing.files.size(), rel);
      continue;
    }
    IndexedFile& file = listing.files.emplace_back();
    file.path.reserve(dir.size() + 1 + rel.size());
    file.path.append(dir).push_back('/');
    file.path.append(rel);
    if (file.path.size() >= root.size() + 1) file.relative.assign(file.path, root.size() + 1, std::string::npos);
    file.name.assign(name);
    file.root = root;
  }
  return listing;
}

// Whether the folder declares submodules (holds a ".gitmodules").
bool declaresSubmodules(const std::optional<std::string>& top) {
  struct stat st {};
  return top && stat((*top + "/.gitmodules").c_str(), &st) == 0;
}

// The nearest of `dir` and its parents with a ".git" entry; nothing when none has one.
std::optional<std::string> nearestRepositoryFolder(std::string dir) {
  while (!dir.empty()) {
    struct stat st {};
    if (lstat((dir + "/.git").c_str(), &st) == 0) return dir;
    std::size_t slash = dir.rfind('/');
    if (slash == std::string::npos) break;
    dir.resize(slash);
  }
  return std::nullopt;
}

// The one listing of the untracked and the tracked files; tagged, with the
// tracked entries' modes.
std::vector<std::string> listingArguments(bool tagged) {
  if (tagged) return {"ls-files", "-z", "-t", "--stage", "--cached", "--others", "--exclude-standard"};
  return {"ls-files", "-z", "--cached", "--others", "--exclude-standard"};
}

// Runs one listing of git's in `dir`; nothing when git fails.
std::optional<Git::Ran> listed(const std::vector<std::string>& arguments, const std::string& dir) {
  auto run = Git::ran(arguments, dir, Git::RunOptions::query(kListingTimeout));
  if (!run || run->status != 0) return std::nullopt;
  return run;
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
  // One run of git lists the untracked files and then the tracked ones from
  // one reading of the index: two runs could each see another index (a file
  // staged between them listed twice, or not at all). Where submodules are
  // declared, the run tags its records and shows the tracked entries' modes.
  // Which form to run is judged from the folders (the nearest one with a
  // ".git" entry holds the ".gitmodules"), while git confirms the top folder
  // beside the run; a wrong judgement runs the listing once more.
  std::optional<std::string> top;
  std::thread topSide([&] { top = Git::repositoryRoot(dir); });
  const bool tagged = declaresSubmodules(nearestRepositoryFolder(dir));
  auto run = listed(listingArguments(tagged), dir);
  topSide.join();
  if (!top || !run) return std::nullopt;
  const bool submodules = declaresSubmodules(*top);
  if (submodules && !tagged) {
    run = listed(listingArguments(true), dir);
    if (!run) return std::nullopt;
  }
  Listing listing = readListing(run->output, root, dir, excludes, tagged || submodules, submodules, limit);

  // In order, the files of nested repositories and submodules standing where their entries stood.
  if (listing.nested.empty()) return std::move(listing.files);
  std::vector<IndexedFile> result;
  std::size_t taken = 0;
  auto takeUntil = [&](std::size_t end) {
    for (; taken < end && result.size() < limit; ++taken) result.push_back(std::move(listing.files[taken]));
  };
  for (const auto& [before, rel] : listing.nested) {
    takeUntil(before);
    if (result.size() >= limit) break;
    if (depth > 3) continue;
    std::string path = dir + "/" + rel;
    auto nested = projectFiles(root, path, excludes, limit - result.size(), depth + 1);
    if (nested) {
      for (IndexedFile& file : *nested) result.push_back(std::move(file));
    } else {
      bool stopped = false;
      walkInto(result, path, root, excludes, limit, std::nullopt, {}, stopped);
    }
  }
  takeUntil(listing.files.size());
  if (result.size() > limit) result.resize(limit);
  return result;
}

FileIndexer::Result FileIndexer::index(const std::vector<std::string>& roots, const ExcludeMatcher& excludes,
                                       std::size_t limit, const IsCancelled& isCancelled,
                                       const RemoteServers* servers) {
  std::vector<IndexedFile> gathered;
  for (const std::string& root : roots) {
    if (gathered.size() >= limit || (isCancelled && isCancelled())) break;
    const std::size_t room = limit - gathered.size();
    std::vector<IndexedFile> files;
    if (servers && servers->connection(root)) {
      files = walk({root}, excludes, room, std::nullopt, isCancelled);
    } else if (auto project = projectFiles(root, std::nullopt, excludes, room, 0)) {
      files = std::move(*project);
    } else {
      files = walk({root}, excludes, room, std::nullopt, isCancelled);
    }
    if (gathered.empty()) {
      gathered = std::move(files);
    } else {
      for (IndexedFile& file : files) gathered.push_back(std::move(file));
    }
  }
  Result result;
  result.reachedLimit = gathered.size() >= limit;
  if (gathered.size() > limit) gathered.resize(limit);
  result.files = std::move(gathered);
  return result;
}

}  // namespace vesk
