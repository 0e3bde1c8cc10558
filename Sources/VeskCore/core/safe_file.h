// SafeFile: careful edits of a person's text files. Reads only UTF-8 text,
// keeps a first copy where nothing exists yet, replaces a file through an
// exclusive new file and a rename keeping its mode bits, makes private folders,
// and writes the shell script that does the same on a server. Stateless; any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace vesk {

struct SafeFileFailure {
  enum class Kind { notUTF8, system };
  Kind kind = Kind::system;
  std::string call;  // system: "open", "read", "write", "rename" or "mkdir"
  std::string path;
  int code = 0;  // system: errno

  static SafeFileFailure notUTF8(std::string path) { return {Kind::notUTF8, {}, std::move(path), 0}; }
  static SafeFileFailure system(std::string call, std::string path, int code) {
    return {Kind::system, std::move(call), std::move(path), code};
  }

  // notUTF8: "<path> isn't UTF-8 text, so Vesk left it alone."
  // system: "<call> <path>: <strerror>"
  std::string description() const;
  bool operator==(const SafeFileFailure&) const = default;
};

namespace SafeFile {

using Failure = SafeFileFailure;

// The file's text; nothing when there is no such file; notUTF8 when its bytes
// are not valid UTF-8; other reading errors as system {"open" or "read"}.
tl::expected<std::optional<std::string>, Failure> readText(const std::filesystem::path& path);

// The path with symbolic links followed (up to 31, each step standardized).
// When a 32nd link would be followed, answers the path as given. Never fails.
std::filesystem::path resolvingLinks(const std::filesystem::path& path);

// Replaces the file through a new file ".<name>.vesk-<pid>-<random>" beside it
// and a rename. Mode: `forcing` when given, else the old file's mode bits, else
// `newMode`; never reduced by the umask. On failure the old file is untouched
// and the new file removed.
tl::expected<void, Failure> replace(const std::filesystem::path& path, std::string_view bytes, mode_t newMode,
                                    std::optional<mode_t> forcing = std::nullopt, bool followingLinks = true);

// Writes bytes as a new 0600 file when nothing (not even a dangling link) is at
// path: true when it wrote, false when something was already there.
tl::expected<bool, Failure> keepFirstCopy(std::string_view bytes, const std::filesystem::path& path);

// Creates a new file with exactly `mode`; fails ("open") when anything exists
// at path. A failed write removes the file again ("write").
tl::expected<void, Failure> writeNew(std::string_view bytes, const std::filesystem::path& path, mode_t mode);

// Makes the folder (and missing parents) with mode 0700; an existing folder of
// the current user loses its group and other bits; anything else is left alone.
// Fails ("mkdir") only when creating fails.
tl::expected<void, Failure> makePrivateDirectory(const std::filesystem::path& path);

// A POSIX shell script that replaces "$HOME/<homeRelativePath>" on a server with
// its standard input, keeping a first copy "<file>.vesk-backup"; exits 1 on failure.
std::string remoteReplaceScript(std::string_view homeRelativePath);

}  // namespace SafeFile
}  // namespace vesk
