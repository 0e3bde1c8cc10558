// The installed plugins as the library sees them, and the person's approvals:
// a plugin is approved by its content (tree hash, file hashes, dependency
// fingerprint), by the copy of that content it runs from and by the report
// of it the person was shown, and stays on only while what is on disk
// matches. The approvals file is shared by the app and the command line:
// every read and every read-change-write happens under a lock on a lock file
// beside it. Any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "VeskCore/core/guarded_file.h"
#include "VeskCore/plugins/plugin_issue.h"
#include "VeskCore/plugins/plugin_manifest.h"
#include "VeskCore/plugins/plugin_summary.h"

namespace vesk {

// What differs between the approved files and the files now.
struct PluginChanges {
  std::vector<std::string> added;    // present now, not at approval; sorted
  std::vector<std::string> changed;  // present in both with other hashes; sorted
  std::vector<std::string> removed;  // present at approval, not now; sorted
  bool dependencies = false;         // the installed dependencies differ
  bool report = false;               // what the person is shown before approving differs
  bool operator==(const PluginChanges&) const = default;

  PluginChanges() = default;
  // From the approved file hashes to the present ones; `dependencies` is left false.
  PluginChanges(const std::map<std::string, std::string>& approved, const std::map<std::string, std::string>& present);

  // Lines "Changed: a, b", "Added: ...", "Removed: ..." (at most 8 paths, then
  // " and N more"), then "Its installed dependencies changed", then "What it
  // runs or reaches isn't what was shown when it was approved"; "" when nothing.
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
  // The hash of its copy (PluginCopies), made from the bytes the scan hashed;
  // "" when the scan kept none.
  std::string copy;
  // Where it runs from when it is on: the copy's folder, which ${plugin},
  // $VESK_PLUGIN_DIR and, for its agent part, ${CLAUDE_PLUGIN_ROOT} name.
  // Empty unless it is on: nothing runs from its own folder.
  std::filesystem::path runsFrom;
  // What the person is shown before turning it on, made from the copy.
  std::optional<PluginSummary::Report> report;
  // Why the scan couldn't keep what it made of it (the cache, or the note
  // beside its copy), which an approval is checked against; a full disk is
  // named as such.
  std::optional<std::string> unkept;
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
  std::optional<std::string> copy;          // the hash of the copy it runs from
  std::optional<std::string> report;        // the digest of the report the person was shown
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

// How many times this process decoded the approvals file: once per change
// of the file (its device, inode, size and times, and its bytes while its
// status was too recent to tell a later change), whatever reads them (tests).
std::uint64_t approvalsDecoded();

// The approvals as a scan judges plugins by them, decoded only when the
// file's bytes are neither those this process last decoded nor those whose
// digest is `summarised` (a summary of them the caller keeps; "" for none).
struct ApprovalsNow {
  // Absent when the file's bytes are those `summarised` names: the caller's summary stands.
  std::optional<std::map<std::string, Approval>> approvals;
  // SHA-256 hex of the bytes they are of, "none" when there is no file; ""
  // when they aren't those of one whole file that decodes whole (never to be summarised).
  std::string digest;
};
ApprovalsNow approvalsUnless(std::string_view summarised);

// Why an approval was refused.
struct ApprovalRefusal {
  std::string plugin;  // the plugin's title
  // Why the approvals file couldn't be written, when that was why.
  std::optional<std::string> unsaved;
  // Why the scan that showed it couldn't keep what it made of it, when that was why.
  std::optional<std::string> unkept;
  // "<title> changed since it was shown to you, or it has no copy to run
  // from: look at it again before turning it on."; with `unsaved`, "<title>
  // isn't turned on: Vesk couldn't save its plugin approvals (<why>)."; with
  // `unkept`, "<title> isn't turned on: Vesk couldn't keep what it found of
  // it (<why>)."
  std::string description() const;
  bool operator==(const ApprovalRefusal&) const = default;
};

// The approvals file couldn't be written, so nothing changed.
struct ApprovalsUnsaved {
  std::string plugin;  // the plugin's name
  std::string why;
  // "<name> is as it was: Vesk couldn't save its plugin approvals (<why>)."
  std::string description() const;
  bool operator==(const ApprovalsUnsaved&) const = default;
};

// Records the plugin as on with the content the scan found: its hash, files,
// the dependency fingerprint from its fingerprint, its copy and the digest of
// `shown`, the report the person was shown (never a later look). Refused
// when `shown` isn't the report the scan made of that copy, as the library's
// cache holds it now, or the copy is gone, and failed when the approvals
// file can't be written. Other copies of the plugin go once it is.
tl::expected<void, ApprovalRefusal> approve(const InstalledPlugin& plugin, const PluginSummary::Report& shown);

// Keeps the plugin's entry, turned off; writes the file in any case. Fails
// when the file can't be written: the plugin is then as it was.
tl::expected<void, ApprovalsUnsaved> turnOff(const std::string& name);

// Removes the plugin's entry; writes the file in any case. Its copies go,
// but for the one the last scan made of its folder. Fails as turnOff does.
tl::expected<void, ApprovalsUnsaved> forget(const std::string& name);

// How long a call waits for another process to release the lock file; past
// it, nothing is written (the change fails and says why).
inline constexpr int kLockWaitMilliseconds = 10'000;

// Holds the approvals lock, in this process and on the lock file, for its
// lifetime; nests. Other plugin state files shared by the app and the
// command line (the plugin settings) are read and written under it too.
// `creatingFolder` makes the support folder first, so the lock file can be made.
class ApprovalsLock {
 public:
  explicit ApprovalsLock(bool creatingFolder = false);
  ~ApprovalsLock();
  // The lock file held, for the files written under it; nothing when it
  // couldn't be taken (then nothing may be written).
  const GuardedFile::Lock* file() const;
  // Why file() answers nothing; only asked then.
  GuardedFile::Failure failure() const;
  ApprovalsLock(const ApprovalsLock&) = delete;
  ApprovalsLock& operator=(const ApprovalsLock&) = delete;
};

}  // namespace PluginLibrary
}  // namespace vesk
