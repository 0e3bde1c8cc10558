/*
 * Inspects, makes and removes a symbolic link at a path the caller gives. state, install and
 * remove keep nothing between calls and ask the file system afresh. install makes the parent
 * folders, unlinks an earlier link, then creates the new one, stopping at the first step that
 * fails.
 */
#include "VeskCore/core/command_line_tool.h"

#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace vesk::CommandLineTool {
namespace {

std::optional<std::string> linkTarget(const std::filesystem::path& path) {
  std::vector<char> buffer(4096);
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
    if (n < 0) return std::nullopt;
    // readlink cuts a long target without an error, so a full buffer may hold only part of it:
    // 4096 bytes returned means another try with 8192.
    if (static_cast<std::size_t>(n) < buffer.size()) return std::string(buffer.data(), static_cast<std::size_t>(n));
    buffer.resize(buffer.size() * 2);
  }
}

tl::expected<void, SystemError> makeFolders(const std::filesystem::path& folder) {
  if (folder.empty()) return {};
  struct stat info;
  if (::stat(folder.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return {};
    return tl::unexpected(SystemError{"mkdir", folder.string(), ENOTDIR});
  }
  // Parents come first, as mkdir makes one level only. The root is its own parent, so an empty
  // path stands in for it and ends the recursion.
  if (auto parent = makeFolders(folder.parent_path() == folder ? std::filesystem::path() : folder.parent_path());
      !parent) {
    return parent;
  }
  // EEXIST is accepted because another process may have made the folder since the stat above.
  if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return tl::unexpected(lastSystemError("mkdir", folder.string()));
  return {};
}

}  // namespace

std::string Failure::description() const {
  if (system) return system->description();
  return "Something that isn't a link is already at " + occupied + ". Move it away first, then try again.";
}

std::filesystem::path link(const std::filesystem::path& home) { return home / ".local/bin/vesk"; }

std::string stateName(State state) {
  switch (state) {
    case State::notInstalled: return "notInstalled";
    case State::installed: return "installed";
    case State::stale: return "stale";
    case State::otherFile: return "otherFile";
  }
  return {};
}

State state(const std::filesystem::path& link, const std::filesystem::path& bundled) {
  // Compares text without resolving paths: a link that reaches the same program by another
  // spelling is stale.
  if (auto target = linkTarget(link)) return *target == bundled.string() ? State::installed : State::stale;
  struct stat info;
  return ::lstat(link.c_str(), &info) == 0 ? State::otherFile : State::notInstalled;
}

tl::expected<void, Failure> install(const std::filesystem::path& link, const std::filesystem::path& bundled) {
  if (auto made = makeFolders(link.parent_path()); !made) return tl::unexpected(Failure{made.error(), {}});
  struct stat info;
  // lstat looks at the link itself, so a broken link is still found and replaced.
  if (::lstat(link.c_str(), &info) == 0) {
    if (!S_ISLNK(info.st_mode)) return tl::unexpected(Failure{std::nullopt, link.string()});
    if (::unlink(link.c_str()) != 0 && errno != ENOENT) {
      return tl::unexpected(Failure{lastSystemError("unlink", link.string()), {}});
    }
  }
  if (::symlink(bundled.c_str(), link.c_str()) != 0) {
    return tl::unexpected(Failure{lastSystemError("symlink", link.string()), {}});
  }
  return {};
}

tl::expected<void, SystemError> remove(const std::filesystem::path& link) {
  // readlink fails on anything but a link, so an ordinary file or folder is left in place and
  // reported as success.
  if (!linkTarget(link)) return {};
  if (::unlink(link.c_str()) != 0 && errno != ENOENT) return tl::unexpected(lastSystemError("unlink", link.string()));
  return {};
}

std::optional<std::string> problem(const std::string& appPath) {
  // rfind from position 0 matches only a leading "/Volumes/", not one deeper in the path.
  if (appPath.find("/AppTranslocation/") != std::string::npos || appPath.rfind("/Volumes/", 0) == 0) {
    return "Move Vesk to your Applications folder first. From where it's running now, the link would stop working.";
  }
  return std::nullopt;
}

}  // namespace vesk::CommandLineTool
