// The plugin library's scan: every plugin folder in the plugins folder with
// its manifest, the validator's findings, its content hashes, the report a
// person is shown before turning it on, the copy it runs from and its state
// (on, off, changed or broken), using the cache (plugin_cache.h) so that an
// unchanged plugin costs one walk of its folder's status and no hashing or
// validation. A plugin that changed is read in one pass (plugin_pass.h)
// whose bytes become its copy (plugin_copies.h); the validator and the
// report read that copy, never the plugin's folder. Any thread; several
// scans, in one process or several, may run at once (the last to write the
// cache wins).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include "VeskCore/plugins/plugin_cache.h"
#include "VeskCore/plugins/plugin_library.h"
#include "VeskCore/plugins/plugin_limits.h"
#include "VeskCore/plugins/plugin_pass.h"
#include "VeskCore/plugins/plugin_validator.h"

namespace vesk::PluginLibrary {

// Where a scan has got to with a plugin, for a hook (tests).
enum class Phase {
  listed,      // one of its folders is listed, none of its entries read yet (path: the folder)
  opened,      // one of its files is open and its status taken, none of it read yet (path: the file)
  hashed,      // one of its files is read and hashed (path: the file)
  validating,  // the validator is judging it
};

struct ScanOptions {
  PluginValidator::Options validation;
  // How long after its last change a file's status is trusted to tell the
  // next change (the file system's time granularity, with a margin): what
  // changed later than this before a scan started is read again by the next.
  std::chrono::nanoseconds settle = std::chrono::seconds(2);
  // The most bytes a scan reads of one file and of one plugin: beyond them
  // the plugin is broken with a sentence saying so, its files unread.
  std::uint64_t mostFileBytes = 256u << 20;
  std::uint64_t mostPluginBytes = 1024u << 20;
  // The most entries a scan lists of one plugin, and of all plugins
  // together: a plugin beyond either is broken with a sentence saying so,
  // the rest of it unlisted. (An entry is listed at most twice: once to
  // look for a change, once to read it.)
  std::uint64_t mostEntries = PluginLimits::kMostEntries;
  std::uint64_t mostLibraryEntries = kLibraryEntries;
  // The most bytes the names a scan keeps may cost (PluginTree::nameCost),
  // of one plugin and of all plugins together, charged as each is listed:
  // a plugin beyond either is broken with a sentence saying so, the rest of
  // it unlisted. What a scan holds, and the cache it writes, grow with these.
  std::uint64_t mostNameBytes = PluginLimits::kMostNameBytes;
  std::uint64_t mostLibraryNameBytes = kLibraryNameBytes;
  // Called between the phases of each plugin's pass, with the plugin's
  // folder name, and with Phase::validating while the validator judges it (tests).
  std::function<void(const std::string& plugin, Phase, const std::string& path)> hook;
  // Adds up the files and bytes the scan read.
  PluginPass::Counts* counts = nullptr;
};

// One InstalledPlugin per folder of the plugins folder that holds
// ".vesk-plugin/plugin.json" (hidden names and plain files left out), in
// ascending order of folder name. With `trustingCache`, the cached hashes,
// findings and report of a folder whose status is unchanged and was settled
// when cached are reused, and the hash of each file whose status is
// unchanged and settled. A plugin is broken when the scan refused it (a
// bound), kept no copy of it or couldn't read or decode its manifest (the
// reason and single issue say why), when the manifest's name is not the
// folder's, or when the validator found an error (its first message is the
// reason); else on when approved, enabled and unchanged (content hash,
// dependency fingerprint, which holds the bytes of the covered places' files
// too, and the report approved), changed when approved and enabled but
// different, off otherwise. The approvals are judged by the cache's summary
// of them while their file holds the bytes it was made of. Rewrites the
// cache when anything was hashed, validated or pruned or the approvals were
// decoded from other bytes, and then removes the copies that neither an
// approval nor the cache names. Never fails.
std::vector<InstalledPlugin> scan(bool trustingCache, const ScanOptions& options = {});

// What the scan keeps beside a copy of the report it made of it: the check
// version and the report's digest.
std::string reportNote(const PluginSummary::Report& report);

}  // namespace vesk::PluginLibrary
