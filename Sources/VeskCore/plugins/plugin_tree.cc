#include "VeskCore/plugins/plugin_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <limits>
#include <memory>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "VeskCore/core/json_writing.h"
#include "VeskCore/core/platform/link_target.h"
#include "VeskCore/core/platform/sha256.h"
#include "VeskCore/core/unicode.h"
#include "VeskCore/core/unique_fd.h"

namespace vesk::PluginTree {

namespace {

// An incremental SHA-256.
class Digest {
 public:
  void add(std::string_view bytes) { stream_.update(bytes); }
  std::string hex() {
    const auto digest = stream_.finish();
    return digest ? platform::hexDigest(*digest) : std::string();
  }

 private:
  platform::SHA256Stream stream_;
};

// The folder's path with every link in it resolved; as given when that fails.
std::string basePath(const std::filesystem::path& folder) {
  std::string out;
  // realpath asks one readlink per component where weakly_canonical adds a stat each.
  if (std::unique_ptr<char, void (*)(void*)> real(::realpath(folder.c_str(), nullptr), std::free); real) {
    out = real.get();
  } else {
    std::error_code ec;
    std::filesystem::path resolved = std::filesystem::weakly_canonical(folder, ec);
    out = (ec ? folder.lexically_normal() : resolved).string();
  }
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::string joined(const std::string& base, std::string_view relative) {
  std::string out = base;
  if (out != "/") out += '/';
  out += relative;
  return out;
}

bool isSkippedAtTop(std::string_view name) {
  return std::find(skippedAtTop.begin(), skippedAtTop.end(), name) != skippedAtTop.end();
}

// Calls visit(relative path, status) for every entry below a folder, folders
// included, walking folders without following links. `skip(relative)`
// leaves an entry out with everything below it; `missed(relative)` hears of
// each folder that can't be listed whole and each entry that can't be looked
// at or named whole (a path of PATH_MAX bytes or more). Each folder is read
// through its own descriptor into one reused buffer and its entries are
// looked at relative to it: a warm scan is mostly these calls.
// It stops, listing no more, at the first entry past its bounds; which bound stopped it.
template <class Skip, class Visit, class Missed>
Listing::Cut walk(const std::string& root, Skip skip, Visit visit, Missed missed, const Bounds& bounds = {}) {
  alignas(dirent64) thread_local char buffer[32 * 1024];
  const UniqueFd top(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  std::vector<std::string> pending{""};
  std::uint64_t entries = 0;
  std::uint64_t nameBytes = 0;
  while (!pending.empty()) {
    const std::string prefix = std::move(pending.back());
    pending.pop_back();
    const std::string folder = prefix.empty() ? root : joined(root, prefix);
    // A folder put in a listed folder's place as a link is not listed through.
    UniqueFd dir = !top                ? UniqueFd()
                   : prefix.empty()    ? UniqueFd(::openat(top.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC))
                                       : openBeneath(top.get(), prefix, O_RDONLY | O_DIRECTORY | O_NONBLOCK);
    if (!dir) {
      if (errno != ENOENT && errno != ENOTDIR) missed(prefix);
      continue;
    }
    std::string relative = prefix.empty() ? std::string() : prefix + "/";
    const std::size_t kept = relative.size();
    for (;;) {
      const ssize_t got = ::getdents64(dir.get(), buffer, sizeof buffer);
      if (got < 0) missed(prefix);
      if (got <= 0) break;
      for (ssize_t at = 0; at < got;) {
        const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
        at += entry->d_reclen;
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (entries++ == bounds.mostEntries) return Listing::Cut::entries;
        if (bounds.entries && --*bounds.entries < 0) return Listing::Cut::sharedEntries;
        relative.resize(kept);
        relative += name;
        // Its name charged before anything keeps it.
        const std::uint64_t cost = nameCost(relative);
        nameBytes += cost;
        if (nameBytes > bounds.mostNameBytes) return Listing::Cut::nameBytes;
        if (bounds.nameBytes && bounds.nameBytes->fetch_sub(static_cast<std::int64_t>(cost)) < static_cast<std::int64_t>(cost)) {
          return Listing::Cut::sharedNameBytes;
        }
        if (skip(relative, name)) continue;
        // Every later step must name the entry whole.
        if (folder.size() + 1 + name.size() >= PATH_MAX) {
          missed(relative);
          continue;
        }
        struct stat status {};
        if (::fstatat(dir.get(), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
          if (errno != ENOENT) missed(relative);
          continue;
        }
        if (S_ISDIR(status.st_mode)) pending.push_back(relative);
        visit(relative, status);
      }
    }
  }
  return Listing::Cut::none;
}

template <class Skip, class Visit>
void walk(const std::string& root, Skip skip, Visit visit) {
  (void)walk(root, skip, visit, [](const std::string&) {});
}

bool noSkip(const std::string&, std::string_view) { return false; }

// The hash of an entry that lies in the folder but can't be read whole (a
// link put in the way since, a failed read): no contents, link or special
// entry hash the same, so it never matches what was approved.
std::string unreadableHash() {
  Digest digest;
  digest.add("unreadable");
  return digest.hex();
}

std::string hashOf(int root, const std::string& relative, std::vector<char>& buffer) {
  UniqueFd entry = openBeneath(root, relative, O_PATH);
  struct stat status {};
  if (!entry) return errno == ENOENT || errno == ENOTDIR ? std::string() : unreadableHash();
  if (::fstat(entry.get(), &status) != 0) return unreadableHash();
  Digest digest;
  if (S_ISREG(status.st_mode)) {
    // Not blocking on a pipe that took the file's place since.
    UniqueFd fd = openBeneath(root, relative, O_RDONLY | O_NONBLOCK);
    struct stat opened {};
    if (!fd || ::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) return unreadableHash();
    for (;;) {
      const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return unreadableHash();
      if (n == 0) break;
      digest.add(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    }
    digest.add((opened.st_mode & 0111) != 0 ? "x" : "-");
  } else if (S_ISLNK(status.st_mode)) {
    char destination[PATH_MAX];
    const ssize_t n = ::readlinkat(entry.get(), "", destination, sizeof destination);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof destination) return unreadableHash();
    digest.add(std::string_view(destination, static_cast<std::size_t>(n)));
    digest.add("link");
  } else {
    digest.add("special");
  }
  return digest.hex();
}

// The pieces of a relative path, "" and "." left out.
void appendPieces(std::string_view path, std::vector<std::string>& into) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view piece = path.substr(start, slash - start);
    if (!piece.empty() && piece != ".") into.emplace_back(piece);
    start = slash + 1;
  }
}

std::string joinedPieces(const std::vector<std::string>& pieces) {
  std::string out;
  for (const std::string& piece : pieces) out += (out.empty() ? "" : "/") + piece;
  return out;
}

// Where a link of the folder leads, relative to the folder ("" for the
// folder itself), following only the folder's own links and never stepping
// out of it on the way: nothing when the way leaves the folder at any step
// (an absolute destination, ".." above the folder), loops or can't be read.
// What lies outside can be pointed elsewhere later while everything inside
// stays as it was, so a way through it is never inside.
std::optional<std::string> destinationWithin(const std::string& base, const std::string& link) {
  constexpr int kMostHops = 40;
  std::vector<std::string> at;
  appendPieces(link, at);
  std::vector<std::string> todo;  // pieces still to walk, the next one last
  int hops = 0;
  const auto follow = [&](const std::string& relative) {
    auto destination = platform::readLinkTarget(joined(base, relative));
    if (!destination || destination->empty() || destination->front() == '/' || ++hops > kMostHops) return false;
    at.pop_back();
    std::vector<std::string> pieces;
    appendPieces(*destination, pieces);
    todo.insert(todo.end(), pieces.rbegin(), pieces.rend());
    return true;
  };
  if (at.empty() || !follow(link)) return std::nullopt;
  while (!todo.empty()) {
    std::string piece = std::move(todo.back());
    todo.pop_back();
    if (piece == "..") {
      if (at.empty()) return std::nullopt;
      at.pop_back();
      continue;
    }
    at.push_back(std::move(piece));
    const std::string relative = joinedPieces(at);
    struct stat status {};
    // A missing piece leads nowhere yet; one made later changes the listing.
    if (::lstat(joined(base, relative).c_str(), &status) == 0 && S_ISLNK(status.st_mode) && !follow(relative)) {
      return std::nullopt;
    }
  }
  return joinedPieces(at);
}

// Where a listing was made; the folder resolved now for one made by hand.
std::string listedBase(const std::filesystem::path& folder, const Listing& listing) {
  return listing.base.empty() ? basePath(folder) : listing.base;
}

}  // namespace

std::string statLine(const struct stat& s) {
  return fmt::format("{}-{}.{}-{}-{}.{}-{}-{}", static_cast<std::int64_t>(s.st_size), static_cast<std::int64_t>(s.st_mtim.tv_sec),
                     static_cast<std::int64_t>(s.st_mtim.tv_nsec), static_cast<std::uint32_t>(s.st_mode),
                     static_cast<std::int64_t>(s.st_ctim.tv_sec), static_cast<std::int64_t>(s.st_ctim.tv_nsec),
                     static_cast<std::uint64_t>(s.st_ino), static_cast<std::uint64_t>(s.st_dev));
}

std::vector<std::string> sortedPaths(std::vector<std::string> paths) {
  const bool ascii = std::all_of(paths.begin(), paths.end(), [](const std::string& p) { return unicode::isASCII(p); });
  if (ascii) {
    std::sort(paths.begin(), paths.end());
    return paths;
  }
  std::vector<std::pair<std::string, std::string>> keyed;
  keyed.reserve(paths.size());
  for (std::string& p : paths) keyed.emplace_back(unicode::nfc(p), std::move(p));
  std::sort(keyed.begin(), keyed.end());
  paths.clear();
  for (auto& [key, p] : keyed) paths.push_back(std::move(p));
  return paths;
}

std::uint64_t nameCost(std::string_view relative) { return jsonStringSize(relative); }

Listing list(const std::filesystem::path& folder, const Bounds& bounds) {
  Listing listing;
  const std::string base = basePath(folder);
  listing.base = base;
  const auto later = [&](const struct timespec& time) {
    const struct timespec& newest = listing.newest;
    if (time.tv_sec > newest.tv_sec || (time.tv_sec == newest.tv_sec && time.tv_nsec > newest.tv_nsec)) {
      listing.newest = time;
    }
  };
  listing.cutBy = walk(
      base, noSkip,
      [&](const std::string& relative, const struct stat& status) {
        later(status.st_ctim);
        if (isUnhashedPlace(relative)) {
          std::string line = statLine(status);
          if (S_ISLNK(status.st_mode)) line += "-" + platform::readLinkTarget(joined(base, relative)).value_or("");
          listing.covered.emplace(relative, std::move(line));
        } else if (!S_ISDIR(status.st_mode)) {
          listing.stats.emplace(relative, statLine(status));
        } else {
          listing.folders.emplace(relative, statLine(status));
        }
      },
      [&](const std::string& relative) { listing.missed.push_back(relative); }, bounds);
  listing.cut = listing.cutBy != Listing::Cut::none;
  return listing;
}

namespace {

// SHA-256 hex over each path of both maps (which share none) in sorted
// order, a zero byte, its line and a line feed.
std::string linesDigest(const std::map<std::string, std::string>& lines,
                        const std::map<std::string, std::string>& more = {}) {
  const auto ascii = [](const std::map<std::string, std::string>& map) {
    return std::all_of(map.begin(), map.end(), [](const auto& entry) { return unicode::isASCII(entry.first); });
  };
  const auto add = [](Digest& digest, const std::string& path, const std::string& line) {
    digest.add(path);
    digest.add(std::string_view("\0", 1));
    digest.add(line);
    digest.add("\n");
  };
  // ASCII paths sort as the maps hold them: walked in place, with no copy, sort or lookups.
  if (ascii(lines) && ascii(more)) {
    Digest digest;
    auto a = lines.begin(), b = more.begin();
    while (a != lines.end() || b != more.end()) {
      const bool first = b == more.end() || (a != lines.end() && a->first < b->first);
      const auto& entry = first ? *a++ : *b++;
      add(digest, entry.first, entry.second);
    }
    return digest.hex();
  }
  std::vector<std::string> paths;
  paths.reserve(lines.size() + more.size());
  for (const auto* map : {&lines, &more}) {
    for (const auto& [path, line] : *map) paths.push_back(path);
  }
  Digest digest;
  for (const std::string& path : sortedPaths(std::move(paths))) {
    const auto found = lines.find(path);
    add(digest, path, found != lines.end() ? found->second : more.at(path));
  }
  return digest.hex();
}

}  // namespace

std::string fingerprint(const Listing& listing) { return linesDigest(listing.stats, listing.folders); }

std::string statusFingerprint(const Listing& listing) {
  return linesDigest(listing.stats, listing.folders) + linesDigest(listing.covered);
}

unsigned modeOf(std::string_view line) {
  // size "-" mtime "." ns "-" mode "-" ...
  long long size = 0, mtime = 0, mtimeNs = 0;
  unsigned mode = 0;
  const std::string text(line.substr(0, 200));
  if (std::sscanf(text.c_str(), "%lld-%lld.%lld-%u", &size, &mtime, &mtimeNs, &mode) != 4) return 0;
  return mode;
}

std::vector<std::string> coveredFiles(const Listing& listing) {
  std::vector<std::string> out;
  for (const auto& [path, line] : listing.covered) {
    if (S_ISREG(modeOf(line))) out.push_back(path);
  }
  return out;
}

std::string dependencyFingerprint(const Listing& listing, const std::map<std::string, std::string>& fileHashes) {
  if (listing.covered.empty()) return {};
  std::map<std::string, std::string> lines = listing.covered;
  for (auto& [path, line] : lines) {
    if (!S_ISREG(modeOf(line))) continue;
    // A file that couldn't be read (gone since) counts with no bytes.
    const auto hash = fileHashes.find(path);
    line += "-";
    if (hash != fileHashes.end()) line += hash->second;
  }
  return linesDigest(lines);
}

std::string dependencyFingerprint(const std::filesystem::path& folder) {
  const Listing listing = list(folder);
  return dependencyFingerprint(listing, hashes(folder, coveredFiles(listing)));
}

std::string fullFingerprint(const std::filesystem::path& folder) {
  const Listing listing = list(folder);
  return fingerprint(listing) + "|" + dependencyFingerprint(listing, hashes(folder, coveredFiles(listing)));
}

std::string fileHash(std::string_view bytes, bool executable) {
  Digest digest;
  digest.add(bytes);
  digest.add(executable ? "x" : "-");
  return digest.hex();
}

bool isRecent(std::string_view line, const struct timespec& since) {
  // size "-" mtime "." ns "-" mode "-" ctime "." ns ...; a size may be negative.
  long long size = 0, mtime = 0, mtimeNs = 0, ctime = 0, ctimeNs = 0;
  unsigned mode = 0;
  const std::string text(line.substr(0, 200));
  if (std::sscanf(text.c_str(), "%lld-%lld.%lld-%u-%lld.%lld", &size, &mtime, &mtimeNs, &mode, &ctime, &ctimeNs) != 6) {
    return true;
  }
  // The change time tells: no writer sets it, so a modification time in the future is a change once.
  return ctime > since.tv_sec || (ctime == since.tv_sec && ctimeNs >= since.tv_nsec);
}

bool isRecent(const Listing& listing, const struct timespec& since) {
  return listing.newest.tv_sec > since.tv_sec ||
         (listing.newest.tv_sec == since.tv_sec && listing.newest.tv_nsec >= since.tv_nsec);
}

std::map<std::string, std::string> hashes(const std::filesystem::path& folder, const Listing& listing, unsigned workers) {
  std::vector<std::string> paths;
  paths.reserve(listing.stats.size());
  for (const auto& [path, line] : listing.stats) paths.push_back(path);
  return hashes(listedBase(folder, listing), std::move(paths), workers);
}

unsigned mostWorkers() { return std::clamp(std::thread::hardware_concurrency(), 1u, 8u); }

std::map<std::string, std::string> hashes(const std::filesystem::path& folder, std::vector<std::string> paths,
                                          unsigned workers) {
  const std::string base = basePath(folder);
  std::vector<std::string> results(paths.size());
  const UniqueFd root(::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root) return {};

  if (workers == 0) workers = mostWorkers();
  workers = static_cast<unsigned>(std::min<std::size_t>(workers, std::max<std::size_t>(paths.size(), 1)));
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    std::vector<char> buffer(256 * 1024);
    for (std::size_t i = next++; i < paths.size(); i = next++) results[i] = hashOf(root.get(), paths[i], buffer);
  };
  std::vector<std::thread> helpers;
  for (unsigned i = 1; i < workers; ++i) helpers.emplace_back(work);
  work();
  for (std::thread& helper : helpers) helper.join();

