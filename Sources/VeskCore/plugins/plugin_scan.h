// The plugin library's scan: every plugin folder in the plugins folder with
// its manifest, the validator's findings, its content hashes and its state
// (on, off, changed or broken), using the cache (plugin_cache.h) so that an
// unchanged plugin costs one walk of its folder's status and no hashing or
// validation. Any thread; several scans, in one process or several, may run
// at once (the last to write the cache wins).
#pragma once

#include <chrono>
#include <vector>

#include "VeskCore/plugins/plugin_library.h"
#include "VeskCore/plugins/plugin_validator.h"

namespace vesk::PluginLibrary {

struct ScanOptions {
  PluginValidator::Options validation;
  // How long after its last change a file's status is trusted to tell the
  // next change (the file system's time granularity, with a margin): what
  // changed later than this before a scan started is read again by the next.
  std::chrono::nanoseconds settle = std::chrono::seconds(2);
};

// One InstalledPlugin per folder of the plugins folder that holds
// ".vesk-plugin/plugin.json" (hidden names and plain files left out), in
// ascending order of folder name. With `trustingCache`, the cached hashes of
// a folder whose status is unchanged and was settled when cached are reused,
// and of each file whose status is unchanged and settled. A plugin is broken when its manifest can't
// be read (the reason and single issue explain why), when the manifest's name
// is not the folder's, or when the validator found an error (its first
// message is the reason); else on when approved, enabled and unchanged
// (content hash and dependency fingerprint, which holds the bytes of the
// covered places' files too), changed when approved and
// enabled but different, off otherwise. Rewrites the cache when anything was
// hashed, validated or pruned. Never fails.
std::vector<InstalledPlugin> scan(bool trustingCache, const ScanOptions& options = {});

}  // namespace vesk::PluginLibrary
