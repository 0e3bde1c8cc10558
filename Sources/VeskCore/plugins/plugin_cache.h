// The plugin library's cache: for each plugin folder, the listing
// fingerprint its hashes were made at, the hashes, and the decoded manifest
// with its validation and the check version that made them. Kept in
// "plugin-cache.json" in the support folder; it can be deleted at any time.
// No lock: each scan reads it once and replaces it whole, the last writer
// winning. Any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "VeskCore/core/json_value.h"
#include "VeskCore/core/system_error.h"
#include "VeskCore/plugins/plugin_issue.h"
#include "VeskCore/plugins/plugin_manifest.h"
#include "VeskCore/plugins/plugin_summary.h"

namespace vesk::PluginLibrary {

struct CachedTree {
  // PluginTree::statusFingerprint of the listing hashed; "" when something in
  // it was too recent for its status to tell a later change.
  std::string fingerprint;
  std::string hash;                                // PluginTree::treeHash of files
  std::map<std::string, std::string> files;        // PluginTree::hashes
  std::optional<std::string> checkedBy;            // the checkVersion() of manifest and issues
  std::optional<PluginManifest> manifest;          // as decoded then
  std::optional<std::vector<PluginIssue>> issues;  // the validator's findings for it
  // statDigest of the stat line each file hash (of `files` and `covered`)
  // was made at, for files old enough then that their status tells a later
  // change: a file whose line is the same again, and old enough now, keeps
  // its hash without being read.
  std::map<std::string, std::string> stats;
  // PluginTree::hashes of the regular files in the covered places, and the
  // dependency fingerprint made with them.
  std::map<std::string, std::string> covered;
  std::string dependencies;
  // The hash of the plugin's copy (PluginCopies) these hashes are of.
  std::string copy;
  // What the person is shown before turning it on, made from that copy with the manifest.
  std::optional<PluginSummary::Report> report;
  // Why the plugin can't be used, when that isn't the validator's finding:
  // a file or the whole larger than the scan reads, no copy kept, a manifest
  // that can't be read or decoded.
  std::optional<std::string> problem;
  bool operator==(const CachedTree&) const = default;
};

// Plugin folder name -> its entry.
using CachedTrees = std::map<std::string, CachedTree>;

// A stat line as the cache keeps it: the first 32 hex digits of its SHA-256
// (128 bits: the writer of a file chooses its times and size).
std::string statDigest(std::string_view statLine);

// The bounds a scan keeps to unless told otherwise (ScanOptions): the
// entries listed, and the bytes their names cost (PluginTree::nameCost), of
// all plugins together.
inline constexpr std::uint64_t kLibraryEntries = 1'000'000;
inline constexpr std::uint64_t kLibraryNameBytes = 64u << 20;

// The largest cache a scan of `plugins` plugin folders writes when it lists
// at most `entries` entries whose names cost at most `nameBytes`: for each
// entry its hash, status digest and the findings that name it, each name
// as often as those hold it, and for each plugin its manifest, the findings
// and report made of it and its fixed members. What the cache reader
// accepts, so that a library at its bounds is cached.
std::uint64_t cacheBound(std::uint64_t entries, std::uint64_t nameBytes, std::uint64_t plugins);
// The same under the usual bounds, for the folders in the plugins folder now.
std::uint64_t usualCacheBound();

// "plugin-cache.json" in the support folder.
std::filesystem::path cacheFile();

// "<program version>-<plugin API>-<number of known languages>", made once
// per process: cached validations made under another text are redone.
const std::string& checkVersion();

// The cache as a JSON object (absent members left out).
JSONValue encodeCache(const CachedTrees& trees);
// Its compact text, as encodeCache(trees).encode() writes it, made without the tree.
std::string cacheText(const CachedTrees& trees);
// The cache from JSON: fingerprint, hash and files required, the others
// optional (null counts as absent), unknown keys ignored; any entry that
// doesn't decode fails the whole.
tl::expected<CachedTrees, JSONError> decodeCache(std::string_view bytes);

// The cache file's entries; none when it is missing, unreadable, damaged
// or larger than `largest`.
CachedTrees readCache(std::uint64_t largest = usualCacheBound());
// Writes the cache compact and atomically, making the support folder; why
// not when it wasn't written (then the next scan redoes the work).
tl::expected<void, SystemError> writeCache(const CachedTrees& trees);

}  // namespace vesk::PluginLibrary
