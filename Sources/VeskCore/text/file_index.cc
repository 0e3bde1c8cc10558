#include "VeskCore/text/file_index.h"

#include <dirent.h>
#include <fnmatch.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <thread>

#include "VeskCore/git/git_runner.h"
#include "VeskCore/core/remote_servers.h"
#include "VeskCore/core/unique_fd.h"
#include "VeskCore/core/utf8_text.h"

namespace vesk {

namespace {

constexpr double kListingTimeout = 60;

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
  bool refused = false;  // git named a path it refuses itself: the listing names nothing here
};

// Reads the records of one `ls-files -z` run under `dir` (tracked files,
// untracked ones, or both), up to `limit` files. Tagged (`-t --stage`), the
// records are "? <path>" for an untracked file and "<tag> <mode> <object>
// <stage>\t<path>" for a tracked one, and gitlinks (mode 160000) are
// followed as submodules. Excluded components are tested once per folder:
// git lists a folder's files together.
Listing readListing(std::string_view output, const std::shared_ptr<const std::string>& root, const std::string& dir,
                    const ExcludeMatcher& excludes, bool tagged, std::size_t limit) {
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
    // Paths are checked as git's before they are joined to the folder.
    if (!Git::isGitPath(record.ends_with('/') ? record.substr(0, record.size() - 1) : record)) {
      listing.refused = true;
      return listing;
    }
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
    if (isFolder || gitlink) {
      listing.nested.emplace_back(listing.files.size(), rel);
      continue;
    }
    std::string path;
    path.reserve(dir.size() + 1 + rel.size());
    path.append(dir).push_back('/');
    path.append(rel);
    listing.files.emplace_back(std::move(path), root, name);
  }
  return listing;
}

// Whether the folder declares submodules (holds a ".gitmodules").
bool declaresSubmodules(const std::string& top) {
  struct stat st {};
  return stat((top + "/.gitmodules").c_str(), &st) == 0;
}

// Which index file git reads: the file, its times and size, and its closing
// checksum. Git replaces the index whole (a new file renamed in), so the same
// identity before and after two runs of git says both read the same index.
// Nothing when there is no index to read.
std::optional<std::string> indexIdentity(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const std::int64_t fields[] = {static_cast<std::int64_t>(st.st_dev), static_cast<std::int64_t>(st.st_ino),
                                 static_cast<std::int64_t>(st.st_size), st.st_mtim.tv_sec, st.st_mtim.tv_nsec,
                                 st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
  std::string identity(reinterpret_cast<const char*>(fields), sizeof fields);
  char tail[32];  // a SHA-1 or a SHA-256 checksum
  const off_t at = std::max<off_t>(0, st.st_size - static_cast<off_t>(sizeof tail));
  ssize_t n = ::pread(fd.get(), tail, sizeof tail, at);
  if (n < 0) return std::nullopt;
  identity.append(tail, static_cast<std::size_t>(n));
  return identity;
}

// The listing of the tracked files; tagged, with the entries' modes, where
// submodules are to be found.
std::vector<std::string> trackedArguments(bool tagged) {
  if (tagged) return {"ls-files", "-z", "-t", "--stage", "--cached"};
  return {"ls-files", "-z", "--cached"};
}

// Runs one listing of git's in `dir`; nothing when git fails.
std::optional<Git::Ran> listed(const std::vector<std::string>& arguments, const std::string& dir) {
  auto run = Git::asked(arguments, dir, Git::RunOptions::query(kListingTimeout));
  if (!run || run->status != 0) return std::nullopt;
  return run;
}

// Where git reads for a folder: the top of the work tree and the index file.
struct GitPlace {
  std::string top;
  std::string index;
};

// Git's own answer, from one run; nothing when git fails.
std::optional<GitPlace> askedPlace(const std::string& dir) {
  auto where = listed({"rev-parse", "--show-toplevel", "--git-path", "index"}, dir);
  if (!where) return std::nullopt;
  std::string_view lines = where->output;
  if (lines.ends_with('\n')) lines.remove_suffix(1);
  const std::size_t cut = lines.rfind('\n');
  if (cut == std::string_view::npos || cut == 0) return std::nullopt;
  GitPlace place{std::string(lines.substr(0, cut)), std::string(lines.substr(cut + 1))};
  if (!place.index.starts_with('/')) place.index = dir + "/" + place.index;
  return place;
}

// Where git reads when `dir` holds a `.git` folder of its own, as it
// usually does; git's answer decides.
std::optional<GitPlace> usualPlace(const std::string& dir) {
  struct stat st {};
  if (::stat((dir + "/.git").c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return GitPlace{dir, dir + "/.git/index"};
}

// Whether two paths name one folder: the same text, or one folder reached
// two ways.
bool samePlace(const std::string& a, const std::string& b) {
  if (a == b) return true;
  struct stat sa {}, sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

void walkInto(std::vector<IndexedFile>& result, const std::string& root,
              const std::shared_ptr<const std::string>& relativeRoot,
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
      std::string_view name(raw, length);
      std::string repairedName;
      if (!utf8::isValid(name)) {
        repairedName = utf8::repaired(name);
        name = repairedName;
      }
      if (excludes.excludesName(name.data(), name.size())) continue;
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
        result.emplace_back(std::move(path), relativeRoot, name);
      } else if (type == DT_DIR) {
        stack.push_back(std::move(path));
      }
    }
    closedir(dir);
  }
}

}  // namespace

