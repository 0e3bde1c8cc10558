#include "VeskCore/text/file_index.h"

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <thread>
#include <unordered_set>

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

enum class RecordKind : std::uint8_t { skipped, file, nested };

// Below this many records a share is not worth a thread.
constexpr std::size_t kShareMinimum = 8192;

std::size_t workerCount() { return std::max(1u, std::thread::hardware_concurrency()); }

// One git record: its relative path into `rel`, and whether it is excluded,
// a file, or a nested repository or submodule to follow.
RecordKind classify(std::string_view record, const ExcludeMatcher& excludes,
                    const std::unordered_set<std::string>& submodules, std::string& rel, std::string& scratch) {
  if (utf8::isValid(record)) {
    rel.assign(record);
  } else {
    rel = utf8::repaired(record);
  }
  bool isFolder = false;
  if (!rel.empty() && rel.back() == '/') {
    rel.pop_back();
    isFolder = true;
  }
  std::string_view parts = rel;
  while (!parts.empty()) {
    std::size_t slash = parts.find('/');
    std::string_view component = parts.substr(0, slash);
    if (!component.empty() && excludedComponent(excludes, component, scratch)) return RecordKind::skipped;
    if (slash == std::string_view::npos) break;
    parts.remove_prefix(slash + 1);
  }
  if (isFolder || (!submodules.empty() && submodules.count(rel) > 0)) return RecordKind::nested;
  return RecordKind::file;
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
  auto listing = Git::ran({"ls-files", "-z", "--cached", "--others", "--exclude-standard"}, dir,
                          Git::RunOptions::query(kListingTimeout));
  if (!listing || listing->status != 0) return std::nullopt;

  std::unordered_set<std::string> submodules;
  struct stat st {};
  if (stat((*top + "/.gitmodules").c_str(), &st) == 0) {
    auto stage = Git::ran({"ls-files", "-z", "--stage"}, dir, Git::RunOptions::query(kListingTimeout));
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

  // The records are read in parallel shares (each file's strings are made
  // there), then put together in git's order, following nested repositories.
  std::vector<std::string_view> records;
  {
    const std::string_view output = listing->output;
    records.reserve(static_cast<std::size_t>(std::count(output.begin(), output.end(), '\0')) + 1);
    std::string_view rest = output;
    while (!rest.empty()) {
      std::size_t nul = rest.find('\0');
      if (nul != 0) records.push_back(rest.substr(0, nul));
      if (nul == std::string_view::npos) break;
      rest.remove_prefix(nul + 1);
    }
  }
  const std::size_t count = limit == 0 ? 0 : records.size();
  std::vector<RecordKind> kinds(count);
  const std::size_t shares = std::max<std::size_t>(1, std::min<std::size_t>(workerCount(), count / kShareMinimum));
  auto shareBegin = [&](std::size_t share) { return count * share / shares; };
  auto inParallel = [&](const auto& work) {
    if (shares == 1) {
      work(0);
      return;
    }
    std::vector<std::thread> pool;
    for (std::size_t share = 1; share < shares; ++share) pool.emplace_back(work, share);
    work(0);
    for (std::thread& t : pool) t.join();
  };
  auto makeFile = [&](IndexedFile& file, const std::string& rel) {
    file.path.reserve(dir.size() + 1 + rel.size());
    file.path.append(dir).push_back('/');
    file.path.append(rel);
    if (file.path.size() >= root.size() + 1) file.relative.assign(file.path, root.size() + 1, std::string::npos);
    file.name = lastComponent(rel);
    file.root = root;
  };

  // First pass: what each record is, and how many files each share holds.
  std::vector<std::size_t> filesIn(shares, 0);
  std::vector<char> nestedIn(shares, 0);
  inParallel([&](std::size_t share) {
    std::string rel;
    std::string scratch;
    for (std::size_t i = shareBegin(share); i < shareBegin(share + 1); ++i) {
      kinds[i] = classify(records[i], excludes, submodules, rel, scratch);
      if (kinds[i] == RecordKind::file) ++filesIn[share];
      if (kinds[i] == RecordKind::nested) nestedIn[share] = 1;
    }
  });

  std::vector<IndexedFile> result;
  if (std::find(nestedIn.begin(), nestedIn.end(), 1) == nestedIn.end()) {
    // Only plain files: each share writes its files straight into their places.
    std::vector<std::size_t> offset(shares + 1, 0);
    for (std::size_t share = 0; share < shares; ++share) offset[share + 1] = offset[share] + filesIn[share];
    result.resize(std::min(offset[shares], limit));
    inParallel([&](std::size_t share) {
      std::string rel;
      std::string scratch;
      std::size_t at = offset[share];
      for (std::size_t i = shareBegin(share); i < shareBegin(share + 1) && at < result.size(); ++i) {
        if (kinds[i] != RecordKind::file) continue;
        classify(records[i], excludes, submodules, rel, scratch);
        makeFile(result[at++], rel);
      }
    });
    return result;
  }

  // Nested repositories or submodules: in order, their files standing where their entries stood.
  result.reserve(std::min(limit, count));
  std::string rel;
  std::string scratch;
  for (std::size_t i = 0; i < count; ++i) {
    if (result.size() >= limit) break;
    if (kinds[i] == RecordKind::skipped) continue;
    classify(records[i], excludes, submodules, rel, scratch);
    if (kinds[i] == RecordKind::file) {
      makeFile(result.emplace_back(), rel);
      continue;
    }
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
