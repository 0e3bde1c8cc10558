/*
 * Looks for what stands in the way of replacing an app bundle and words the answer for the app and
 * for the command line. problem() goes from the path's text to its volume and then to write
 * access, stopping at the first hit. Only the write-access kind carries a path, which shown() and
 * english() put into their sentences.
 */
#include "VeskCore/copies/install_place.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <filesystem>

#include "VeskCore/core/vesk_paths.h"

namespace vesk::InstallPlace {
namespace {

constexpr const char* kMoveFirst =
    "Vesk is running from a disk image or a read-only place, where it can't be updated. Move it to Applications first.";

std::string withHomeShortened(const std::string& path) {
  std::string home = VeskPaths::homeDirectory().string();
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  // The home must end at a slash or at the path's end: with home /home/al, /home/al/Apps becomes
  // ~/Apps, while /home/alex stays whole.
  if (home.size() > 1 && path.compare(0, home.size(), home) == 0 &&
      (path.size() == home.size() || path[home.size()] == '/')) {
    return "~" + path.substr(home.size());
  }
  return path;
}

}  // namespace

std::string Problem::shown() const {
  if (kind == Kind::notWritable) return "Vesk can't change " + withHomeShortened(path) + ".";
  return "Updates can't go where it's running now.";
}

std::string Problem::english() const {
  if (kind == Kind::notWritable) return "Vesk can't change " + path + ", so it can't update itself there.";
  return kMoveFirst;
}

std::optional<Problem> problem(const std::string& appPath) {
  if (appPath.find("/AppTranslocation/") != std::string::npos) return Problem{Problem::Kind::translocated, {}};
  struct statvfs volume {};
  // A failed statvfs decides nothing here; a missing app, for one, ends as notWritable below.
  if (::statvfs(appPath.c_str(), &volume) == 0 && (volume.f_flag & ST_RDONLY)) {
    return Problem{Problem::Kind::readOnly, {}};
  }
  // With the slash left on, the parent of "/Apps/Vesk.app/" would be the bundle itself, not the
  // folder holding it.
  std::string trimmed = appPath;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  std::string folder = std::filesystem::path(trimmed).parent_path().string();
  if (folder.empty()) folder = ".";
  if (::access(folder.c_str(), W_OK) != 0) return Problem{Problem::Kind::notWritable, folder};
  if (::access(appPath.c_str(), W_OK) != 0) return Problem{Problem::Kind::notWritable, appPath};
  return std::nullopt;
}

bool sameVolume(const std::string& first, const std::string& second) {
  struct stat a {}, b {};
  return ::stat(first.c_str(), &a) == 0 && ::stat(second.c_str(), &b) == 0 && a.st_dev == b.st_dev;
}

}  // namespace vesk::InstallPlace
