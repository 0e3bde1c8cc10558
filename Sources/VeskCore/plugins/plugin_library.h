// The installed plugins as the library sees them, and the person's approvals:
// a plugin is approved by its content (tree hash, file hashes, dependency
// fingerprint), and stays on only while what is on disk matches. The
// approvals file is shared by the app and the command line: every read and
// every read-change-write happens under a lock on a lock file beside it.
// Any thread.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "VeskCore/plugins/plugin_issue.h"
#include "VeskCore/plugins/plugin_manifest.h"

namespace vesk {

// What differs between the approved files and the files now.
struct PluginChanges {
  std::vector<std::string> added;    // present now, not at approval; sorted
  std::vector<std::string> changed;  // present in both with other hashes; sorted
  std::vector<std::string> removed;  // present at approval, not now; sorted
  bool dependencies = false;         // the installed dependencies differ
  bool operator==(const PluginChanges&) const = default;

  PluginChanges() = default;
  // From the approved file hashes to the present ones; `dependencies` is left false.
  PluginChanges(const std::map<std::string, std::string>& approved, const std::map<std::string, std::string>& present);

  // Lines "Changed: a, b", "Added: ...", "Removed: ..." (at most 8 paths, then
  // " and N more"), then "Its installed dependencies changed"; "" when nothing.
  std::string summary() const;
  // The same in the interface language.
  std::string shownSummary() const;
};

struct InstalledPlugin {
  struct Changed {
    PluginChanges changes;
    bool operator==(const Changed&) const = default;
  };
  struct Broken {
    std::string reason;
    bool operator==(const Broken&) const = default;
  };
  struct Off {
    bool operator==(const Off&) const = default;
  };
  struct On {
    bool operator==(const On&) const = default;
  };
  using State = std::variant<Changed, Broken, Off, On>;

  std::string name;                        // the folder's name
  std::filesystem::path folder;            // in the plugins folder, links not resolved
  std::optional<PluginManifest> manifest;  // absent when it could not be read
  std::vector<PluginIssue> issues;
  std::string hash;                           // PluginTree::treeHash of files
  std::map<std::string, std::string> files;   // PluginTree::hashes
  State state = Off{};
  std::string fingerprint;  // PluginTree::fullFingerprint as the scan saw it
  bool operator==(const InstalledPlugin&) const = default;

  // The manifest's title, else its name; the folder's name without a manifest.
  std::string title() const;
  bool isOn() const { return std::holds_alternative<On>(state); }
};

namespace PluginLibrary {

struct Approval {
  std::string hash;
  std::string version;  // the manifest's version at approval, "" without one
  std::map<std::string, std::string> files;
  bool enabled = false;
  std::optional<std::string> dependencies;  // the dependency fingerprint at approval
  bool operator==(const Approval&) const = default;
};

// The plugins folder: "plugins" in the configuration folder.
std::filesystem::path folder();

// The approvals file, "plugin-approvals.json" in the support folder, and its lock file beside it.
std::filesystem::path approvalsFile();
std::filesystem::path approvalsLockFile();

// The approvals by plugin name; none when there is no file. A damaged file
// gives the entries that still decode: it is moved aside, what was saved is
// written back, and a notice goes to PluginDamagedFiles. When it can't be
// moved, it is left alone and nothing is written for the rest of the process.
std::map<std::string, Approval> approvals();

// Records the plugin as on with the content the scan found: its hash, files
// and the dependency fingerprint from its fingerprint (never a later look).
void approve(const InstalledPlugin& plugin);

// Keeps the plugin's entry, turned off; writes the file in any case.
void turnOff(const std::string& name);

// Removes the plugin's entry; writes the file in any case.
void forget(const std::string& name);

// How long a call waits for another process to release the lock file before
// going on without it.
inline constexpr int kLockWaitMilliseconds = 10'000;

// Holds the approvals lock, in this process and on the lock file, for its
// lifetime; nests. Other plugin state files shared by the app and the
// command line (the plugin settings) are read and written under it too.
// `creatingFolder` makes the support folder first, so the lock file can be made.
class ApprovalsLock {
 public:
  explicit ApprovalsLock(bool creatingFolder = false);
  ~ApprovalsLock();
  ApprovalsLock(const ApprovalsLock&) = delete;
  ApprovalsLock& operator=(const ApprovalsLock&) = delete;
};

}  // namespace PluginLibrary
}  // namespace vesk