IndexedFile::IndexedFile(std::string path, std::string root, std::string relative, std::string name)
    : path_(std::move(path)), root_(std::make_shared<const std::string>(std::move(root))) {
  keep(relative, name);
}

IndexedFile::IndexedFile(std::string path, std::shared_ptr<const std::string> root, std::string_view name)
    : path_(std::move(path)), root_(std::move(root)) {
  const std::size_t cut = root_ ? root_->size() + 1 : 0;
  keep(std::string_view(path_).substr(std::min(cut, path_.size())), name);
}

void IndexedFile::keep(std::string_view relative, std::string_view name) {
  const std::string_view path = path_;
  if (path.size() > UINT32_MAX || relative.size() > UINT32_MAX) throw std::length_error("IndexedFile: path too long");
  if (path.ends_with(relative)) {
    relativeAt_ = static_cast<std::uint32_t>(path.size() - relative.size());
  } else {
    relativeOwn_ = true;
    own_.assign(relative);
    ownRelative_ = static_cast<std::uint32_t>(relative.size());
  }
  if (path.ends_with(name)) {
    nameAt_ = static_cast<std::uint32_t>(path.size() - name.size());
  } else {
    nameOwn_ = true;
    own_.append(name);
  }
}

const std::string& IndexedFile::root() const {
  static const std::string none;
  return root_ ? *root_ : none;
}

std::string_view IndexedFile::relative() const {
  if (relativeOwn_) return std::string_view(own_).substr(0, ownRelative_);
  return std::string_view(path_).substr(relativeAt_);
}

std::string_view IndexedFile::name() const {
  if (nameOwn_) return std::string_view(own_).substr(ownRelative_);
  return std::string_view(path_).substr(nameAt_);
}

bool IndexedFile::operator==(const IndexedFile& other) const {
  return path_ == other.path_ && root() == other.root() && relative() == other.relative() && name() == other.name();
}

std::vector<IndexedFile> FileIndexer::walk(const std::vector<std::string>& roots, const ExcludeMatcher& excludes,
                                           std::size_t limit, const std::optional<std::string>& named,
                                           const IsCancelled& isCancelled) {
  std::vector<IndexedFile> result;
  result.reserve(4096);
  for (const std::string& root : roots) {
    bool stopped = false;
    walkInto(result, root, std::make_shared<const std::string>(root), excludes, limit, named, isCancelled, stopped);
    if (stopped) break;
  }
  return result;
}

