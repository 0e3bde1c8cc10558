/*
 * Opens, checks, locks and removes folders of the copy store through descriptors, so that the
 * folder checked is the folder used even if its name changes meanwhile. Calls that open the store
 * start at openStoreChain, which walks from the support folder down to one plugin's folder; hold
 * then locks a copy there, and record, keepNote and note work from the Held it returns. Removal
 * tries for the opposite lock without waiting, renames the folder aside and empties it with
 * removeTree. The shared state is the file system and its flock locks; nothing is cached in
 * memory.
 */
#include "VeskCore/plugins/plugin_copies.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "VeskCore/core/json_value.h"
#include "VeskCore/core/shell_quote.h"
#include "VeskCore/core/system_error.h"
#include "VeskCore/core/secure_random.h"
#include "VeskCore/core/vesk_paths.h"
#include "VeskCore/plugins/plugin_tree.h"

namespace vesk::PluginCopies {

namespace {

// A record is a path -> hash dictionary; far above any plugin's.
constexpr std::size_t kMostRecordBytes = 256u << 20;

// The names in a folder, "." and ".." left out; none when it can't be read.
std::vector<std::string> namesIn(int folder) {
  std::vector<std::string> names;
  // fdopendir takes over the descriptor it is given, so it gets a duplicate and the caller's stays
  // open after closedir. The two share one read position, so a folder is listed from a freshly
  // opened descriptor.
  const int copy = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return names;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(copy), ::closedir);
  if (!dir) {
    ::close(copy);
    return names;
  }
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  return names;
}

UniqueFd openFolder(int parent, const std::string& name) {
  return UniqueFd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Whether a folder of the store is the app's own: ours, and nobody else may change what is in it.
std::optional<std::string> notOurs(int fd, const std::filesystem::path& path, mode_t othersMayNot) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return lastSystemError("stat", path.string()).description();
  if (status.st_uid != ::geteuid()) return path.string() + " belongs to someone else";
  // othersMayNot holds the write bits that must be clear: mode 0775 passes with 002, since only
  // owner and group may write, and fails with 022.
  if ((status.st_mode & othersMayNot) != 0) return path.string() + " can be changed by others";
  return std::nullopt;
}

// The folder `name` in `parent`, made 0700 when `making` and missing, checked as the app's own.
tl::expected<UniqueFd, std::string> ownFolder(int parent, const std::filesystem::path& path, bool making) {
  const std::string name = path.filename().string();
  if (making && ::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) {
    return tl::unexpected(lastSystemError("mkdir", path.string()).description());
  }
  UniqueFd fd = openFolder(parent, name);
  if (!fd) {
    if (errno == ELOOP || errno == ENOTDIR) return tl::unexpected(path.string() + " isn't a folder of its own");
    return tl::unexpected(lastSystemError("open", path.string()).description());
  }
  if (auto why = notOurs(fd.get(), path, 022)) return tl::unexpected(*why);
  return fd;
}

// Opens support folder, store and plugin folder in turn, the lower two relative to the one before,
// and stops at the first that fails its check. An empty plugin gives the store itself. Without
// making, a missing folder is an error and nothing is created, which suits readers and removal.
tl::expected<UniqueFd, std::string> openStoreChain(const std::string& plugin, bool making) {
  const std::filesystem::path support = VeskPaths::supportDirectory();
  if (making) {
    std::error_code ec;
    std::filesystem::create_directories(support, ec);
  }
  // The support folder may be reached through a link, hence no O_NOFOLLOW here; only the folders
  // below it must be real ones.
  const UniqueFd top(::open(support.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!top) return tl::unexpected(lastSystemError("open", support.string()).description());
  if (auto why = notOurs(top.get(), support, 002)) return tl::unexpected(*why);
  auto store = ownFolder(top.get(), folder(), making);
  if (!store || plugin.empty()) return store;
  return ownFolder(store->get(), folder() / plugin, making);
}

// Takes a folder that nobody holds out of the way and removes it; one that is held stays.
bool removeUnheld(int parent, const std::string& name) {
  const UniqueFd folder = openFolder(parent, name);
  // A held copy has a shared lock on it, so this exclusive try fails at once instead of waiting.
  // The lock lasts until folder closes at return, after removeTree has run.
  if (!folder || ::flock(folder.get(), LOCK_EX | LOCK_NB) != 0) return false;
  // Out of its name first, so that nobody finds it half removed.
  std::string aside = name;
  // A name already aside comes from a removal cut short and is used as it is; otherwise 8 random
  // bytes give 8 hex digits, one from each byte's low four bits.
  if (!name.starts_with(".removing-")) {
    const auto random = secureRandomBytes(8);
    if (!random) return false;
    aside = ".removing-";
    for (unsigned char c : *random) aside += "0123456789abcdef"[c % 16];
    if (::renameat(parent, name.c_str(), parent, aside.c_str()) != 0) return false;
  }
  removeTree(parent, aside);
  return true;
}

}  // namespace

std::filesystem::path folder() { return VeskPaths::supportDirectory() / "plugin-copies"; }

std::filesystem::path root(const std::string& plugin, const std::string& copy) {
  return folder() / plugin / copy / plugin;
}

tl::expected<UniqueFd, std::string> openStore(const std::string& plugin) { return openStoreChain(plugin, true); }

std::filesystem::path runRoot(const std::string& plugin, const std::string& copy) {
  const std::filesystem::path store = folder();
  if (ShellQuote::quote(store.string()) == store.string()) return root(plugin, copy);
  // The support folder's name needs quoting: a plain-word link in the configuration folder stands for the store.
  const std::filesystem::path link = VeskPaths::configDirectory() / "plugin-copies";
  if (ShellQuote::quote(link.string()) != link.string()) return root(plugin, copy);
  std::error_code ec;
  const auto target = std::filesystem::read_symlink(link, ec);
  if (ec || target != store) {
    // Only a link of ours is put there or replaced: by a new link renamed over it.
    struct stat status {};
    if (::lstat(link.c_str(), &status) == 0 && !S_ISLNK(status.st_mode)) return root(plugin, copy);
    std::filesystem::create_directories(link.parent_path(), ec);
    const auto random = secureRandomBytes(8);
    if (!random) return root(plugin, copy);
    std::string made = link.string() + ".";
    for (unsigned char c : *random) made += "0123456789abcdef"[c % 16];
    if (::symlink(store.c_str(), made.c_str()) != 0) return root(plugin, copy);
    // rename replaces the old link in one step, so a program resolving it finds the old target or
    // the new one, never a gap.
    if (::rename(made.c_str(), link.c_str()) != 0) {
      ::unlink(made.c_str());
      return root(plugin, copy);
    }
  }
  return link / plugin / copy / plugin;
}

Held hold(const std::string& plugin, const std::string& copy) {
  Held out;
  if (copy.empty()) return out;
  const auto store = openStoreChain(plugin, false);
  if (!store) return out;
  UniqueFd fd = openFolder(store->get(), copy);
  // Waits while a remover holds the exclusive lock; afterwards the folder may already be renamed
  // or gone, which the check below catches.
  if (!fd || ::flock(fd.get(), LOCK_SH) != 0) return out;
  // Still the copy of that name: not taken aside for removal while this waited.
  struct stat held {}, named {};
  // The open folder and the one now under the name must have the same inode on the same device.
  // The lock alone proves nothing about the name, since a rename doesn't disturb it.
  if (::fstat(fd.get(), &held) != 0 || ::fstatat(store->get(), copy.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      held.st_ino != named.st_ino || held.st_dev != named.st_dev) {
    return out;
  }
  out.fd = std::move(fd);
  out.root = root(plugin, copy);
  return out;
}

std::optional<std::map<std::string, std::string>> record(const Held& copy) {
  if (!copy) return std::nullopt;
  const UniqueFd file(::openat(copy.fd.get(), recordName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!file) return std::nullopt;
  std::string bytes;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
    if (bytes.size() > kMostRecordBytes) return std::nullopt;
  }
  const auto value = JSONValue::decode(bytes);
  if (!value || value->kind() != JSONValue::Kind::object) return std::nullopt;
  std::map<std::string, std::string> out;
  for (const auto& [path, hash] : value->objectValue()) {
    // One value that isn't a string voids the whole record, so that a caller never gets a partial
    // list.
    if (!hash.stringValue()) return std::nullopt;
    out.emplace(path, *hash.stringValue());
  }
  return out;
}

tl::expected<void, SystemError> keepNote(const Held& copy, std::string_view text) {
  if (!copy) return tl::unexpected(SystemError{"open", copy.root.string(), EBADF});
  const auto random = secureRandomBytes(8);
  if (!random) return tl::unexpected(SystemError{"getrandom", {}, EIO});
  std::string name = ".report-";
  for (unsigned char c : *random) name += "0123456789abcdef"[c % 16];
  const std::string path = (copy.root.parent_path() / name).string();
  {
    const UniqueFd file(::openat(copy.fd.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0444));
    if (!file) return tl::unexpected(lastSystemError("open", path));
    if (auto wrote = writeAll(file.get(), text, path); !wrote) {
      ::unlinkat(copy.fd.get(), name.c_str(), 0);
      return tl::unexpected(wrote.error());
    }
  }
  // Renaming the finished file over .report gives readers the old text or the whole new one; the
  // descriptor that wrote it is closed by then.
  if (::renameat(copy.fd.get(), name.c_str(), copy.fd.get(), ".report") == 0) return {};
  // Taken before the unlink, which could overwrite errno.
  const SystemError failed = lastSystemError("rename", path);
  ::unlinkat(copy.fd.get(), name.c_str(), 0);
  return tl::unexpected(failed);
}

std::optional<std::string> note(const Held& copy) {
  if (!copy) return std::nullopt;
  const UniqueFd file(::openat(copy.fd.get(), ".report", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file) return std::nullopt;
  char buffer[512];
  const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
  // A full buffer may mean that more follows, so at most 511 bytes are accepted; a text of 512 or
  // more, like an empty one, counts as no note.
  if (n <= 0 || static_cast<std::size_t>(n) == sizeof buffer) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(n));
}

void prune(const std::string& plugin, const std::set<std::string>& keep) {
  const auto store = openStoreChain(plugin, false);
  if (!store) return;
  // Stays true only if every entry found was removed; one kept or held copy clears it, and the
  // plugin's folder remains.
  bool emptied = true;
  for (const std::string& name : namesIn(store->get())) {
    // Copies not kept, staging folders of makers gone, removals cut short.
    if (keep.contains(name) || !removeUnheld(store->get(), name)) emptied = false;
  }
  if (!keep.empty() || !emptied) return;
  if (const auto copies = openStoreChain("", false)) ::unlinkat(copies->get(), plugin.c_str(), AT_REMOVEDIR);
}

std::set<std::string> plugins() {
  std::set<std::string> out;
  const auto store = openStoreChain("", false);
  if (!store) return out;
  for (std::string& name : namesIn(store->get())) {
    if (!name.starts_with('.')) out.insert(std::move(name));
  }
  return out;
}

void removeTree(int parent, const std::string& name) {
  const UniqueFd top = openFolder(parent, name);
  if (!top) {
    ::unlinkat(parent, name.c_str(), 0);
    return;
  }
  // Depth first by path beneath its top, one folder open at a time however deep it is;
  // each folder is emptied, then removed from its parent once what it held is gone.
  struct Step {
    std::string path;  // relative to the top
    bool emptied = false;
  };
  // Each folder is met twice: first to list it and push its subfolders, then, with emptied set, to
  // remove it. With a/b inside, the stack grows to "", a, a/b, and the folders go in the order
  // a/b, a, then the top by the last unlinkat.
  std::vector<Step> steps{{"", false}};
  while (!steps.empty()) {
    if (steps.back().emptied) {
      const std::string path = std::move(steps.back().path);
      steps.pop_back();
      if (path.empty()) continue;
      const std::size_t slash = path.rfind('/');
      const std::string up = slash == std::string::npos ? std::string() : path.substr(0, slash);
      // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the name removed is the
      // whole path and up is the top.
      if (const UniqueFd folder = PluginTree::openBeneath(top.get(), up, O_RDONLY | O_DIRECTORY)) {
        ::unlinkat(folder.get(), path.substr(slash + 1).c_str(), AT_REMOVEDIR);
      }
      continue;
    }
    steps.back().emptied = true;
    // A copy, because push_back below may move the steps and leave a reference dangling.
    const std::string path = steps.back().path;
    const UniqueFd folder = PluginTree::openBeneath(top.get(), path, O_RDONLY | O_DIRECTORY);
    if (!folder) continue;
    // Its folders are read-only: made writable to empty them.
    ::fchmod(folder.get(), 0700);
    for (const std::string& entry : namesIn(folder.get())) {
      struct stat status {};
      if (::fstatat(folder.get(), entry.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(status.st_mode)) {
        steps.push_back({path.empty() ? entry : path + "/" + entry, false});
      } else {
        ::unlinkat(folder.get(), entry.c_str(), 0);
      }
    }
  }
  ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
}

}  // namespace vesk::PluginCopies
