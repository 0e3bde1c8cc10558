/*
 * Each entry is a JSON object of three strings in a file named after its key. write, read and
 * remove turn away a key that isPlain refuses before it becomes part of a path. write and remove
 * change the file through GuardedFile with the same options, and so take turns; read and all take
 * no lock and rely on an entry being replaced whole.
 */
#include "VeskCore/text/unsaved_text_store.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "VeskCore/core/guarded_file.h"
#include "VeskCore/core/json_value.h"
#include "VeskCore/core/platform/sha256.h"
#include "VeskCore/core/unique_fd.h"
#include "VeskCore/core/vesk_paths.h"

#include <fcntl.h>

namespace vesk {

namespace {

// Without "/" or "." a key cannot lead out of the folder or name a parent. The ranges are spelled
// out so that the locale has no say in what counts as a letter.
bool isPlain(std::string_view key) {
  if (key.empty()) return false;
  return std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// mkdir -p with mode 0700 for every folder it makes; existing ones are left alone.
tl::expected<void, SystemError> makeFolders(const std::filesystem::path& folder) {
  std::filesystem::path partial;
  for (const auto& part : folder) {
    partial /= part;
    // The root cannot be made, and a trailing slash adds an empty last part: "/a/b/" yields "/",
    // "a", "b" and "".
    if (part == partial.root_path() || part.empty()) continue;
    if (mkdir(partial.c_str(), 0700) == 0) {
      chmod(partial.c_str(), 0700);  // the umask must not widen or narrow it
      continue;
    }
    // Something is already there, perhaps made by another process a moment ago. stat follows
    // links, so a link to a folder will do; anything else is reported as ENOTDIR, since EEXIST
    // would hide the reason.
    if (errno == EEXIST) {
      struct stat st {};
      if (stat(partial.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      errno = ENOTDIR;
    }
    return tl::unexpected(lastSystemError("mkdir", partial.string()));
  }
  return {};
}

// Writes and removals of one folder's entries take turns under a lock on
// the folder itself; an entry is replaced whole, mode 0600.
GuardedFile::Options entryFiles() {
  GuardedFile::Options options;
  options.lock = GuardedFile::Options::LockPlace::folder;
  options.largest = 0;
  options.mode = 0600;
  return options;
}

}  // namespace

std::string UnsavedEdit::hash(std::string_view text) { return platform::hexDigest(platform::sha256(text), 16); }

std::filesystem::path UnsavedEdits::directory() { return VeskPaths::supportDirectory() / "unsaved"; }

tl::expected<void, SystemError> UnsavedEdits::write(const UnsavedEdit& edit, std::string_view key,
                                                    const std::filesystem::path& folder) {
  if (!isPlain(key)) return {};
  // The folder must exist before the change below, because the lock is taken on the folder itself.
  if (auto made = makeFolders(folder); !made) return made;
  JSONValue::Object object;
  object.emplace("path", edit.path);
  object.emplace("text", edit.text);
  object.emplace("base", edit.base);
  auto encoded = JSONValue(std::move(object)).encode();
  // No system call failed here, so the error carries the key and EINVAL instead of a path and
  // errno.
  if (!encoded) return tl::unexpected(SystemError{"encode", std::string(key), EINVAL});
  const std::filesystem::path file = folder / (std::string(key) + ".json");
  // What the file held before is not looked at: the last writer of a key wins.
  auto written = GuardedFile::change(file, entryFiles(), [&](const GuardedFile::Found&) {
    return GuardedFile::Decision::write(*encoded);
  });
  // Only the flush of the folder failed: the entry is in place.
  if (!written && !written.error().committed) return tl::unexpected(written.error().system);
  return {};
}

std::optional<UnsavedEdit> UnsavedEdits::read(std::string_view key, const std::filesystem::path& folder) {
  if (!isPlain(key)) return std::nullopt;
  const std::filesystem::path file = folder / (std::string(key) + ".json");
  UniqueFd fd(open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  auto bytes = readAll(fd.get(), file.string());
  if (!bytes) return std::nullopt;
  auto value = JSONValue::decode(*bytes);
  if (!value) return std::nullopt;
  const JSONValue* path = (*value)["path"];
  const JSONValue* text = (*value)["text"];
  const JSONValue* base = (*value)["base"];
  // All three members must be strings; otherwise the entry counts as absent rather than being
  // returned half filled. Other members are ignored.
  if (!path || !text || !base || !path->stringValue() || !text->stringValue() || !base->stringValue()) {
    return std::nullopt;
  }
  UnsavedEdit edit;
  edit.path = *path->stringValue();
  edit.text = *text->stringValue();
  edit.base = *base->stringValue();
  return edit;
}

void UnsavedEdits::remove(std::string_view key, const std::filesystem::path& folder) {
  if (!isPlain(key)) return;
  struct stat st {};
  if (stat(folder.c_str(), &st) != 0) return;  // no folder, no entry
  const std::filesystem::path file = folder / (std::string(key) + ".json");
  (void)GuardedFile::change(file, entryFiles(), [](const GuardedFile::Found& found) {
    // The state is judged under the lock, so an entry that has already gone is left as it is.
    return found.state == GuardedFile::Found::State::missing ? GuardedFile::Decision::keep()
                                                            : GuardedFile::Decision::remove();
  });
}

std::vector<std::string> UnsavedEdits::all(const std::filesystem::path& folder) {
  std::vector<std::string> keys;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return keys;
  while (dirent* e = readdir(dir)) {
    // This view points into the directory entry, which the next readdir may overwrite; the key is
    // therefore copied into the list.
    std::string_view name = e->d_name;
    if (name.size() >= 5 && name.ends_with(".json")) keys.emplace_back(name.substr(0, name.size() - 5));
  }
  closedir(dir);
  // readdir promises no order.
  std::sort(keys.begin(), keys.end());
  return keys;
}

}  // namespace vesk
