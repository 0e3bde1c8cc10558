#include "VeskCore/plugins/plugin_settings_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "VeskCore/core/guarded_file.h"
#include "VeskCore/core/unique_fd.h"
#include "VeskCore/core/vesk_paths.h"
#include "VeskCore/plugins/plugin_damaged_files.h"
#include "VeskCore/plugins/plugin_library.h"

namespace vesk::PluginSettingsStore {

namespace {

// Far above any real settings file; a larger one is treated as damaged.
constexpr std::size_t kMostFileBytes = 16u << 20;
constexpr std::size_t kLongestName = 64;

struct State {
  std::mutex lock;
  std::map<std::string, JSONValue::Object, std::less<>> cached;  // guarded by lock
  std::set<std::string, std::less<>> unwritable;                 // guarded by lock
};

State& state() {
  static State* shared = new State;
  return *shared;
}

std::filesystem::path folder() { return VeskPaths::configDirectory() / "plugin-settings"; }

// Whether the settings folder is a folder of its own or missing: a link in
// its place is never read, written or changed through.
bool folderIsOwn() {
  struct stat status {};
  if (::lstat(folder().c_str(), &status) != 0) return errno == ENOENT;
  return S_ISDIR(status.st_mode);
}

// Whether a link stands in the file's place: what it leads to is no settings file of the plugin's.
bool isLink(const std::filesystem::path& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
}

GuardedFile::Options fileOptions() {
  GuardedFile::Options options;
  options.largest = kMostFileBytes;
  options.newFileMode = 0600;
  options.mode = 0600;
  return options;
}

// The values a read found, or nothing when the file is damaged.
std::optional<JSONValue::Object> judged(const GuardedFile::Found& found) {
  if (found.state == GuardedFile::Found::State::missing) return JSONValue::Object{};
  if (found.state != GuardedFile::Found::State::read) return std::nullopt;
  auto value = JSONValue::decode(found.bytes);
  if (!value || value->kind() != JSONValue::Kind::object) return std::nullopt;
  return value->objectValue();
}

// Called with the store's lock held.
JSONValue::Object load(const std::string& name) {
  const auto path = file(name);
  if (!path) return {};
  // Taken whole (its folder made), so that a damaged file can be set aside under it.
  PluginLibrary::ApprovalsLock shared(true);
  if (!folderIsOwn() || isLink(*path)) return {};
  // A file that can't be read isn't damaged: it stays as it is, never written over.
  using FoundState = GuardedFile::Found::State;
  const GuardedFile::Found first = GuardedFile::read(*path, kMostFileBytes);
  bool unread = first.state == FoundState::unreadable;
  auto values = unread ? std::nullopt : judged(first);
  if (values) return std::move(*values);
  // Damaged: kept for the person under another name, never overwritten;
  // judged again under the lock, and moved only while it is the file judged.
  std::optional<std::filesystem::path> keptAt;
  bool moved = false;
  const GuardedFile::Lock* held = shared.file();
  if (held && !unread) {
    GuardedFile::Options options = fileOptions();
    PluginDamagedFiles::nameCopies(options, *path);
    auto changed = GuardedFile::change(*held, *path, options, [&](const GuardedFile::Found& found) {
      unread = found.state == FoundState::unreadable;
      values = unread ? std::nullopt : judged(found);
      return values || unread ? GuardedFile::Decision::keep() : GuardedFile::Decision::movedAside();
    });
    if (values) return std::move(*values);
    if (changed) keptAt = changed->setAside;
    // Only the flush of its folder failed: it lies aside all the same.
    moved = changed ? keptAt.has_value() : changed.error().committed;
  }
  if (!moved) state().unwritable.insert(name);
  if (unread) return {};
  PluginDamagedFiles::Notice notice;
  notice.kind = PluginDamagedFiles::Notice::Kind::settings(name);
  if (keptAt) notice.keptAt = keptAt->string();
  PluginDamagedFiles::report(std::move(notice));
  return {};
}

// Called with the store's lock held.
JSONValue::Object& valuesHeld(const std::string& name) {
  auto& cached = state().cached;
  auto found = cached.find(name);
  if (found != cached.end()) return found->second;
  return cached.emplace(name, load(name)).first->second;
}

// The settings folder, made when missing and kept to its owner alone;
// whether it is there as a folder of its own (a link in its place is left as it is).
bool makeFolder() {
  if (!GuardedFile::makeFolders(VeskPaths::configDirectory(), 0755)) return false;
  if (!folderIsOwn() || !GuardedFile::makeFolders(folder(), 0700)) return false;
  // Opened without following a link, so that the mode changed is the folder's own.
  UniqueFd opened(::open(folder().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat status {};
  if (!opened || ::fstat(opened.get(), &status) != 0) return false;
  if (status.st_uid == ::geteuid() && (status.st_mode & 07777) != 0700) ::fchmod(opened.get(), 0700);
  return true;
}

// Called with the store's lock and the shared lock held: makes `edit` to the
// values the file holds now and writes them; the values written, or nothing
// when nothing was. A link in the file's place is replaced, never written
// through; a file damaged meanwhile (by a writer that doesn't take the lock)
// is never written over.
std::optional<JSONValue::Object> edited(const PluginLibrary::ApprovalsLock& shared, const std::string& name,
                                       const std::function<void(JSONValue::Object&)>& edit) {
  if (state().unwritable.contains(name)) return std::nullopt;
  const auto path = file(name);
  const GuardedFile::Lock* held = shared.file();
  if (!path || !held || !makeFolder()) return std::nullopt;
  if (isLink(*path) && !GuardedFile::remove(*held, *path)) return std::nullopt;
  std::optional<JSONValue::Object> written;
  auto changed = GuardedFile::change(*held, *path, fileOptions(), [&](const GuardedFile::Found& found) {
    written.reset();
    auto values = judged(found);
    if (!values) return GuardedFile::Decision::keep();
    edit(*values);
    auto bytes = JSONValue(*values).encode(JSONWriteOptions{.pretty = true});
    if (!bytes) return GuardedFile::Decision::keep();
    written = std::move(*values);
    return GuardedFile::Decision::write(std::move(*bytes));
  });
  if (!changed && !changed.error().committed) return std::nullopt;
  return written;
}

}  // namespace

bool isValidName(std::string_view name) {
  if (name.empty() || name.size() > kLongestName || name.front() == '-') return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

std::optional<std::filesystem::path> file(std::string_view plugin) {
  if (!isValidName(plugin)) return std::nullopt;
  return folder() / (std::string(plugin) + ".json");
}

JSONValue::Object values(std::string_view plugin) {
  if (!isValidName(plugin)) return {};
  std::lock_guard<std::mutex> guard(state().lock);
  return valuesHeld(std::string(plugin));
}

std::optional<JSONValue> value(std::string_view plugin, std::string_view key) {
  if (!isValidName(plugin)) return std::nullopt;
  std::lock_guard<std::mutex> guard(state().lock);
  const JSONValue::Object& stored = valuesHeld(std::string(plugin));
  auto found = stored.find(key);
  if (found == stored.end()) return std::nullopt;
  return found->second;
}

bool set(std::string_view plugin, std::string_view key, const std::optional<JSONValue>& value) {
  if (!isValidName(plugin)) return false;
  const std::string name(plugin);
  std::lock_guard<std::mutex> guard(state().lock);
  // Another process may have written the file since it was read: the change
  // goes onto the file as it is now, read and written under the shared lock.
  PluginLibrary::ApprovalsLock shared(true);
  JSONValue::Object& values = state().cached[name];
  // A damaged file is set aside first.
  if (!state().unwritable.contains(name)) values = load(name);
  const auto edit = [&](JSONValue::Object& now) {
    if (value) {
      now.insert_or_assign(std::string(key), *value);
    } else if (auto found = now.find(key); found != now.end()) {
      now.erase(found);
    }
  };
  edit(values);
  auto written = edited(shared, name, edit);
  if (!written) return false;
  values = std::move(*written);
  return true;
}

tl::expected<void, GuardedFile::Failure> remove(std::string_view plugin) {
  const auto path = file(plugin);
  if (!path) return {};
  std::lock_guard<std::mutex> guard(state().lock);
  // Its folder made, so that a missing support folder never keeps the file.
  PluginLibrary::ApprovalsLock shared(true);
  const GuardedFile::Lock* held = shared.file();
  if (!held) return tl::unexpected(shared.failure());
  // What a link in the folder's place leads to is no settings of the plugin's.
  if (folderIsOwn()) {
    if (auto removed = GuardedFile::remove(*held, *path); !removed) return tl::unexpected(removed.error());
  }
  if (auto found = state().cached.find(plugin); found != state().cached.end()) state().cached.erase(found);
  if (auto found = state().unwritable.find(plugin); found != state().unwritable.end()) state().unwritable.erase(found);
  return {};
}

JSONValue::Object resolved(const PluginManifest& manifest) {
  const JSONValue::Object stored = values(manifest.name);
  JSONValue::Object out;
  if (!manifest.settings) return out;
  for (const auto& setting : *manifest.settings) {
    JSONValue value;
    if (auto found = stored.find(setting.key); found != stored.end()) {
      value = found->second;
    } else if (setting.defaultValue) {
      value = *setting.defaultValue;
    }
    out.insert_or_assign(setting.key, std::move(value));
  }
  return out;
}

}  // namespace vesk::PluginSettingsStore
