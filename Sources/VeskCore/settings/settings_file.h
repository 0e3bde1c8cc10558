// SettingsFile: the settings file in the configuration folder, read whole
// (a file that cannot be read is reported and left as it is) or made with
// the default text when there is none, and one value changed in place so
// that the person's comments, order, spacing and line endings stay. Any
// thread; a changed file replaces the old one whole through GuardedFile,
// under the lock file beside it (".<name>.lock").
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "VeskCore/core/guarded_file.h"
#include "VeskCore/settings/vesk_settings.h"

namespace vesk {

// Why the settings file was not read or not made; the file was left as it is.
struct SettingsFileFailure {
  enum class Kind {
    unreadable,   // could not be read as UTF-8 text of bounded size
    notSettings,  // read, but not a settings text as a whole
    notCreated,   // missing, and the default file could not be made
    notEdited,    // the value could not be put into the text
    notWritten,   // the changed text could not replace the file
    notFlushed,   // the changed text is in place, but its folder could not be flushed
  };
  Kind kind = Kind::unreadable;
  std::string path;
  std::string reason;  // the system's error text, or the reader's or the edit's problem sentence

  std::string description() const;
  bool operator==(const SettingsFileFailure&) const = default;
};

// Why a value was not set in a settings text; the text stays as it was.
struct SettingsEditFailure {
  enum class Kind {
    notAnObject,  // the text holds something other than one object at the top
    malformed,    // the object cannot be read member by member
    notJSON,      // the value given is not one JSON value
  };
  Kind kind = Kind::malformed;
  std::string key;

  std::string description() const;
  bool operator==(const SettingsEditFailure&) const = default;
};

namespace SettingsFile {

using Failure = SettingsFileFailure;
using EditFailure = SettingsEditFailure;

// A settings file larger than this is not read.
constexpr std::size_t kMaxBytes = 4 * 1024 * 1024;

// How long a save waits for another one to release the file's lock.
inline constexpr int kLockWaitMilliseconds = 10'000;

struct Loaded {
  VeskSettings settings;
  std::vector<VeskSettings::ParseError> problems;  // one per bad key, in read order
  bool created = false;                            // the file was missing and is now the default text
};

// The settings of the file at `path`, with its problems. A missing file is
// made (with its folder) holding VeskSettings::defaultFileContents() and
// reads as the defaults; nothing that exists there is ever overwritten.
// Fails when the file cannot be read, is not a settings text as a whole, or
// cannot be made (also when its lock is not had within
// kLockWaitMilliseconds); the caller then keeps the defaults.
[[nodiscard]] tl::expected<Loaded, Failure> load(const std::filesystem::path& path, const FileCalls* calls = nullptr);

// The file's text: fails (unreadable) for anything but a regular file of at
// most kMaxBytes of UTF-8, and for a link to nothing, which neither a load
// nor a save writes through; a missing file answers nothing. A link to a
// file is read, and saved, through.
[[nodiscard]] tl::expected<std::optional<std::string>, Failure> readText(const std::filesystem::path& path);

// The same judgement of what a guarded read found at `path`.
[[nodiscard]] tl::expected<std::optional<std::string>, Failure> textOf(const GuardedFile::Found& found,
                                                                       const std::filesystem::path& path);

// How the settings and keybindings files are changed: under the lock beside
// them (waited for up to kLockWaitMilliseconds), read up to kMaxBytes,
// missing folders made; with the calls given (nullptr: the system's).
GuardedFile::Options guardedOptions(const FileCalls* calls);

// The failure of a save whose write failed: notFlushed when only the flush
// of the folder did, so the file is no longer as it was; else notWritten.
Failure notSaved(const std::filesystem::path& path, const GuardedFile::Failure& failure);

// The settings text with `key` set to the JSON text `json`. Only members of
// the top-level object count, found past comments and strings by their
// unescaped name; of duplicates the last, which is the one read, is changed.
// Only the value's text is replaced; the key, the white space, a comma or
// comment after it stay. A key not there is added as the object's first
// member on a line of its own, indented like the members and with the text's
// own line break (its first one: CR LF, CR or LF). A text of only white space
// and comments gets a new object after them. A leading byte order mark stays.
// Fails, changing nothing, when the text holds another value than an object
// at the top or anything but white space and comments after the object, when
// the object cannot be read member by member, when the settings reader
// refuses the text (a value put into it would never count), or when `json` is
// not one JSON value.
tl::expected<std::string, EditFailure> setting(std::string_view key, std::string_view json, std::string_view text);

// The same with a text value, written as a JSON string.
tl::expected<std::string, EditFailure> settingString(std::string_view key, std::string_view value,
                                                     std::string_view text);

// Sets one value in the file at `path` (the default text when there is none
// yet) and replaces the file through GuardedFile, keeping its permissions;
// an unchanged text is not written again. Saves of one path take turns under
// the lock beside it, each reading the text under it and setting its one
// value there. Fails (unreadable, notEdited or notWritten, also when the
// lock is not had in time) with the old file left whole; notEdited also when
// the new text would be larger than kMaxBytes, which the reader refuses, and
// when the file is read-only (its owner may not write it);
// notFlushed when the new text is in place but its folder was not flushed.
[[nodiscard]] tl::expected<void, Failure> save(const std::filesystem::path& path, std::string_view key,
                                               const JSONValue& value, const FileCalls* calls = nullptr);

}  // namespace SettingsFile

}  // namespace vesk
