/*
 * Unpacks a zip in two passes over one open file: the first collects and checks the whole listing
 * before anything is written, the second compares each entry with that listing and writes it.
 * Files go through descriptors of folders opened without following links, and symbolic links are
 * made last, then followed to see that they stay inside. resolveInside does that following and
 * serves the folder scan as well. ScratchFolder provides a private folder that removes itself, and
 * run starts an outside program with an environment stripped of zip options.
 */
#include "VeskCore/plugins/plugin_archive.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <set>

#include "VeskCore/core/platform/link_target.h"
#include "VeskCore/core/process_run.h"
#include "VeskCore/core/unique_fd.h"
#include "VeskCore/core/utf8_text.h"
#include "VeskCore/core/uuid.h"
#include "VeskCore/plugins/plugin_tree.h"

// POSIX leaves this declaration to the program. run reads it to build the environment of the child
// process.
extern char** environ;

namespace vesk::PluginArchive {

namespace {

namespace fs = std::filesystem;

// How many links one destination may pass through, as the kernel allows.
constexpr int kMaxLinks = 40;

// The parts of a path between "/" characters, empty ones and "." dropped.
std::vector<std::string> partsOf(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  // The bound includes path.size(), and the last part sets start one past it, which ends the loop.
  // "a//./b/" gives "a" and "b"; ".." is kept for the callers to judge.
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view part = path.substr(start, slash - start);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    start = slash + 1;
  }
  return parts;
}

// Joins the first count parts. As empty parts and "." are gone, "./a//b" and "a/b" give the same
// text, which makes the result usable as a key for a place in the tree.
std::string joinedParts(const std::vector<std::string>& parts, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out;
}

Problem problem(Problem::Kind kind, std::string entry = {}, std::uint64_t count = 0) {
  return Problem{kind, std::move(entry), count, {}};
}

// For a failed system call. The code is passed in by the caller, so errno is read before other
// work can change it.
Problem unwritable(std::string call, std::string path, int code) {
  return Problem{Problem::Kind::unwritable, {}, 0, SystemError{std::move(call), std::move(path), code}};
}

// One entry as the listing gave it.
struct Entry {
  std::string name;
  unsigned type = 0;  // AE_IFREG, AE_IFDIR, AE_IFLNK or another kind
  std::uint64_t size = 0;
  std::string link;  // a link's destination text
  mode_t mode = 0;
  // Used in the second pass to notice an archive that changed after its listing was checked; a new
  // field takes part in that comparison by itself.
  bool operator==(const Entry&) const = default;
};

// One pass over the archive in an open file, from its start.
class Reader {
 public:
  // A failed open leaves the archive null, so opened() must be asked before next().
  explicit Reader(int fd) : archive_(archive_read_new()) {
    if (!archive_) return;
    archive_read_support_format_zip_seekable(archive_);
    // Both passes share one descriptor and its position, so each has to go back to the start.
    // libarchive doesn't close a descriptor given this way; it stays with the caller.
    if (::lseek(fd, 0, SEEK_SET) != 0 || archive_read_open_fd(archive_, fd, 256 * 1024) != ARCHIVE_OK) {
      archive_read_free(archive_);
      archive_ = nullptr;
    }
  }
  ~Reader() {
    if (archive_) archive_read_free(archive_);
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  bool opened() const { return archive_ != nullptr; }
  archive* get() const { return archive_; }

  // The next entry; nothing at the end. Fails when a header can't be read
  // or names nothing.
  tl::expected<std::optional<Entry>, Problem> next() {
    archive_entry* header = nullptr;
    const int status = archive_read_next_header(archive_, &header);
    if (status == ARCHIVE_EOF) return std::nullopt;
    // A warning still leaves a usable header, so it is let through here; for entry data a warning
    // is treated as damage.
    if (status != ARCHIVE_OK && status != ARCHIVE_WARN) return tl::unexpected(problem(Problem::Kind::notZip));
    // Names are kept as stored; without a conversion to the locale's characters, as UTF-8.
    const char* name = archive_entry_pathname(header);
    if (!name) name = archive_entry_pathname_utf8(header);
    // Hard links are refused: Entry has no place for their destination, so the checks couldn't
    // look at it.
    if (!name || archive_entry_hardlink(header)) return tl::unexpected(problem(Problem::Kind::notZip));
    Entry entry;
    // The texts belong to libarchive and last only until the next header is read, hence the
    // copies.
    entry.name = name;
    entry.type = archive_entry_filetype(header);
    entry.mode = archive_entry_perm(header);
    if (entry.type == AE_IFLNK) {
      const char* link = archive_entry_symlink(header);
      if (!link) link = archive_entry_symlink_utf8(header);
      if (!link) return tl::unexpected(problem(Problem::Kind::notZip));
      entry.link = link;
      // A link counts towards the total size with the length of its destination text.
      entry.size = entry.link.size();
    } else {
      // A size the listing doesn't declare can't be held to a limit.
      if (!archive_entry_size_is_set(header) || archive_entry_size(header) < 0) {
        return tl::unexpected(problem(Problem::Kind::notZip));
      }
      entry.size = static_cast<std::uint64_t>(archive_entry_size(header));
    }
    // Kept beside the entry rather than in it, so the listing doesn't store it; it describes the
    // last header read and must be used before the next call.
    mtime_ = archive_entry_mtime_is_set(header)
                 ? std::optional<timespec>(timespec{archive_entry_mtime(header), archive_entry_mtime_nsec(header)})
                 : std::nullopt;
    return entry;
  }

  // The modification time of the entry last read, when it has one.
  const std::optional<timespec>& mtime() const { return mtime_; }

 private:
  archive* archive_;
  std::optional<timespec> mtime_;
};

bool isOutside(std::string_view name) {
  if (name.starts_with("/")) return true;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t slash = name.find('/', start);
    if (slash == std::string_view::npos) slash = name.size();
    // Any ".." part is refused, even when the path would end up inside, as in "a/../b". Only a
    // whole part counts, so "a..b" is fine.
    if (name.substr(start, slash - start) == "..") return true;
    start = slash + 1;
  }
  return false;
}

// Whether a link's text, read from the link's own folder, leaves the top.
bool textLeadsOutside(const std::vector<std::string>& linkParts, std::string_view text) {
  if (text.empty() || text.starts_with("/")) return true;
  // Starts at the depth of the link's folder. For a link at a/b/l that is 2: "../../x" climbs to 0
  // and stays inside, "../../../x" would climb once more and leaves. The subtraction needs at
  // least one part, which check has already made certain for links.
  std::size_t depth = linkParts.size() - 1;
  for (const std::string& part : partsOf(text)) {
    if (part != "..") {
      ++depth;
    } else if (depth-- == 0) {
      return true;
    }
  }
  return false;
}

// The checks on the listing, in their order.
tl::expected<void, Problem> check(const std::vector<Entry>& entries, std::size_t count, const Limits& limits) {
  // The count covers the entries past the limit too, which were counted but not stored, so it can
  // be larger than the list.
  if (count > limits.entries) return tl::unexpected(problem(Problem::Kind::tooManyFiles, {}, count));
  for (const Entry& entry : entries) {
    // A folder entry may have no parts, as "./" names the top itself. A file or link may not, and
    // the later code that takes the last part of a name relies on this.
    if (isOutside(entry.name) || (entry.type != AE_IFDIR && partsOf(entry.name).empty())) {
      return tl::unexpected(problem(Problem::Kind::outside, entry.name));
    }
    if (entry.type != AE_IFREG && entry.type != AE_IFDIR && entry.type != AE_IFLNK) {
      return tl::unexpected(problem(Problem::Kind::notPlain, entry.name));
    }
  }
  // Collected over the whole listing first, so an entry is caught whether it comes before or after
  // the link it lies under.
  std::set<std::string> links;
  for (const Entry& entry : entries) {
    if (entry.type == AE_IFLNK) links.insert(joinedParts(partsOf(entry.name), partsOf(entry.name).size()));
  }
  if (!links.empty()) {
    for (const Entry& entry : entries) {
      const std::vector<std::string> parts = partsOf(entry.name);
      // A folder of a link's name counts as lying under it.
      const std::size_t prefixes = entry.type == AE_IFLNK ? parts.size() - 1 : parts.size();
      // With a link "a" and a file "a/b", the prefix "a" is found and the archive is refused. A
      // link is tested only against its parent folders, since its full name is in the set itself.
      for (std::size_t n = 1; n <= prefixes; ++n) {
        auto link = links.find(joinedParts(parts, n));
        if (link != links.end()) return tl::unexpected(problem(Problem::Kind::insideLink, *link));
      }
    }
    for (const Entry& entry : entries) {
      // This judges the text alone and can't know what other links on the way do; unpack follows
      // the made links for that.
      if (entry.type == AE_IFLNK && textLeadsOutside(partsOf(entry.name), entry.link)) {
        return tl::unexpected(problem(Problem::Kind::linkOutside, entry.name));
      }
    }
  }
  // Of two entries of one place, which one wins is up to the unpacker: neither does.
  std::set<std::string> places;
  for (const Entry& entry : entries) {
    const std::vector<std::string> parts = partsOf(entry.name);
    // Names are compared by their parts, so "a" and "./a" are one place and the archive is
    // refused.
    if (!places.insert(joinedParts(parts, parts.size())).second) {
      return tl::unexpected(problem(Problem::Kind::damaged, entry.name));
    }
  }
  std::uint64_t total = 0;
  // The sum stays at the largest value instead of wrapping, so huge declared sizes can't add up to
  // a small total that passes the limit.
  for (const Entry& entry : entries) total = entry.size > UINT64_MAX - total ? UINT64_MAX : total + entry.size;
  if (total > limits.bytes) return tl::unexpected(problem(Problem::Kind::tooBig, {}, total));
  return {};
}

bool isLeftOut(const std::vector<std::string>& parts) {
  // The first name is matched only at the top, the second at any depth. Such entries are skipped
  // when writing, but they still go through the checks and count towards the limits.
  if (!parts.empty() && parts.front() == "__MACOSX") return true;
  return std::find(parts.begin(), parts.end(), ".DS_Store") != parts.end();
}

// Writes below one folder, never through a link: every folder on the way is
// opened without following links.
class Writer {
 public:
  Writer(fs::path top, UniqueFd topFd) : top_(std::move(top)), topFd_(std::move(topFd)) {}

