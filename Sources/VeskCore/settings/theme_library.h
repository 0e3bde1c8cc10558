// ThemeLibrary: the person's own colour themes, one JSON file per theme in
// the themes folder ("themes" in the configuration folder). Lists, finds,
// saves and deletes them, names a theme's file and proposes a free name.
// Nothing is cached: every call reads the folder afresh, so files may change
// by hand between calls. Saves and deletions take turns across processes
// under a lock on the folder itself and write through GuardedFile. Any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "VeskCore/core/system_error.h"
#include "VeskCore/settings/theme.h"

namespace vesk {

// A theme file that exists but cannot be read as a theme.
struct ThemeFileNeedsFixing {
  std::filesystem::path file;

  // "Vesk can't read <file name>." in the interface language.
  std::string description() const;
  bool operator==(const ThemeFileNeedsFixing&) const = default;
};

// Why a theme was not saved or deleted; the folder is as it was.
struct ThemeLibraryFailure {
  enum class Kind { system, needsFixing };
  Kind kind = Kind::system;
  SystemError system;                // system: the failed call, its path and errno
  ThemeFileNeedsFixing needsFixing;  // needsFixing: the file left untouched

  std::string description() const;
  bool operator==(const ThemeLibraryFailure&) const = default;
};

class ThemeLibrary {
 public:
  // One theme file and the theme it holds.
  struct Entry {
    std::filesystem::path file;
    Theme theme;
    bool operator==(const Entry&) const = default;
  };

  // The folder VeskPaths::configDirectory() / "themes".
  ThemeLibrary();
  explicit ThemeLibrary(std::filesystem::path directory);

  const std::filesystem::path& directory() const { return directory_; }

  // Every readable theme in the folder (files directly in it whose name ends
  // in ".json", hidden ones too), sorted by name as names are shown (case
  // ignored, digit runs by value), files with equal names in file-name order.
  // A missing folder, or a file that is not a theme, gives nothing. Never fails.
  std::vector<Theme> all() const;
  // The same, each with the file it was read from.
  std::vector<Entry> entries() const;

  // The built-in of that name (case ignored), else the first of all() of
  // that name (case ignored), else nothing. So a built-in always wins.
  std::optional<Theme> theme(std::string_view name) const;

  // The file a theme of that name is saved to when nothing else is in the
  // way: the name lower-cased, every run of characters that are neither
  // letters nor numbers made one "-", none at either end, "theme" when
  // nothing is left, then ".json" ("Sea (Light)" gives "sea-light.json").
  std::filesystem::path file(std::string_view name) const;

  // Writes the theme (pretty JSON, sorted keys) and answers the file written.
  // The file is the one that already holds a theme of this name (case
  // ignored), else file(name) when that is free, else the first free of
  // "<stem>-2.json", "<stem>-3.json", ...: a theme of another name whose name
  // maps to the same file is never written over. Fails when the folder
  // cannot be made, when file(name) holds something that is not a theme
  // (needsFixing; that file stays as it is), or when the write fails (the
  // old file then stays as it was). An existing file keeps its permissions.
  // A file put meanwhile where the theme was to go, holding another theme
  // ("rename" with EEXIST) or none (needsFixing), stays as it is.
  tl::expected<std::filesystem::path, ThemeLibraryFailure> save(const Theme& theme) const;

  // Removes the file that the first theme of that name (case ignored) in
  // all() was read from, while it still holds that theme. No such theme is
  // no error (a built-in's name deletes nothing). Fails when the file cannot
  // be removed.
  tl::expected<void, ThemeLibraryFailure> deleteTheme(std::string_view name) const;

  // The name itself when no theme here and no built-in has it (case
  // ignored), else the first of "<name> 2", "<name> 3", ... that is free.
  std::string freeName(std::string_view name) const;

 private:
  std::filesystem::path directory_;
};

}  // namespace vesk
