// Why the app cannot be updated where it lies: a translocated or read-only
// place, or a folder this process cannot write. Stateless; any thread.
#pragma once

#include <optional>
#include <string>

namespace vesk::InstallPlace {

struct Problem {
  enum class Kind { notWritable, translocated, readOnly };
  Kind kind = Kind::notWritable;
  std::string path;  // notWritable: the path that cannot be written

  // The two kinds that ask the person to move the app to Applications.
  bool isMovable() const { return kind != Kind::notWritable; }
  // The app's text: "Vesk can't change ~/Apps." (home shortened) or
  // "Updates can't go where it's running now."
  std::string shown() const;
  // The command line's text.
  std::string english() const;
  bool operator==(const Problem&) const = default;
};

// The first problem of: a path under "/AppTranslocation/", a read-only volume,
// an unwritable folder holding the app (that folder's path), an unwritable
// app bundle (the app's path). Nothing when the app can be updated there.
std::optional<Problem> problem(const std::string& appPath);

// Whether both paths exist on one volume (equal device numbers).
bool sameVolume(const std::string& first, const std::string& second);

}  // namespace vesk::InstallPlace
