// PluginDamagedFiles: a plugin state file that exists but can't be read is
// never overwritten; its owner moves it aside under a new name and reports a
// notice, which one listener (installed by the program that shows notices)
// receives. Notices reported before any listener wait for it. Any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "VeskCore/core/guarded_file.h"

namespace vesk::PluginDamagedFiles {

struct Notice {
  struct Kind {
    enum class File { settings, approvals };
    File file = File::approvals;
    std::string plugin;  // settings: the plugin whose settings file it was
    bool operator==(const Kind&) const = default;

    static Kind settings(std::string plugin) { return Kind{File::settings, std::move(plugin)}; }
    static Kind approvals() { return Kind{File::approvals, {}}; }
  };
  Kind kind;
  std::optional<std::string> keptAt;  // where the damaged file lies now; absent when it stayed in place
  bool operator==(const Notice&) const = default;
};

using Listener = std::function<void(const Notice&)>;

// Names the options' set-aside of a damaged `file` (GuardedFile::change
// with Decision::movedAside): "<file>.damaged", or, when that exists,
// "<file>.damaged-<local time as YYYYMMDDTHHMMSS>", then with "-2", "-3",
// ... after it while those exist; an existing copy is never replaced.
void nameCopies(GuardedFile::Options& options, const std::filesystem::path& file);

// Moves the file to a name as above, under the file's own lock beside it,
// for a caller that holds no lock of GuardedFile's; only the file read
// under that lock is moved. Answers the new path, or nothing when the file
// could not be moved.
std::optional<std::filesystem::path> moveAside(const std::filesystem::path& file);

// Hands the notice to the listener on this thread, or keeps it for the next listen.
void report(Notice notice);

// Installs the listener (replacing any earlier one) and hands it, on this
// thread and oldest first, every notice that waited. The listener is never
// called under a lock of this unit; it must return promptly.
void listen(Listener listener);

}  // namespace vesk::PluginDamagedFiles
