/*
 * Moves bundles as whole folders, so that a target is exchanged or renamed into place and not
 * filled piece by piece. promoteReady builds on move and swap; move picks between an exchange, a
 * plain rename and, when the rename reports another file system, a staged copy. Failures come back
 * as text in MoveFailure, and a failure late in a sequence does not undo the steps before it.
 */
#include "VeskCore/copies/copy_files.h"

#include <fcntl.h>
#include <stdio.h>

#include <cstring>

#include "VeskCore/core/system_error.h"
#include "VeskCore/core/uuid.h"

namespace vesk::CopyFiles {
namespace {

MoveFailure fromSystem(const SystemError& error) { return MoveFailure{error.description()}; }

MoveFailure fromCode(const std::string& call, const std::filesystem::path& path, const std::error_code& error) {
  return fromSystem(SystemError{call, path.string(), error.value()});
}

// Copies a bundle to another file system: links stay links, modes stay.
tl::expected<void, MoveFailure> copyAcross(const std::filesystem::path& source, const std::filesystem::path& target) {
  namespace fs = std::filesystem;
  // Staging beside the target keeps the final rename on one file system. A target "Vesk.app" gets
  // a name like ".Vesk.app.1A2B3C4D.moving", where the random part keeps two moves apart.
  auto staging = target.parent_path() / ("." + target.filename().string() + "." + newUUID().substr(0, 8) + ".moving");
  std::error_code error;
  fs::copy(source, staging, fs::copy_options::recursive | fs::copy_options::copy_symlinks, error);
  if (!error) fs::rename(staging, target, error);
  if (error) {
    // A separate code, so that cleaning up doesn't overwrite the error about to be reported.
    std::error_code ignored;
    fs::remove_all(staging, ignored);
    return tl::unexpected(fromCode("copy", source, error));
  }
  // By now the target is complete; a failure here is still reported, with the source left wholly
  // or partly behind.
  fs::remove_all(source, error);
  if (error) return tl::unexpected(fromCode("remove", source, error));
  return {};
}

}  // namespace

tl::expected<void, MoveFailure> remove(const std::filesystem::path& copy) {
  std::error_code error;
  std::filesystem::remove_all(copy, error);
  if (error) return tl::unexpected(fromCode("remove", copy, error));
  return {};
}

bool existsAt(const std::filesystem::path& path) {
  std::error_code error;
  // symlink_status doesn't follow links, so a dangling link counts as present. A path that can't
  // be examined gives false.
  return std::filesystem::exists(std::filesystem::symlink_status(path, error));
}

tl::expected<void, MoveFailure> swap(const std::filesystem::path& first, const std::filesystem::path& second) {
  if (::renameat2(AT_FDCWD, first.c_str(), AT_FDCWD, second.c_str(), RENAME_EXCHANGE) != 0) {
    // Saved at once, since building the message may change errno.
    int code = errno;
    return tl::unexpected(MoveFailure{"Couldn't swap " + first.filename().string() + ": " + std::strerror(code)});
  }
  return {};
}

tl::expected<void, MoveFailure> move(const std::filesystem::path& source, const std::filesystem::path& target) {
  std::error_code error;
  std::filesystem::create_directories(target.parent_path(), error);
  if (error) return tl::unexpected(fromCode("mkdir", target.parent_path(), error));
  // A plain rename can't replace a folder that has something in it, so an existing target is
  // exchanged and then deleted from the source's place.
  if (existsAt(target)) {
    if (auto swapped = swap(source, target); !swapped) return swapped;
    std::filesystem::remove_all(source, error);
    if (error) return tl::unexpected(fromCode("remove", source, error));
    return {};
  }
  if (::rename(source.c_str(), target.c_str()) == 0) return {};
  if (errno == EXDEV) return copyAcross(source, target);
  return tl::unexpected(fromSystem(lastSystemError("rename", source.string())));
}

tl::expected<bool, MoveFailure> promoteReady(const std::filesystem::path& ready, const std::filesystem::path& current,
                                             const std::filesystem::path& previous) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(ready / "Contents" / "MacOS" / "Vesk", error)) {
    return tl::unexpected(MoveFailure{"There's no copy ready to try."});
  }
  if (existsAt(current)) {
    // The new copy is current in one step; the old one then waits at `ready`.
    if (auto swapped = swap(ready, current); !swapped) return tl::unexpected(swapped.error());
    // The swap has already happened, so on failure here the new copy is current even though the
    // call answers an error.
    if (auto moved = move(ready, previous); !moved) return tl::unexpected(moved.error());
    return true;
  }
  if (auto moved = move(ready, current); !moved) return tl::unexpected(moved.error());
  return false;
}

}  // namespace vesk::CopyFiles
