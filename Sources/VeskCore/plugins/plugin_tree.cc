#include "VeskCore/plugins/plugin_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "VeskCore/core/platform/link_target.h"
#include "VeskCore/core/platform/sha256.h"
#include "VeskCore/core/unicode.h"
#include "VeskCore/core/unique_fd.h"

namespace vesk::PluginTree {

namespace {

// An incremental SHA-256 through OpenSSL.
class Digest {
 public:
  Digest() : context_(EVP_MD_CTX_new(), EVP_MD_CTX_free) { EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr); }
  void add(std::string_view bytes) { EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()); }
  std::string hex() {
    platform::SHA256Digest digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_.get(), digest.data(), &length);
    return platform::hexDigest(digest);
  }

 private:
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context_;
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
template <class Skip, class Visit, class Missed>
void walk(const std::string& root, Skip skip, Visit visit, Missed missed) {
  alignas(dirent64) thread_local char buffer[32 * 1024];
  std::vector<std::string> pending{""};
  while (!pending.empty()) {
    const std::string prefix = std::move(pending.back());
    pending.pop_back();
    const std::string folder = prefix.empty() ? root : joined(root, prefix);
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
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
        relative.resize(kept);
        relative += name;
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
}

template <class Skip, class Visit>
void walk(const std::string& root, Skip skip, Visit visit) {
  walk(root, skip, visit, [](const std::string&) {});
}

bool noSkip(const std::string&, std::string_view) { return false; }

std::string hashOf(const std::string& path, std::vector<char>& buffer) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return {};
  Digest digest;
  if (S_ISREG(status.st_mode)) {
    // Not following a link or blocking on a pipe that took the file's place since.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat opened {};
    if (fd && ::fstat(fd.get(), &opened) == 0 && S_ISREG(opened.st_mode)) {
      Digest contents;
      bool complete = true;
      for (;;) {
        const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) complete = false;
        if (n <= 0) break;
        contents.add(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
      }
      // Contents that could not be read whole count as unreadable: only the flag is hashed.
      if (complete) digest = std::move(contents);
    }
    digest.add((status.st_mode & 0111) != 0 ? "x" : "-");
  } else if (S_ISLNK(status.st_mode)) {
    if (auto destination = platform::readLinkTarget(path)) digest.add(*destination);
    digest.add("link");
  } else {
    digest.add("special");
  }
  return digest.hex();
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

Listing list(const std::filesystem::path& folder) {
  Listing listing;
  const std::string base = basePath(folder);
  const auto later = [&](const struct timespec& time) {
    const struct timespec& newest = listing.newest;
    if (time.tv_sec > newest.tv_sec || (time.tv_sec == newest.tv_sec && time.tv_nsec > newest.tv_nsec)) {
      listing.newest = time;
    }
  };
  walk(
      base, noSkip,
      [&](const std::string& relative, const struct stat& status) {
        later(status.st_mtim);
        later(status.st_ctim);
        if (isUnhashedPlace(relative)) {
          std::string line = statLine(status);
          if (S_ISLNK(status.st_mode)) line += "-" + platform::readLinkTarget(joined(base, relative)).value_or("");
          listing.covered.emplace(relative, std::move(line));
        } else if (!S_ISDIR(status.st_mode)) {
          listing.stats.emplace(relative, statLine(status));
        }
      },
      [&](const std::string& relative) { listing.missed.push_back(relative); });
  return listing;
}

namespace {

// SHA-256 hex over each path in sorted order, a zero byte, its line and a line feed.
std::string linesDigest(const std::map<std::string, std::string>& lines) {
  // ASCII paths sort as the map holds them: walked in place, with no copy, sort or lookups.
  if (std::all_of(lines.begin(), lines.end(), [](const auto& entry) { return unicode::isASCII(entry.first); })) {
    Digest digest;
    for (const auto& [path, line] : lines) {
      digest.add(path);
      digest.add(std::string_view("\0", 1));
      digest.add(line);
      digest.add("\n");
    }
    return digest.hex();
  }
  std::vector<std::string> paths;
  paths.reserve(lines.size());
  for (const auto& [path, line] : lines) paths.push_back(path);
  Digest digest;
  for (const std::string& path : sortedPaths(std::move(paths))) {
    digest.add(path);
    digest.add(std::string_view("\0", 1));
    digest.add(lines.at(path));
    digest.add("\n");
  }
  return digest.hex();
}

}  // namespace

std::string fingerprint(const Listing& listing) { return linesDigest(listing.stats); }

std::string statusFingerprint(const Listing& listing) {
  return linesDigest(listing.stats) + linesDigest(listing.covered);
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
  const auto atOrAfter = [&](long long seconds, long long nanoseconds) {
    return seconds > since.tv_sec || (seconds == since.tv_sec && nanoseconds >= since.tv_nsec);
  };
  return atOrAfter(mtime, mtimeNs) || atOrAfter(ctime, ctimeNs);
}

bool isRecent(const Listing& listing, const struct timespec& since) {
  return listing.newest.tv_sec > since.tv_sec ||
         (listing.newest.tv_sec == since.tv_sec && listing.newest.tv_nsec >= since.tv_nsec);
}

std::map<std::string, std::string> hashes(const std::filesystem::path& folder, const Listing& listing, unsigned workers) {
  std::vector<std::string> paths;
  paths.reserve(listing.stats.size());
  for (const auto& [path, line] : listing.stats) paths.push_back(path);
  return hashes(folder, std::move(paths), workers);
}

std::map<std::string, std::string> hashes(const std::filesystem::path& folder, std::vector<std::string> paths,
                                          unsigned workers) {
  const std::string base = basePath(folder);
  std::vector<std::string> results(paths.size());

  if (workers == 0) workers = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
  workers = static_cast<unsigned>(std::min<std::size_t>(workers, std::max<std::size_t>(paths.size(), 1)));
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    std::vector<char> buffer(256 * 1024);
    for (std::size_t i = next++; i < paths.size(); i = next++) results[i] = hashOf(joined(base, paths[i]), buffer);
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
  const std::string base = basePath(folder);
  const std::string inside = base == "/" ? base : base + "/";
  std::vector<std::string> out;
  // Everything, covered places too: what runs may load from any of them.
  for (const auto* lines : {&listing.stats, &listing.covered}) {
    for (const auto& [path, line] : *lines) {
      if (!S_ISLNK(modeOf(line))) continue;
      const std::string destination = basePath(joined(base, path));
      if (destination != base && !destination.starts_with(inside)) out.push_back(path);
    }
  }
  return sortedPaths(std::move(out));
}

std::vector<std::string> unreadable(const std::filesystem::path& folder) { return unreadable(folder, list(folder)); }

std::vector<std::string> unreadable(const std::filesystem::path& folder, const Listing& listing) {
  const std::string base = basePath(folder);
  std::vector<std::string> out;
  // Every folder must list whole; every file whose bytes are covered must open for reading.
  for (const std::string& relative : listing.missed) out.push_back(relative.empty() ? "." : relative);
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
  for (const auto& [path, line] : listing.stats) {
    const unsigned mode = modeOf(line);
    if (!S_ISREG(mode) && !S_ISLNK(mode)) out.push_back(path);
  }
  return sortedPaths(std::move(out));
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
  const std::string base = basePath(folder);
  const std::string inside = base == "/" ? base : base + "/";
  std::vector<std::string> links;
  std::map<std::string, std::string> places;
  for (const auto& [path, line] : listing.stats) {
    if (!S_ISLNK(modeOf(line))) continue;
    const std::string full = joined(base, path);
    const std::string destination = basePath(full);
    if (!destination.starts_with(inside)) continue;
    std::string place = destination.substr(inside.size());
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
