// The plugin library's cache: for each plugin folder, the listing
// fingerprint its hashes were made at, the hashes, and the decoded manifest
// with its validation and the check version that made them; and a summary
// of the approvals (all but their files) with the digest of the bytes it
// was made of, so that a scan of unchanged approvals decodes none. Kept in
// "plugin-cache" in the support folder, in a form read in place (see
// docs/formats/plugins.md): a scan finds each entry's fingerprint without
// decoding anything, decodes only the entries it uses, and writes an entry it
// kept back from its bytes. It can be deleted at any time. No lock: each scan
// reads it once and replaces it whole, the last writer winning. Any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "VeskCore/core/system_error.h"
#include "VeskCore/plugins/plugin_issue.h"
#include "VeskCore/plugins/plugin_library.h"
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

// "plugin-cache" in the support folder.
std::filesystem::path cacheFile();

// "<program version>-<plugin API>-<number of known languages>", made once
// per process: cached validations made under another text are redone.
const std::string& checkVersion();

// The cache file read whole, its entries found in place: the bytes of each
// are checked to be one whole entry, and its parts decoded only when asked
// for. Move only: the frames point into the bytes it owns.
class CacheFile {
 public:
  // Where one entry lies in the bytes.
  struct Frame {
    std::string_view fingerprint;
    std::optional<std::string_view> checkedBy;
    std::string_view body;   // the rest of the entry, undecoded
    std::string_view whole;  // the entry's bytes, as written again
  };

  CacheFile();
  CacheFile(CacheFile&&) noexcept;
  CacheFile& operator=(CacheFile&&) noexcept;
  ~CacheFile();

  // The entries of a cache file's bytes; nothing when they aren't one whole
  // cache of this form (damaged, cut short, another form, an older cache).
  static std::optional<CacheFile> parse(std::string bytes);
  // The cache file's entries; none when it is missing, unreadable, not whole
  // (as parse), or larger than `largest`.
  static CacheFile read(std::uint64_t largest = usualCacheBound());

  // The digest of the approvals file's bytes (PluginLibrary::ApprovalsNow)
  // the summary was made of; "" when the cache holds none.
  const std::string& approvalsDigest() const { return approvalsDigest_; }
  // That summary: every approval the file held, its files left out.
  const std::map<std::string, Approval>& approvals() const { return approvals_; }
  // The summary as it was read, unchanged.
  std::string_view approvalsBytes() const { return approvalsBytes_; }

  // Plugin folder name -> its entry, in ascending byte order of names.
  const std::map<std::string, Frame, std::less<>>& frames() const { return frames_; }
  const Frame* find(std::string_view name) const;
  bool contains(std::string_view name) const { return find(name) != nullptr; }

  // The entry decoded whole; nothing when there is none or a part of it
  // (its manifest, report or findings) doesn't decode.
  std::optional<CachedTree> tree(std::string_view name) const;
  // The same without the stat digests and the covered places' hashes: what a
  // plugin reused unread is shown with.
  std::optional<CachedTree> shown(std::string_view name) const;
  // Its copy's hash, decoding nothing else; "" when there is no entry or copy.
  std::string copyOf(std::string_view name) const;

 private:
  std::unique_ptr<std::string> bytes_;
  std::string approvalsDigest_;
  std::map<std::string, Approval> approvals_;
  std::string_view approvalsBytes_;
  std::map<std::string, Frame, std::less<>> frames_;
};

// A cache file's text: the approvals' summary, then entry by entry in
// ascending byte order of names.
class CacheText {
 public:
  // No summary: the next scan decodes the approvals.
  CacheText();
  // A summary of the approvals decoded from bytes of this digest ("" for none).
  CacheText(const std::string& approvalsDigest, const std::map<std::string, Approval>& approvals);
  // The summary a cache file holds, as it was read.
  explicit CacheText(const CacheFile& summaryOf);
  void add(const std::string& name, const CachedTree& tree);
  // An entry as it was read, unchanged.
  void keep(std::string_view name, const CacheFile::Frame& frame);
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// The text of a cache holding these entries.
std::string cacheText(const CachedTrees& trees);
// Every entry of a cache file's bytes decoded whole; nothing when any doesn't.
std::optional<CachedTrees> decodeCache(std::string bytes);

// The cache file's entries decoded whole; none when it is missing,
// unreadable, damaged, of another form or larger than `largest`.
CachedTrees readCache(std::uint64_t largest = usualCacheBound());
// Writes the cache atomically, making the support folder; why not when it
// wasn't written (then the next scan redoes the work).
tl::expected<void, SystemError> writeCache(const CachedTrees& trees);
tl::expected<void, SystemError> writeCache(const CacheText& text);

}  // namespace vesk::PluginLibrary
