// SettingsFile: the settings file in the configuration folder, read whole
// (a file that cannot be read is reported and left as it is) or made with
// the default text when there is none. Any thread; the file is only read,
// or written once as a new file, never replaced.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "VeskCore/settings/vesk_settings.h"

namespace vesk {

// Why the settings file was not read or not made; the file was left as it is.
struct SettingsFileFailure {
  enum class Kind {
    unreadable,   // could not be read as UTF-8 text of bounded size
    notSettings,  // read, but not a settings text as a whole
    notCreated,   // missing, and the default file could not be made
  };
  Kind kind = Kind::unreadable;
  std::string path;
  std::string reason;  // the system's error text, or the reader's problem sentence

  std::string description() const;
  bool operator==(const SettingsFileFailure&) const = default;
};

namespace SettingsFile {

using Failure = SettingsFileFailure;

// A settings file larger than this is not read.
constexpr std::size_t kMaxBytes = 4 * 1024 * 1024;

struct Loaded {
  VeskSettings settings;
  std::vector<VeskSettings::ParseError> problems;  // one per bad key, in read order
  bool created = false;                            // the file was missing and is now the default text
};

// The settings of the file at `path`, with its problems. A missing file is
// made (with its folder) holding VeskSettings::defaultFileContents() and
// reads as the defaults; nothing that exists there is ever overwritten.
// Fails when the file cannot be read, is not a settings text as a whole, or
// cannot be made; the caller then keeps the defaults.
tl::expected<Loaded, Failure> load(const std::filesystem::path& path);

// The file's text: fails (unreadable) for anything but a regular file of at
// most kMaxBytes of UTF-8; a missing file answers nothing.
tl::expected<std::optional<std::string>, Failure> readText(const std::filesystem::path& path);

}  // namespace SettingsFile

}  // namespace vesk