std::optional<std::vector<IndexedFile>> FileIndexer::projectFiles(const std::string& root,
                                                                  const std::optional<std::string>& folder,
                                                                  const ExcludeMatcher& excludes, std::size_t limit,
                                                                  int depth) {
  const std::string& dir = folder ? *folder : root;
  const auto sharedRoot = std::make_shared<const std::string>(root);
  // Where git reads: asked of git first, or, where `dir` holds a `.git`
  // folder, taken as that folder and checked against git's answer, asked
  // beside the listings.
  const auto guess = usualPlace(dir);
  std::optional<GitPlace> where;
  if (!guess) {
    where = askedPlace(dir);
    if (!where) return std::nullopt;
  }
  const GitPlace& expected = guess ? *guess : *where;
  const bool submodules = declaresSubmodules(expected.top);

  // What one `ls-files --cached --others` prints, from two runs at the same
  // time: the untracked files (a walk of the whole tree, the long part) and,
  // beside it, the tracked ones, whose records are read while the walk goes
  // on. Untracked files come first, as in the single run. Each run reads the
  // index: when it was replaced while they ran (a file staged meanwhile
  // would be listed twice, or not at all), or when git reads another index
  // than the one watched, one run lists both from one reading. Where
  // submodules are declared the tracked records are tagged with their modes.
  const auto indexBefore = indexIdentity(expected.index);
  std::optional<Listing> tracked;
  std::optional<GitPlace> answered;
  std::thread trackedSide([&] {
    if (guess) answered = askedPlace(dir);
    if (auto run = listed(trackedArguments(submodules), dir)) {
      tracked = readListing(run->output, sharedRoot, dir, excludes, submodules, limit);
    }
  });
  auto untrackedRun = listed({"ls-files", "-z", "--others", "--exclude-standard"}, dir);
  trackedSide.join();
  if (guess) {
    if (!answered) return std::nullopt;
    where = std::move(answered);
  }
  if (!tracked || !untrackedRun) return std::nullopt;
  // The identity names the file (device and inode): the same before and
  // after says git read the index that was watched, and read it unchanged.
  const bool sameTop = !guess || samePlace(where->top, guess->top);
  std::vector<Listing> listings;
  if (sameTop && indexBefore && indexBefore == indexIdentity(where->index)) {
    listings.push_back(readListing(untrackedRun->output, sharedRoot, dir, excludes, false, limit));
    listings.push_back(std::move(*tracked));
    if (listings.front().refused || listings.back().refused) return std::nullopt;
  } else {
    const bool tagged = declaresSubmodules(where->top);
    std::vector<std::string> arguments = trackedArguments(tagged);
    arguments.insert(arguments.end(), {"--others", "--exclude-standard"});
    auto run = listed(arguments, dir);
    if (!run) return std::nullopt;
    listings.push_back(readListing(run->output, sharedRoot, dir, excludes, tagged, limit));
    if (listings.back().refused) return std::nullopt;
  }

  // In order, the files of nested repositories and submodules standing where their entries stood.
  std::vector<IndexedFile> result;
  for (Listing& listing : listings) {
    if (result.empty() && listing.nested.empty()) {
      result = std::move(listing.files);
      continue;
    }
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
        walkInto(result, path, sharedRoot, excludes, limit, std::nullopt, {}, stopped);
      }
    }
    takeUntil(listing.files.size());
  }
  if (result.size() > limit) result.resize(limit);
  return result;
}

FileIndexer::Result FileIndexer::index(const std::vector<std::string>& roots, const ExcludeMatcher& excludes,
                                       std::size_t limit, const IsCancelled& isCancelled,
                                       const RemoteServers* servers) {
  std::vector<IndexedFile> gathered;
  // One named "none" rather than a temporary per call: GCC 12 at -O1 takes
  // a temporary empty optional's destructor for a read of its string.
  const std::optional<std::string> none;
  for (const std::string& root : roots) {
    if (gathered.size() >= limit || (isCancelled && isCancelled())) break;
    const std::size_t room = limit - gathered.size();
    std::vector<IndexedFile> files;
    if (servers && servers->connection(root)) {
      files = walk({root}, excludes, room, none, isCancelled);
    } else if (auto project = projectFiles(root, none, excludes, room, 0)) {
      files = std::move(*project);
    } else {
      files = walk({root}, excludes, room, none, isCancelled);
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