  std::map<std::string, std::string> out;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (!results[i].empty()) out.emplace(std::move(paths[i]), std::move(results[i]));
  }
  return out;
}

std::string treeHash(const std::map<std::string, std::string>& fileHashes) {
  std::vector<std::string> paths;
  paths.reserve(fileHashes.size());
  for (const auto& [path, hash] : fileHashes) paths.push_back(path);
  Digest digest;
  for (const std::string& path : sortedPaths(std::move(paths))) {
    digest.add(path);
    digest.add(std::string_view("\0", 1));
    digest.add(fileHashes.at(path));
  }
  return digest.hex();
}

std::vector<std::string> escapingLinks(const std::filesystem::path& folder) {
  return escapingLinks(folder, list(folder));
}

std::vector<std::string> escapingLinks(const std::filesystem::path& folder, const Listing& listing) {
  const std::string base = listedBase(folder, listing);
  std::vector<std::string> out;
  // Everything, covered places too: what runs may load from any of them.
  for (const auto* lines : {&listing.stats, &listing.covered}) {
    for (const auto& [path, line] : *lines) {
      if (S_ISLNK(modeOf(line)) && !destinationWithin(base, path)) out.push_back(path);
    }
  }
  return sortedPaths(std::move(out));
}

std::vector<std::string> unreadable(const std::filesystem::path& folder) { return unreadable(folder, list(folder)); }

