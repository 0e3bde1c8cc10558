#include "VeskCore/plugins/plugin_copies.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "VeskCore/core/json_value.h"
#include "VeskCore/core/secure_random.h"
#include "VeskCore/core/vesk_paths.h"

namespace vesk::PluginCopies {

namespace {

// A record is a path -> hash dictionary; far above any plugin's.
constexpr std::size_t kMostRecordBytes = 256u << 20;

// The names in a folder, "." and ".." left out; none when it can't be read.
std::vector<std::string> namesIn(int folder) {
  std::vector<std::string> names;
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

// Takes a folder that nobody holds out of the way and removes it; one that is held stays.
bool removeUnheld(int parent, const std::string& name) {
  const UniqueFd folder = openFolder(parent, name);
  if (!folder || ::flock(folder.get(), LOCK_EX | LOCK_NB) != 0) return false;
  // Out of its name first, so that nobody finds it half removed.
  std::string aside = name;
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

Held hold(const std::string& plugin, const std::string& copy) {
  Held out;
  if (copy.empty()) return out;
  const UniqueFd store(::open((folder() / plugin).c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!store) return out;
  UniqueFd fd = openFolder(store.get(), copy);
  if (!fd || ::flock(fd.get(), LOCK_SH) != 0) return out;
  // Still the copy of that name: not taken aside for removal while this waited.
  struct stat held {}, named {};
  if (::fstat(fd.get(), &held) != 0 || ::fstatat(store.get(), copy.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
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
    if (!hash.stringValue()) return std::nullopt;
    out.emplace(path, *hash.stringValue());
  }
  return out;
}

bool keepNote(const Held& copy, std::string_view text) {
  if (!copy) return false;
  const auto random = secureRandomBytes(8);
  if (!random) return false;
  std::string name = ".report-";
  for (unsigned char c : *random) name += "0123456789abcdef"[c % 16];
  {
    const UniqueFd file(::openat(copy.fd.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0444));
    if (!file || !writeAll(file.get(), text)) {
      ::unlinkat(copy.fd.get(), name.c_str(), 0);
      return false;
    }
  }
  if (::renameat(copy.fd.get(), name.c_str(), copy.fd.get(), ".report") == 0) return true;
  ::unlinkat(copy.fd.get(), name.c_str(), 0);
  return false;
}

std::optional<std::string> note(const Held& copy) {
  if (!copy) return std::nullopt;
  const UniqueFd file(::openat(copy.fd.get(), ".report", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file) return std::nullopt;
  char buffer[512];
  const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
  if (n <= 0 || static_cast<std::size_t>(n) == sizeof buffer) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(n));
}

void prune(const std::string& plugin, const std::set<std::string>& keep) {
  const UniqueFd store = openFolder(AT_FDCWD, (folder() / plugin).string());
  if (!store) return;
  bool emptied = true;
  for (const std::string& name : namesIn(store.get())) {
    // Copies not kept, staging folders of makers gone, removals cut short.
    if (keep.contains(name) || !removeUnheld(store.get(), name)) emptied = false;
  }
  if (keep.empty() && emptied) ::unlinkat(AT_FDCWD, (folder() / plugin).c_str(), AT_REMOVEDIR);
}

std::set<std::string> plugins() {
  std::set<std::string> out;
  const UniqueFd store = openFolder(AT_FDCWD, folder().string());
  if (!store) return out;
  for (std::string& name : namesIn(store.get())) {
    if (!name.starts_with('.')) out.insert(std::move(name));
  }
  return out;
}

void removeTree(int parent, const std::string& name) {
  const UniqueFd dir = openFolder(parent, name);
  if (!dir) {
    ::unlinkat(parent, name.c_str(), 0);
    return;
  }
  // Its folders are read-only: made writable to empty them.
  ::fchmod(dir.get(), 0700);
  for (const std::string& entry : namesIn(dir.get())) {
    struct stat status {};
    if (::fstatat(dir.get(), entry.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(status.st_mode)) {
      removeTree(dir.get(), entry);
    } else {
      ::unlinkat(dir.get(), entry.c_str(), 0);
    }
  }
  ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
}

}  // namespace vesk::PluginCopies
