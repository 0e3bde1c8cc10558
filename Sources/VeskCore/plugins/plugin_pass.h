// PluginPass: the scan's one pass over a plugin folder. The folder is opened
// once and walked through descriptors: every folder is opened relative to
// the descriptor of the folder it was listed in, every entry is looked at,
// read and hashed relative to its folder's descriptor, and the descriptor a
// file's bytes were read from is the one its status is taken from. Each
// status line is kept (to let a later scan trust it) only when what was
// opened still has the status the listing gave, before and after reading,
// and it is old enough. The bytes read go into the plugin's copy
// (plugin_copies.h) as they were hashed, so that what was hashed, what the
// validator and the report read, and what runs are the same bytes. The
// names, kinds, link destinations and bytes of the result come from this
// pass alone. A file or a plugin larger than its bound is refused, unread,
// and so is one of more entries than its bound, the rest unlisted. A sparse
// file is copied sparse.
//
// One pass runs on the calling thread, which walks, and up to `workers`-1
// threads of its own, which read; at most a few dozen files wait to be read
// at a time, a few dozen folders are open, and each thread writes into one
// folder of the copy at a time, so its descriptors stay few however many
// folders, and however deep, the plugin holds.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>

#include "VeskCore/plugins/plugin_copies.h"
#include "VeskCore/plugins/plugin_limits.h"
#include "VeskCore/plugins/plugin_tree.h"

namespace vesk::PluginPass {

// Where a pass has got to, for a hook that acts in between (tests).
enum class Phase {
  listed,  // a folder's entries are listed (path: the folder, "" at the top), none of them read yet
  opened,  // a file is open and its status taken, none of it read yet (path: the file)
  hashed,  // a file has been read and hashed (path: the file)
};
using Hook = std::function<void(Phase, const std::string& path)>;

// Work a pass did.
struct Counts {
  std::atomic<std::uint64_t> files{0};    // files opened and read
  std::atomic<std::uint64_t> bytes{0};    // bytes read from them
  std::atomic<std::uint64_t> entries{0};  // entries listed
};

// What an earlier pass of the same plugin left: files whose status is the
// one it kept keep their hash unread, their bytes taken from its copy; and a
// file read now whose hash is the one it had there is linked from there.
struct Previous {
  const std::map<std::string, std::string>* stats = nullptr;  // relative path -> statDigest kept; null: read all
  std::map<std::string, std::string> hashes;                   // relative path -> file hash, in the copy
  std::string copy;                                            // that copy's hash
};

struct Options {
  std::uint64_t mostFileBytes = 256u << 20;    // a file larger is refused
  std::uint64_t mostPluginBytes = 1024u << 20;  // files adding up to more are refused
  std::uint64_t mostEntries = PluginLimits::kMostEntries; // a plugin of more entries is refused, the rest unlisted
  // Entries the scan may still list in all, shared by its passes: one that
  // would list past it is refused, the rest unlisted. Null: no such bound.
  std::atomic<std::int64_t>* libraryEntries = nullptr;
  // The same for the bytes names cost (PluginTree::nameCost), charged as each is listed.
  std::uint64_t mostNameBytes = std::numeric_limits<std::uint64_t>::max();
  std::atomic<std::int64_t>* libraryNameBytes = nullptr;
  struct timespec settled {};                   // a status changed at or after this is not kept
  unsigned workers = 1;
  // A private folder of the caller's to make the copy in, in place of the
  // plugin's folder in the store: the copy lies at "<scratch>/<copy hash>/<name>",
  // made whole, and the caller removes it (PluginCopies::removeTree). Empty: the store.
  std::filesystem::path scratch;
  const Hook* hook = nullptr;
  Counts* counts = nullptr;
};

struct Result {
  // What the validator judges the folder by, as this pass listed it: the
  // links and the entries that are neither files nor folders (in `stats` and
  // `covered`), and what couldn't be listed or read whole (`missed`, as
  // `read` says); `base` is the copy's folder.
  PluginTree::Listing listing;
  std::map<std::string, std::string> files;    // hashed places: relative path -> file hash
  std::map<std::string, std::string> covered;  // covered places' files and links -> file hash
  std::map<std::string, std::string> stats;    // relative path -> statDigest of each status kept
  // PluginTree::statusFingerprint of the listing; "" when any status wasn't
  // kept, so that the next scan reads again what this one could not trust.
  std::string fingerprint;
  std::string hashedFingerprint;  // PluginTree::fingerprint of the listing
  std::string hash;          // PluginTree::treeHash(files)
  std::string dependencies;  // PluginTree::dependencyFingerprint of the covered places
  std::string copy;          // the copy's hash: treeHash over files and covered together
  // Why the plugin can't be used, when the pass refused it (a bound) or
  // couldn't keep its copy; then there is no copy.
  std::optional<std::string> problem;
  bool copyFailed = false;  // the problem is that its copy couldn't be kept
  PluginCopies::Held held;  // the copy, held for the caller's reading
};

// The pass over `folder`, whose name in the plugins folder is `name`. Never fails.
Result read(const std::filesystem::path& folder, const std::string& name, const Previous& previous,
            const Options& options);

// The sentence a plugin is refused with when a bound stops its listing:
// of its entries or its names' bytes, or of the library's (none: "").
std::string boundSentence(PluginTree::Listing::Cut cut, std::uint64_t mostEntries, std::uint64_t mostNameBytes);

// The copy's hash: treeHash over the hashed files and the covered ones together.
std::string copyHash(const std::map<std::string, std::string>& files, const std::map<std::string, std::string>& covered);

}  // namespace vesk::PluginPass