  // The folder of the first `count` parts, made as needed; its descriptor
  // stays valid until the next call.
  tl::expected<int, Problem> folder(const std::vector<std::string>& parts, std::size_t count) {
    const std::string key = joinedParts(parts, count);
    if (count == 0) return topFd_.get();
    // Archives tend to list the files of one folder together, so the last folder opened is kept
    // and the walk from the top is saved.
    if (cachedFd_ && key == cachedKey_) return cachedFd_.get();
    UniqueFd current;
    int at = topFd_.get();
    for (std::size_t i = 0; i < count; ++i) {
      const std::string shown = (top_ / joinedParts(parts, i + 1)).string();
      // An existing name is accepted here whatever it is; the open below fails unless it is a real
      // folder.
      if (::mkdirat(at, parts[i].c_str(), 0755) != 0 && errno != EEXIST) return tl::unexpected(unwritable("mkdir", shown, errno));
      UniqueFd next(::openat(at, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!next) return tl::unexpected(unwritable("open", shown, errno));
      // The next folder is opened before this assignment closes its parent, and at must be set
      // again because the old descriptor is gone.
      current = std::move(next);
      at = current.get();
    }
    // Replacing the cached descriptor closes the one handed out before, so a caller may not keep
    // it across calls.
    cachedFd_ = std::move(current);
    cachedKey_ = key;
    return cachedFd_.get();
  }

  // Clears the name in the folder for a new file or link; a folder stays and fails.
  tl::expected<void, Problem> clear(int at, const std::string& name, const std::string& shown) {
    struct stat status {};
    // A name that can't be looked at is taken as absent. If something is there after all, creating
    // the file or link fails and reports it.
    if (::fstatat(at, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return {};
    if (S_ISDIR(status.st_mode)) return tl::unexpected(unwritable("open", shown, EISDIR));
    if (::unlinkat(at, name.c_str(), 0) != 0) return tl::unexpected(unwritable("unlink", shown, errno));
    return {};
  }

  tl::expected<void, Problem> file(archive* source, const Entry& entry, const std::vector<std::string>& parts,
                                   const std::optional<timespec>& mtime, std::uint64_t& budget) {
    auto at = folder(parts, parts.size() - 1);
    if (!at) return tl::unexpected(at.error());
    const std::string shown = (top_ / joinedParts(parts, parts.size())).string();
    if (auto cleared = clear(*at, parts.back(), shown); !cleared) return cleared;
    // O_EXCL makes sure the file is a new one made here, not something that appeared after clear.
    // It is open to the owner alone until its contents are complete.
    UniqueFd out(::openat(*at, parts.back().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) return tl::unexpected(unwritable("open", shown, errno));
    // The furthest byte position any block has reached, compared with the declared size after the
    // loop.
    std::uint64_t end = 0;
    for (;;) {
      const void* block = nullptr;
      std::size_t size = 0;
      la_int64_t offset = 0;
      const int status = archive_read_data_block(source, &block, &size, &offset);
      if (status == ARCHIVE_EOF) break;
      // A warning here is a bad checksum or a length that doesn't match.
      if (status != ARCHIVE_OK || offset < 0) return tl::unexpected(problem(Problem::Kind::damaged, entry.name));
      const std::uint64_t blockEnd = static_cast<std::uint64_t>(offset) + size;
      // Never more than declared: a listing that understates an entry stops here.
      if (blockEnd > entry.size || size > budget) return tl::unexpected(problem(Problem::Kind::damaged, entry.name));
      // The budget is shared by all files of the archive, so the bytes really written are held to
      // the total limit as well, whatever the listing declared.
      budget -= size;
      const char* bytes = static_cast<const char*>(block);
      std::size_t done = 0;
      while (done < size) {
        // Each block goes to the offset it names, and a short write continues where it stopped.
        const ssize_t n = ::pwrite(out.get(), bytes + done, size - done, offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        // A write of zero bytes is turned into an error, as the loop would otherwise go round
        // without end.
        if (n <= 0) return tl::unexpected(unwritable("write", shown, n < 0 ? errno : EIO));
        done += static_cast<std::size_t>(n);
      }
      end = std::max(end, blockEnd);
    }
    // Catches data that ends early. With 10 bytes declared, a block reaching byte 12 has failed
    // above, and an end at 8 fails here.
    if (end != entry.size) return tl::unexpected(problem(Problem::Kind::damaged, entry.name));
    // A last block without bytes can raise the end without writing anything; this gives the file
    // its full length.
    if (::ftruncate(out.get(), static_cast<off_t>(entry.size)) != 0) return tl::unexpected(unwritable("write", shown, errno));
    // Group and others never get write access; the owner always may read and write.
    ::fchmod(out.get(), (entry.mode & 0755) | 0600);
    if (mtime) {
      // The access time is left as it is. This has to follow the last write, which would set the
      // modification time again.
      const timespec times[2] = {{0, UTIME_OMIT}, *mtime};
      ::futimens(out.get(), times);
    }
    return {};
  }

  // Writes the destination text as stored and doesn't judge it; unpack checks each link once all
  // of them exist.
  tl::expected<void, Problem> link(const Entry& entry, const std::vector<std::string>& parts) {
    auto at = folder(parts, parts.size() - 1);
    if (!at) return tl::unexpected(at.error());
    const std::string shown = (top_ / joinedParts(parts, parts.size())).string();
    if (auto cleared = clear(*at, parts.back(), shown); !cleared) return cleared;
    if (::symlinkat(entry.link.c_str(), *at, parts.back().c_str()) != 0) return tl::unexpected(unwritable("symlink", shown, errno));
    return {};
  }

 private:
  fs::path top_;
  UniqueFd topFd_;
  // The joined path of the folder that cachedFd_ holds open; the two are always set together.
  std::string cachedKey_;
  UniqueFd cachedFd_;
};

std::string resolvedText(const fs::path& path) {
  std::error_code ec;
  fs::path resolved = fs::canonical(path, ec);
  // A path that can't be resolved, for example because it doesn't exist, is only tidied as text.
  return (ec ? path.lexically_normal() : resolved).string();
}

// The names in a folder, sorted; none when it can't be listed.
std::vector<std::string> namesIn(const std::string& path) {
  std::vector<std::string> names;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), ::closedir);
  if (!dir) return names;
  while (dirent* entry = ::readdir(dir.get())) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  // readdir gives no promised order, and the folder scan has to report the same link each time.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

// A failure in the second pass leaves what was already written in the folder; the caller is
// expected to discard it, as importFile does with its scratch folder.
tl::expected<void, Problem> unpack(const fs::path& archivePath, const fs::path& folder, const Limits& limits) {
  UniqueFd fd(::open(archivePath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat status {};
  // Not a pipe or a device, which could block or never end.
  if (!fd || ::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
    return tl::unexpected(problem(Problem::Kind::notZip));
  }

  // The listing, whole, before anything is written.
  std::vector<Entry> entries;
  // Counts every entry read, while entries stops growing at the limit.
  std::size_t count = 0;
  {
    Reader reader(fd.get());
    if (!reader.opened()) return tl::unexpected(problem(Problem::Kind::notZip));
    std::uint64_t namesLeft = limits.names;
    for (;;) {
      auto entry = reader.next();
      if (!entry) return tl::unexpected(entry.error());
      if (!*entry) break;
      // Past the limit entries are only counted, for the sentence.
      if (++count > limits.entries) continue;
      // Its name and a link's destination are charged before they are kept.
      const std::uint64_t cost = PluginTree::nameCost((*entry)->name) + (*entry)->link.size();
      // A long list of long names would fill memory before the size checks run, so names have an
      // allowance of their own, reduced entry by entry.
      if (cost > namesLeft) return tl::unexpected(problem(Problem::Kind::longNames, {}, limits.names));
      namesLeft -= cost;
      entries.push_back(std::move(**entry));
    }
  }
  // An archive without entries is reported like a file that isn't a zip.
  if (count == 0) return tl::unexpected(problem(Problem::Kind::notZip));
  if (auto checked = check(entries, count, limits); !checked) return checked;

  // The folder is resolved first because it is then opened without following a link at its end,
  // which would fail for a folder given through one.
  const std::string top = resolvedText(folder);
  UniqueFd topFd(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!topFd) return tl::unexpected(unwritable("open", top, errno));
  Writer writer(top, std::move(topFd));

  // The same entries again, with their data; links wait until every file is written.
  std::vector<std::size_t> links;
  std::uint64_t budget = limits.bytes;
  Reader reader(fd.get());
  if (!reader.opened()) return tl::unexpected(problem(Problem::Kind::notZip));
  for (std::size_t i = 0;; ++i) {
    auto next = reader.next();
    if (!next) return tl::unexpected(next.error());
    if (!*next) {
      // Fewer entries than listed means the file changed between the passes; more or different
      // ones are caught just below.
      if (i != entries.size()) return tl::unexpected(problem(Problem::Kind::damaged));
      break;
    }
    // The file may have changed since it was listed.
    if (i >= entries.size() || **next != entries[i]) return tl::unexpected(problem(Problem::Kind::damaged, (*next)->name));
    const Entry& entry = entries[i];
    const std::vector<std::string> parts = partsOf(entry.name);
    // The entry's data is left unread; libarchive skips over it when the next header is asked for.
    if (isLeftOut(parts)) continue;
    if (entry.type == AE_IFDIR) {
      auto made = writer.folder(parts, parts.size());
      if (!made) return tl::unexpected(made.error());
    } else if (entry.type == AE_IFLNK) {
      // Only the position is noted. If links were made at once, files written later could meet
      // them on their way.
      links.push_back(i);
    } else if (auto written = writer.file(reader.get(), entry, parts, reader.mtime(), budget); !written) {
      return written;
    }
  }
  for (std::size_t i : links) {
    if (auto made = writer.link(entries[i], partsOf(entries[i].name)); !made) return made;
  }
  // Once made, each link is followed through every other link.
  for (std::size_t i : links) {
    // Two links that look harmless one by one can lead out together, so this waits until all of
    // them are in place.
    if (leadsOutside(top, joinedParts(partsOf(entries[i].name), partsOf(entries[i].name).size()))) {
      return tl::unexpected(problem(Problem::Kind::linkOutside, entries[i].name));
    }
  }
  return {};
}

// Walks the path part by part as the kernel would, replacing each link by its destination. With
// root /r and a/l linking to "../b", "a/l/x" becomes /r/b/x. Links in the root path itself aren't
// looked at.
std::optional<fs::path> resolveInside(const fs::path& root, std::string_view relative) {
  if (relative.empty() || relative.starts_with("/")) return std::nullopt;
  std::string top = root.string();
  while (top.size() > 1 && top.back() == '/') top.pop_back();
  const auto pathOf = [&](const std::vector<std::string>& parts) {
    std::string out = top;
    // The slash is left out after a root of "/", so the result doesn't begin with two.
    for (const std::string& part : parts) (out += out == "/" ? "" : "/") += part;
    return out;
  };
  std::vector<std::string> parts;
  std::vector<std::string> given = partsOf(relative);
  std::deque<std::string> pending(given.begin(), given.end());
  int links = 0;
  while (!pending.empty()) {
    std::string part = std::move(pending.front());
    pending.pop_front();
    if (part == "..") {
      // Climbing above the root ends it at once, even if later parts would come back in.
      if (parts.empty()) return std::nullopt;
      // The parts hold no unresolved link at this point, so dropping the last one gives the real
      // parent folder, also after a link.
      parts.pop_back();
      continue;
    }
    parts.push_back(std::move(part));
    const std::string path = pathOf(parts);
    struct stat status {};
    // What doesn't exist is followed by its text alone.
    if (::lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) continue;
    // Links that point at each other would keep the queue filled for ever; the limit turns such a
    // loop into a failure.
    if (++links > kMaxLinks) return std::nullopt;
    auto text = platform::readLinkTarget(path);
    if (!text || text->empty() || text->starts_with("/")) return std::nullopt;
    // A link's text is read from the folder that holds it, so its own name goes and its parts are
    // put in front of what is still to come.
    parts.pop_back();
    std::vector<std::string> more = partsOf(*text);
    pending.insert(pending.begin(), more.begin(), more.end());
  }
  return fs::path(pathOf(parts));
}

// True also for what can't be followed to an end, such as a loop of links or an empty path.
bool leadsOutside(const fs::path& root, std::string_view relative) { return !resolveInside(root, relative); }

std::optional<std::string> firstLinkLeadingOutside(const fs::path& folder) {
  const std::string top = resolvedText(folder);
  // Folders still to be listed, relative to the top, where the empty text is the top itself. The
  // last one added is taken first.
  std::vector<std::string> pending{""};
  while (!pending.empty()) {
    const std::string prefix = std::move(pending.back());
    pending.pop_back();
    const std::vector<std::string> names = namesIn(prefix.empty() ? top : top + "/" + prefix);
    // Deeper folders later, in name order.
    for (auto name = names.rbegin(); name != names.rend(); ++name) {
      const std::string relative = prefix.empty() ? *name : prefix + "/" + *name;
      struct stat status {};
      if (::lstat((top + "/" + relative).c_str(), &status) != 0) continue;
      // lstat shows a linked folder as a link, so the scan doesn't enter it and can't run in
      // circles.
      if (S_ISDIR(status.st_mode)) pending.push_back(relative);
    }
    for (const std::string& name : names) {
      const std::string relative = prefix.empty() ? name : prefix + "/" + name;
      // The links of a folder are tested before its subfolders are opened, so "first" means nearer
      // the top along each branch.
      if (platform::isSymbolicLink(top + "/" + relative) && leadsOutside(top, relative)) return relative;
    }
  }
  return std::nullopt;
}

tl::expected<ScratchFolder, SystemError> ScratchFolder::make(std::string_view prefix, const fs::path& base) {
  std::error_code ec;
  fs::path parent = base;
  if (parent.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp.
    parent = tmp && *tmp ? fs::path(tmp) : fs::path("/tmp");
  }
  fs::create_directories(parent, ec);
  if (ec) return tl::unexpected(SystemError{"mkdir", parent.string(), ec.value()});
  const fs::path path = parent / (std::string(prefix) + newUUID());
  // mkdir fails when the name exists, so a folder made by someone else is not taken over; 0700
  // keeps other users out.
  if (::mkdir(path.c_str(), 0700) != 0) return tl::unexpected(lastSystemError("mkdir", path.string()));
  // The resolved path is stored because the temporary folder is itself often reached through a
  // link.
  return ScratchFolder(fs::path(resolvedText(path)));
}

// The moved-from folder is marked as kept, so its destructor doesn't remove the tree that now
// belongs to the new object.
ScratchFolder::ScratchFolder(ScratchFolder&& other) noexcept
    : path_(std::move(other.path_)), kept_(std::exchange(other.kept_, true)) {}

ScratchFolder::~ScratchFolder() {
  if (!kept_) removeTree(path_);
}

// From here the caller has to remove the folder; the destructor leaves it alone.
fs::path ScratchFolder::keep() {
  kept_ = true;
  return path_;
}

void removeTree(const fs::path& folder) {
  if (folder.empty()) return;
  std::error_code ec;
  // Removes links themselves, not what they lead to. Errors are dropped, as this also runs in a
  // destructor.
  fs::remove_all(folder, ec);
}

RunResult run(const std::string& program, const std::vector<std::string>& arguments,
              const std::optional<fs::path>& directory) {
  ProcessCommand command;
  command.executable = program;
  command.arguments = arguments;
  // zip and unzip take options from these, which could change what they do
  // ("-m" deletes what was packed).
  constexpr std::string_view kOptionVariables[] = {"ZIP", "ZIPOPT", "UNZIP", "UNZIPOPT", "ZIPINFO", "ZIPINFOOPT"};
  std::map<std::string, std::string> environment;
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string_view line = *entry;
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, equals);
    if (std::find(std::begin(kOptionVariables), std::end(kOptionVariables), name) != std::end(kOptionVariables)) continue;
    // emplace keeps the first of two variables with the same name. The value may contain further
    // "=" signs, since only the first one splits the line.
    environment.emplace(name, line.substr(equals + 1));
  }
  command.environment = std::move(environment);
  if (directory) command.directory = directory->string();
  ProcessRunOptions options;
  options.combineErrors = true;
  auto result = ProcessRun::wait(command, options);
  if (!result) return {};
  RunResult out;
  const ProcessExit& exit = result->exit;
  // Follows the shell's way of putting an end into one number: a program killed by signal 9 gives
  // 137, and 127 stands for one with no recorded end.
  out.status = !exit.ended ? 127 : exit.signaled ? 128 + exit.code : exit.code;
  out.output = utf8::repaired(result->output);
  return out;
}

}  // namespace vesk::PluginArchive
