#include "VeskCore/plugins/plugin_file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "VeskCore/core/small_file.h"
#include "VeskCore/core/unique_fd.h"
#include "VeskCore/plugins/plugin_tree.h"

namespace vesk::PluginFileRead {

namespace {

thread_local HashedReads* current = nullptr;

// The path with every link resolved; nothing when it can't be.
std::optional<std::string> resolved(const std::filesystem::path& path) {
  std::unique_ptr<char, void (*)(void*)> real(::realpath(path.c_str(), nullptr), std::free);
  if (!real) return std::nullopt;
  return std::string(real.get());
}

// A regular file's bytes (at most `limit`) and whether it is executable, read through one descriptor.
std::optional<std::pair<std::string, bool>> readWhole(const std::string& path, std::size_t limit) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return std::nullopt;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  if (static_cast<std::uint64_t>(info.st_size) > limit) return std::nullopt;
  std::string out;
  out.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[65536];
  while (out.size() <= limit) {
    const ssize_t count = ::read(fd.get(), buffer, std::min(sizeof buffer, limit + 1 - out.size()));
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return std::nullopt;
    if (count == 0) break;
    out.append(buffer, static_cast<std::size_t>(count));
  }
  if (out.size() > limit) return std::nullopt;
  return std::pair{std::move(out), (info.st_mode & 0111) != 0};
}

}  // namespace

HashedReads::HashedReads(const std::filesystem::path& folder, const std::map<std::string, std::string>& hashes)
    : base_(resolved(folder).value_or(folder.lexically_normal().string())), hashes_(hashes), outer_(current) {
  while (base_.size() > 1 && base_.back() == '/') base_.pop_back();
  current = this;
}

HashedReads::~HashedReads() { current = outer_; }

std::optional<std::string> bytes(const std::filesystem::path& path, std::size_t limit) {
  HashedReads* const hashed = current;
  if (!hashed) {
    auto read = readSmallFile(path, limit);
    if (!read) return std::nullopt;
    return std::move(*read);
  }
  const auto place = resolved(path);
  if (!place) return std::nullopt;
  const std::string& base = hashed->base_;
  const std::string inside = base == "/" ? base : base + "/";
  if (!place->starts_with(inside)) {
    // Outside the plugin: the validator refuses what leads there.
    auto read = readSmallFile(*place, limit);
    if (!read) return std::nullopt;
    return std::move(*read);
  }
  const std::string relative = place->substr(inside.size());
  const auto hash = hashed->hashes_.find(relative);
  if (hash == hashed->hashes_.end()) {
    if (!PluginTree::isUnhashedPlace(relative)) {
      // Not there when the folder was hashed.
      hashed->changed_ = true;
      return std::nullopt;
    }
    auto read = readSmallFile(*place, limit);
    if (!read) return std::nullopt;
    return std::move(*read);
  }
  auto read = readWhole(*place, limit);
  if (!read) return std::nullopt;
  if (PluginTree::fileHash(read->first, read->second) != hash->second) {
    hashed->changed_ = true;
    return std::nullopt;
  }
  return std::move(read->first);
}

}  // namespace vesk::PluginFileRead