std::vector<std::string> unreadable(const std::filesystem::path& folder, const Listing& listing) {
  const std::string base = listedBase(folder, listing);
  std::vector<std::string> out;
  // Every folder must list whole; every file whose bytes are covered must open for reading.
  for (const std::string& relative : listing.missed) out.push_back(relative.empty() ? "." : relative);
  if (listing.read) return sortedPaths(std::move(out));
  for (const auto* lines : {&listing.stats, &listing.covered}) {
    for (const auto& [relative, line] : *lines) {
      if (!S_ISREG(modeOf(line))) continue;
      UniqueFd fd(::open(joined(base, relative).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
      if (!fd && errno != ENOENT) out.push_back(relative);
    }
  }
  return sortedPaths(std::move(out));
}

std::vector<std::string> specialFiles(const std::filesystem::path& folder) { return specialFiles(list(folder)); }

std::vector<std::string> specialFiles(const Listing& listing) {
  std::vector<std::string> out;
  // Covered places too: what reads a pipe there gets what another process writes.
  for (const auto* lines : {&listing.stats, &listing.covered}) {
    for (const auto& [path, line] : *lines) {
      const unsigned mode = modeOf(line);
      if (!S_ISREG(mode) && !S_ISLNK(mode) && !S_ISDIR(mode)) out.push_back(path);
    }
  }
  return sortedPaths(std::move(out));
}

UniqueFd openBeneath(int root, const std::string& relative, std::uint64_t flags) {
  if (relative.empty()) return UniqueFd(::openat(root, ".", static_cast<int>(flags) | O_CLOEXEC));
  struct open_how how {};
  how.flags = flags | O_CLOEXEC | O_NOFOLLOW;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  // EAGAIN: a rename elsewhere raced the walk; tried again a bounded number of times.
  for (int attempt = 0;; ++attempt) {
    const long fd = ::syscall(SYS_openat2, root, relative.c_str(), &how, sizeof how);
    if (fd >= 0 || errno != EAGAIN || attempt == 100) return UniqueFd(static_cast<int>(fd));
  }
}

bool isOwnFolder(const std::filesystem::path& path) {
  std::string text = path.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  struct stat status {};
  return !text.empty() && ::lstat(text.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

bool isUnhashedPlace(std::string_view path) {
  if (isInSkippedFolder(path)) return true;
  std::size_t start = 0;
  while (start < path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (path.substr(start, slash - start) == ".DS_Store") return true;
    start = slash + 1;
  }
  return false;
}

std::vector<LinkInto> linksIntoUnhashedPlaces(const std::filesystem::path& folder) {
  return linksIntoUnhashedPlaces(folder, list(folder));
}

std::vector<LinkInto> linksIntoUnhashedPlaces(const std::filesystem::path& folder, const Listing& listing) {
  const std::string base = listedBase(folder, listing);
  std::vector<std::string> links;
  std::map<std::string, std::string> places;
  for (const auto& [path, line] : listing.stats) {
    if (!S_ISLNK(modeOf(line))) continue;
    auto destination = destinationWithin(base, path);
    if (!destination || destination->empty()) continue;
    std::string place = std::move(*destination);
    if (!isUnhashedPlace(place)) continue;
    links.push_back(path);
    places.emplace(path, std::move(place));
  }
  std::vector<LinkInto> out;
  for (std::string& link : sortedPaths(std::move(links))) {
    std::string place = places.at(link);
    out.push_back(LinkInto{std::move(link), std::move(place)});
  }
  return out;
}

bool isInSkippedFolder(std::string_view path) {
  std::size_t start = 0;
  while (start < path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view piece = path.substr(start, slash - start);
    if (!piece.empty() && piece != ".") return isSkippedAtTop(piece);
    start = slash + 1;
  }
  return false;
}

}  // namespace vesk::PluginTree
